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
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store.h"

namespace kelvra::collector {
class CollectorMetrics;
}

namespace kelvra::collector {

/// The result for one submission: its Outcome, or the batch's error text
/// (then nothing of its batch was stored).
struct CommitResult {
  Outcome outcome;
  std::string error;
  bool ok() const { return error.empty(); }
};

class GroupCommit {
 public:
  using Completion = std::function<void(CommitResult)>;

  /// Starts the writer thread over `store`, which must outlive this object.
  /// At most `maxQueued` submissions wait; one batch holds at most `maxBatch`.
  /// Each batch's duration, size and failure are recorded in `metrics` when
  /// given (it must outlive this object).
  GroupCommit(Store& store, std::size_t maxQueued, std::size_t maxBatch,
              CollectorMetrics* metrics = nullptr);
  /// Commits what is queued, then stops the writer thread.
  ~GroupCommit();
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  /// Queues `submission`; `done` is called exactly once, on the writer thread,
  /// after its batch committed or failed. False, and `done` is never called,
  /// when the queue is full or the writer has stopped.
  bool submit(Submission submission, Completion done);

  /// Commits everything queued, completes it and stops the writer thread;
  /// later submit() calls give false. Safe to call more than once.
  void stop();

  /// Statistics: batches committed (or failed) and submissions in them.
  std::size_t batches() const;
  std::size_t submissions() const;
  /// Submissions waiting for the writer now.
  std::size_t queued() const;

 private:
  struct Waiting {
    Submission submission;
    Completion done;
  };

  void writerLoop();

  Store& store_;
  const std::size_t maxQueued_;
  const std::size_t maxBatch_;
  CollectorMetrics* const metrics_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Waiting> queue_;
  bool stopping_ = false;
  std::size_t batches_ = 0;
  std::size_t submissions_ = 0;
  std::thread writer_;  // last: started once everything above exists
};

}  // namespace kelvra::collector
