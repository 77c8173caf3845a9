// One batch of the group commit on the writer thread: one call of
// Store::commitBatch for all of it, and the completions of its members.
//
// A batch that fails because of some of its rows (a row lock held by
// another session, a value a constraint refuses) is tried again checksum by
// checksum, so that one checksum cannot fail thousands of others; a batch
// that fails because the storage does (a full disk, a lost connection) is
// not, since each member would fail alike. The outcome is left in the
// commit's health before any completion runs, so that a client told 503
// finds /healthz saying so too.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "server/commit_health.h"
#include "store/store.h"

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

/// The error of every submission failed because the server stops.
inline constexpr const char* commitStoppingError =
    "the server stopped before this submission was committed";

/// A submission waiting for its commit, and who waits for it.
struct PendingSubmission {
  using Completion = std::function<void(CommitResult)>;
  Submission submission;
  Completion done;
  std::chrono::steady_clock::time_point queuedAt{};
};

class BatchCommitter {
 public:
  /// Commits into `store`. The members of a batch that failed for its rows
  /// are tried one by one only within `retryTime` of the batch's start. Each
  /// commit is recorded in `metrics` when given; `health` gets each batch's
  /// outcome. While `abandoning` holds, nothing more is committed: what is
  /// left fails with commitStoppingError. All of them must outlive this.
  BatchCommitter(Store& store, std::chrono::milliseconds retryTime, CollectorMetrics* metrics,
                 CommitHealth& health, const std::atomic<bool>& abandoning);

  /// Commits `batch` (its submissions are moved out) and calls every
  /// completion once.
  void commit(std::vector<PendingSubmission>& batch);

  /// Fails every member of `batch` not yet answered with `error`.
  void failUnanswered(std::vector<PendingSubmission>& batch, const std::string& error);

  /// Calls of Store::commitBatch (batches, and the retries of their
  /// members) and submissions in them.
  std::size_t batches() const;
  std::size_t submissions() const;

  /// `listener` runs on the writer thread after every commit that stored a
  /// new row.
  void onStored(std::function<void()> listener);

 private:
  /// Tries each checksum of a batch that failed for its rows on its own.
  void retryEach(std::vector<PendingSubmission>& batch, const std::vector<Submission>& subs,
                 const std::string& error, std::chrono::steady_clock::time_point began);
  BatchResult commitCounted(std::span<const Submission> subs);
  bool abandoning() const { return abandoning_.load(std::memory_order_acquire); }

  Store& store_;
  const std::chrono::milliseconds retryTime_;
  CollectorMetrics* const metrics_;
  CommitHealth& health_;
  const std::atomic<bool>& abandoning_;
  mutable std::mutex mutex_;  // the counts and the listener
  std::size_t batches_ = 0;
  std::size_t submissions_ = 0;
  std::function<void()> onStored_;
};

}  // namespace kelvra::collector
