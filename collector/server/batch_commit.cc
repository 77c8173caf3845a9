/*
 * Turns a batch of pending submissions into one store commit and hands each waiting completion its
 * own outcome or an error text. commit() sends the whole batch through commitCounted(); when that
 * fails because of its rows and the batch holds different checksums, retryEach() commits them
 * again in groups of equal checksum. Health is updated before the completions that report the
 * result run. The mutex guards just the counters and the listener, and is not held during store
 * calls or completions.
 */
#include "server/batch_commit.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "observe/metrics.h"

namespace kelvra::collector {

namespace {

using Clock = std::chrono::steady_clock;

CommitResult failed(std::string error) {
  CommitResult result;
  result.error = std::move(error);
  return result;
}

/// Runs `w`'s completion once; afterwards `w.done` is empty.
void complete(PendingSubmission& w, CommitResult result) {
  // Taken out of the submission before it runs, so a completion that throws still counts as
  // answered and failUnanswered() will not call it a second time.
  PendingSubmission::Completion done = std::move(w.done);
  w.done = nullptr;  // answered: never again, whatever happens next
  done(std::move(result));
}

}  // namespace

BatchCommitter::BatchCommitter(Store& store, std::chrono::milliseconds retryTime,
                               CollectorMetrics* metrics, CommitHealth& health,
                               const std::atomic<bool>& abandoning)
    : store_(store),
      retryTime_(retryTime),
      metrics_(metrics),
      health_(health),
      abandoning_(abandoning) {}

std::size_t BatchCommitter::batches() const {
  std::lock_guard lock(mutex_);
  return batches_;
}

std::size_t BatchCommitter::submissions() const {
  std::lock_guard lock(mutex_);
  return submissions_;
}

void BatchCommitter::onStored(std::function<void()> listener) {
  std::lock_guard lock(mutex_);
  onStored_ = std::move(listener);
}

void BatchCommitter::failUnanswered(std::vector<PendingSubmission>& batch,
                                    const std::string& error) {
  health_.setLastFailed(true);
  for (PendingSubmission& w : batch) {
    // An empty completion marks a member answered earlier, for instance in the part of the batch
    // handled before an exception.
    if (!w.done) continue;
    try {
      complete(w, failed(error));
    } catch (...) {
      // Its completion cannot even be run: that request's connection ends
      // with the server's shutdown or its own time limit.
    }
  }
}

BatchResult BatchCommitter::commitCounted(std::span<const Submission> subs) {
  auto started = Clock::now();
  BatchResult result = store_.commitBatch(subs);
  std::function<void()> stored;
  {
    std::lock_guard lock(mutex_);
    ++batches_;
    submissions_ += subs.size();
    // Copied under the lock but called after it is released, so a listener may itself call
    // batches() or onStored() without deadlocking.
    stored = onStored_;
  }
  if (stored && result.ok() &&
      std::any_of(result.outcomes.begin(), result.outcomes.end(),
                  [](const Outcome& o) { return o.created; })) {
    stored();
  }
  // Callers pair outcomes with submissions by position, so a short list would be read past its
  // end. Three submissions with two outcomes become a storage failure, which commit() does not
  // retry.
  if (result.ok() && result.outcomes.size() != subs.size()) {
    result.error = "the store gave " + std::to_string(result.outcomes.size()) +
                   " outcomes for " + std::to_string(subs.size()) + " submissions";
    result.failure = BatchFailure::storage;
  }
  if (metrics_) {
    metrics_->observeCommit(std::chrono::duration<double>(Clock::now() - started).count(),
                            subs.size(), result.error);
    metrics_->setWriteAheadLogBytes(store_.writeAheadLogBytes());
  }
  return result;
}

void BatchCommitter::commit(std::vector<PendingSubmission>& batch) {
  if (abandoning()) {
    for (PendingSubmission& w : batch) complete(w, failed(commitStoppingError));
    return;
  }
  const auto began = Clock::now();
  std::vector<Submission> subs;
  subs.reserve(batch.size());
  // From here on the submissions live in `subs`, in the same order as `batch`; index i in one
  // matches index i in the other, and only the completions are still used from `batch`.
  for (PendingSubmission& w : batch) subs.push_back(std::move(w.submission));

  BatchResult result = commitCounted(subs);
  if (result.ok()) {
    health_.setLastFailed(false);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      CommitResult one;
      one.outcome = std::move(result.outcomes[i]);
      complete(batch[i], std::move(one));
    }
    return;
  }
  // A lone checksum, or a batch of one checksum sent several times, has
  // nothing to separate.
  bool several = false;
  // Comparing with the first is enough: if none differs from it, all are equal. Checksums A, A, A
  // leave this false, while A, B, A set it and allow a retry.
  for (const Submission& s : subs) several = several || s.sha256 != subs.front().sha256;
  if (result.failure == BatchFailure::rows && several) {
    retryEach(batch, subs, result.error, began);
    return;
  }
  health_.setLastFailed(true);
  for (PendingSubmission& w : batch) complete(w, failed(result.error));
}

void BatchCommitter::retryEach(std::vector<PendingSubmission>& batch,
                               const std::vector<Submission>& subs, const std::string& error,
                               Clock::time_point began) {
  // Repeats of one checksum go together, in one commit: tried apart, each
  // would wait out the same held lock again.
  std::vector<std::vector<std::size_t>> groups;
  // The keys are views into the checksums held by `subs`, which stays unchanged for as long as
  // this map is used.
  std::unordered_map<std::string_view, std::size_t> groupOf;
  for (std::size_t i = 0; i < subs.size(); ++i) {
    // The number offered is the index the next new group will have, and is ignored for a checksum
    // already known. Checksums A, B, A give the groups {0, 2} and {1}.
    auto [it, fresh] = groupOf.emplace(subs[i].sha256, groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(i);
  }
  // Members stored are answered at once; the failed ones once the batch's
  // health is known.
  bool stored = false;
  std::vector<std::pair<std::size_t, std::string>> failures;
  std::vector<Submission> one;
  for (const std::vector<std::size_t>& group : groups) {
    bool stopping = abandoning();
    // Time runs from the start of the batch, so the failed first commit uses up part of it. The
    // check comes before each group and does not cut short a commit already running; groups left
    // over get the batch's original error, or the stopping error.
    if (stopping || Clock::now() - began >= retryTime_) {
      for (std::size_t i : group) failures.emplace_back(i, stopping ? commitStoppingError : error);
      continue;
    }
    one.clear();
    for (std::size_t i : group) one.push_back(subs[i]);
    BatchResult result = commitCounted(one);
    if (!result.ok()) {
      for (std::size_t i : group) failures.emplace_back(i, result.error);
      continue;
    }
    stored = true;
    // One stored group is enough to call the batch healthy, and groups that fail later do not undo
    // it.
    health_.setLastFailed(false);
    for (std::size_t k = 0; k < group.size(); ++k) {
      CommitResult done;
      done.outcome = std::move(result.outcomes[k]);
      complete(batch[group[k]], std::move(done));
    }
  }
  if (!stored) health_.setLastFailed(true);
  // Answered last, because only now is it known whether any group was stored; answering earlier
  // could report a failure while the health still showed the previous batch's state.
  for (auto& [i, text] : failures) complete(batch[i], failed(text));
}

}  // namespace kelvra::collector
