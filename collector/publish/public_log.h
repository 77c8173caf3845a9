// The public log: every checksum the store keeps, in the store's order, as
// the leaves of a Merkle tree whose signed checkpoints and tiles anyone can
// fetch (C2SP tlog-checkpoint, signed-note and tlog-tiles).
//
// The tree is derived from the stored rows and from nothing else: a thread
// of the log reads the rows committed since its last read (woken by a
// commit that stored something, at most four times a second, and once a
// second for rows other processes stored), appends them, and signs a checkpoint of what it read at most once
// a second. A row it reads is committed, so every signed tree is durable;
// rows are never changed or removed and keep their order, so the tree
// derived again after a restart extends every checkpoint signed before.
//
// Nothing is signed before one read has reached the last stored row, and
// never a tree smaller than the largest signed on the database (by this
// process or another, now or before a restart), which is raised there
// before each checkpoint is served; a log behind it serves nothing below
// /log/ (503) until it has caught up.
//
// Once the deadline has passed and every commit of a submission that arrived
// before it has ended, the log signs the deadline checkpoint, stores it in
// the database (where it never changes) and serves it from then on
// (DeadlineCloser).
//
// The event loop answers from memory under a lock that the thread holds only
// while it appends: serving never waits for the store (LogAnswers).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "publish/deadline_closer.h"
#include "publish/log_answers.h"
#include "publish/published_tree.h"
#include "store/store.h"
#include "tlog/format.h"
#include "tlog/merkle.h"
#include "tlog/note.h"

namespace kelvra::collector {

struct PublicLogConfig {
  tlog::SignerKey key;
  /// The deadline (00:00:00 UTC of its day) in ms since the epoch; none:
  /// no deadline checkpoint.
  std::optional<std::int64_t> deadlineMs;
  /// How long after the deadline at least the deadline checkpoint waits:
  /// the longest a commit may take (the server's commit budget).
  std::chrono::milliseconds commitBudget{8000};
  /// At most one checkpoint this often while entries arrive.
  std::chrono::milliseconds signInterval{1000};
  /// The store is read at least this often, also without a commit here,
  /// and, woken by commits, at most this often.
  std::chrono::milliseconds pollInterval{1000};
  std::chrono::milliseconds readInterval{250};
  /// Nothing below /log/ is served once the largest tree signed on the
  /// database was last compared with the served one this long ago (the
  /// database out of reach): another collector may have served a larger
  /// one meanwhile, which a reader sent here would see go back.
  std::chrono::milliseconds staleAfter{10000};
};

class PublicLog {
 public:
  using LineSink = DeadlineCloser::LineSink;
  using Pending = DeadlineCloser::Pending;
  using PendingArrival = DeadlineCloser::PendingArrival;
  using Now = DeadlineCloser::Now;

  /// `store` must outlive this object; `events` gets one line per event
  /// worth an operator's notice; `now` is the clock that judges arrivals
  /// (the server's ArrivalClock), which the deadline checkpoint waits for.
  PublicLog(Store& store, PublicLogConfig config, LineSink events, PendingArrival pending = {},
            Now now = [] { return std::chrono::system_clock::now(); });
  ~PublicLog();
  PublicLog(const PublicLog&) = delete;
  PublicLog& operator=(const PublicLog&) = delete;

  /// Starts the thread: it reads every stored row, signs the first
  /// checkpoint, then follows the store.
  void start();
  /// New rows were committed: read them soon. Cheap; any thread.
  void wake();
  /// Reads what is left, signs a last checkpoint and ends the thread.
  void stop();

  /// One round of the thread's work, for tests without the thread: reads
  /// the new rows, signs a checkpoint when one is due (`force`: whenever
  /// the tree grew), the deadline checkpoint when due. False, with `error`,
  /// when the store could not be read.
  bool step(bool force, std::string& error);

  /// What readers are answered below /log/ (LogAnswers).
  LogAnswer answer(std::string_view path) const { return answers_.answer(path); }
  LogAnswer lookupAnswer(std::string_view sha256,
                         std::optional<std::string_view> receipt = std::nullopt) const {
    return answers_.lookupAnswer(sha256, receipt);
  }
  using Lookup = EntryLookup;
  std::optional<Lookup> lookUp(std::string_view sha256, bool* wellFormed = nullptr) const {
    return answers_.lookUp(sha256, wellFormed);
  }

  /// The key ID of a key's hash as the store records it: 8 hex digits.
  static std::string keyIdOf(std::uint32_t hash) { return DeadlineCloser::keyIdOf(hash); }

  /// The latest signed checkpoint, the deadline checkpoint (nothing until
  /// signed), and the tree size the latest one covers.
  std::optional<std::string> checkpoint() const;
  std::optional<std::string> deadlineCheckpoint() const;
  std::uint64_t publishedSize() const;
  const tlog::VerifierKey& verifier() const { return verifier_; }

 private:
  void run();
  bool catchUp(std::string& error);
  /// Reads the largest tree size signed on the database into largestSigned_.
  bool readLargestSigned(std::string& error);
  /// Signs and serves a checkpoint of the tree as read; false (nothing
  /// served anew) when a larger one was signed before, or when its size
  /// could not be stored.
  bool sign();

  Store& store_;
  const PublicLogConfig config_;
  const tlog::VerifierKey verifier_;
  const LineSink events_;
  PublishedTree published_;

  // Only the thread (or step) touches these.
  std::int64_t lastPosition_ = 0;
  std::chrono::steady_clock::time_point lastSigned_{};
  bool readFailed_ = false;
  // A read has reached the last stored row once: signing may start.
  bool completeRead_ = false;
  // The largest tree size signed on the database, as last read or stored.
  std::uint64_t largestSigned_ = 0;
  bool recordFailed_ = false;
  std::uint64_t waitingFor_ = 0;  // the size last reported as not reached
  DeadlineCloser deadline_;

  // When the round that last compared the served tree with the largest
  // signed one read that size (steady clock, ns); read by the event loop.
  std::atomic<std::int64_t> checkedAt_{std::numeric_limits<std::int64_t>::min()};
  const LogAnswers answers_;

  std::mutex wakeMutex_;
  std::condition_variable wakeUp_;
  bool woken_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kelvra::collector
