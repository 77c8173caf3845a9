// The group commit: many request handlers, one writer thread, one durable
// commit for everything that waits at that moment.
//
// Handlers call submit() with a Submission and a completion. The writer
// thread sleeps until the queue is non-empty, then takes the whole queue (up
// to maxBatch) as one batch, calls Store::commitBatch once (one transaction,
// one fsync) and then calls every completion of the batch with its result.
// A lone request is committed at once: the writer never waits for company;
// requests that arrive while a commit runs form the next batch. Completions
// run on the writer thread; a caller that lives on an event loop posts its
// work back to that loop from there.
//
// The commit of one batch, with its retry of the members one by one, is
// BatchCommitter's (batch_commit.h); the health it leaves, CommitHealth's
// (commit_health.h): a server whose commits fail is not healthy, however
// well its database answers a probe. This class keeps the queue, the
// writer thread, the lookups behind the commits and the order of a stop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/batch_commit.h"
#include "server/commit_health.h"
#include "store/store.h"

namespace kelvra::collector {
class CollectorMetrics;
}

namespace kelvra::collector {

/// The earliest arrival among submissions not yet committed: the earliest
/// arrival time (Submission::receivedAtMs) and the earliest instant by the
/// monotonic clock (Submission::arrivedAt, when any says it).
struct PendingArrival {
  std::int64_t receivedAtMs = 0;
  std::optional<std::chrono::steady_clock::time_point> arrivedAt;
};

class GroupCommit {
 public:
  using Completion = PendingSubmission::Completion;

  /// Starts the writer thread over `store`, which must outlive this object.
  /// At most `maxQueued` submissions wait; one batch holds at most `maxBatch`.
  /// The members of a batch that failed for its rows are tried one by one
  /// only within `retryTime` of the batch's start (later ones fail with the
  /// batch's error: their requests have been answered 503 by then). Each
  /// commit's duration, size and failure are recorded in `metrics` when given
  /// (it must outlive this object).
  GroupCommit(Store& store, std::size_t maxQueued, std::size_t maxBatch,
              std::chrono::milliseconds retryTime = std::chrono::seconds(8),
              CollectorMetrics* metrics = nullptr);
  /// Commits what is queued, then stops the writer thread, waiting for it as
  /// long as it takes.
  ~GroupCommit();
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  /// Queues `submission`; `done` is called exactly once, on the writer thread,
  /// after its batch committed or failed. False, and `done` is never called,
  /// when the queue is full or the writer has stopped.
  bool submit(Submission submission, Completion done);

  using LookupCompletion = std::function<void(FindResult)>;

  /// Queues a lookup of `sha256` (Store::find) on the writer thread, after
  /// the commit of every submission queued before it: for a checksum that
  /// must not be stored new, but whose earlier row, if any, is the answer.
  /// `done` is called exactly once, on the writer thread. False, and `done`
  /// is never called, when the queue is full or the writer has stopped.
  bool lookup(std::string sha256, LookupCompletion done);

  /// Commits everything queued, completes it and stops the writer thread;
  /// later submit() calls give false. Safe to call more than once.
  void stop();

  /// True once stop() or stopWithin() has begun: submit() and lookup() give
  /// false from then on.
  bool stopping() const;

  /// Like stop(), within `budget`: half of it to commit what is queued; then
  /// the commit under way is interrupted (Store::interrupt) and what is still
  /// queued fails without a commit. False when even then the writer did not
  /// finish: it still runs (a store call that ignores the interrupt), and
  /// the caller must end the process without destroying this object or the
  /// store.
  bool stopWithin(std::chrono::milliseconds budget);

  /// False while the last batch failed (no member of it was stored) and none
  /// has succeeded since, while the store said at its last probe that it
  /// cannot write, or while a submission has waited for its commit longer
  /// than the stall limit (a lock held elsewhere, a database that stopped
  /// answering: every new checksum waits behind it). Reads what the writer
  /// and probeStore() keep, without a lock: never waits for the writer or
  /// the database, and never calls the store.
  bool healthy() const { return health_.healthy(); }

  /// Asks the store whether it answers and takes writes (Store::healthy(),
  /// which may stat a file or wait for a query) and keeps the answer for
  /// healthy(). For a thread that may wait (the figure watch, once a
  /// second), never an event loop.
  void probeStore() { health_.probe(store_); }

  /// How long a submission may wait for its commit before healthy() says
  /// no: 2 s by default, a quarter of the requests' commit budget.
  void setStallLimit(std::chrono::milliseconds limit) { health_.setStallLimit(limit); }

  /// Statistics: calls of Store::commitBatch (batches, and the retries of
  /// their members) and submissions in them.
  std::size_t batches() const { return committer_.batches(); }
  std::size_t submissions() const { return committer_.submissions(); }
  /// Submissions waiting for the writer now.
  std::size_t queued() const;

  /// `listener` runs on the writer thread after every commit that stored a
  /// new row: it must only wake whoever reads the new rows.
  void onStored(std::function<void()> listener) { committer_.onStored(std::move(listener)); }

  /// The earliest arrival (Submission::receivedAtMs) among the submissions
  /// queued or in the batch under way (its retries included); nothing when
  /// there are none. Once this is past an instant, every commit of a
  /// submission that arrived before it has ended.
  std::optional<std::int64_t> oldestPendingArrivalMs() const;
  /// The same, with the earliest arrival by the monotonic clock.
  std::optional<PendingArrival> oldestPendingArrival() const;

 private:
  using Waiting = PendingSubmission;

  struct Lookup {
    std::string sha256;
    LookupCompletion done;
  };

  void writerLoop();
  /// Takes the next batch and lookups from the queues (mutex_ held).
  void takeWork(std::vector<Waiting>& batch, std::vector<Lookup>& lookups);
  /// Answers `lookups` from the store (failing them while abandoning).
  void lookUpAll(std::vector<Lookup>& lookups);
  /// Tells the health since when the oldest submission waits: in the batch
  /// under way, else first in the queue (mutex_ held).
  void noteOldestWaiting();

  Store& store_;
  const std::size_t maxQueued_;
  const std::size_t maxBatch_;
  CommitHealth health_;
  // Stopping out of time: fail what is left, commit nothing. Set with
  // mutex_ held; the committer reads it between its commits.
  std::atomic<bool> abandoning_{false};
  BatchCommitter committer_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::deque<Waiting> queue_;
  std::deque<Lookup> lookups_;
  bool stopping_ = false;
  bool writerDone_ = false;
  // The batch under way: its earliest arrival and its first member's queueing.
  std::optional<std::int64_t> inFlightOldestMs_;
  std::optional<std::chrono::steady_clock::time_point> inFlightOldestAt_;
  std::optional<std::chrono::steady_clock::time_point> inFlightQueuedAt_;
  std::thread writer_;  // last: started once everything above exists
};

}  // namespace kelvra::collector
