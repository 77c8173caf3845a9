/*
 * Passes submissions from many threads to one writer thread through a bounded queue. submit()
 * appends under the mutex and wakes the writer; writerLoop() moves a batch out, commits it in one
 * store call and runs the completions in queue order. The mutex guards the queue, the stop flag
 * and the counters, but is released during the commit and the completions, so submitting goes on
 * meanwhile.
 */
#include "group_commit.h"

#include <chrono>
#include <utility>

#include "metrics.h"

namespace kelvra::collector {

// A maxBatch of 0 becomes 1, since with 0 the writer would take nothing from a filled queue and
// loop without end.
GroupCommit::GroupCommit(Store& store, std::size_t maxQueued, std::size_t maxBatch,
                         CollectorMetrics* metrics)
    : store_(store),
      maxQueued_(maxQueued),
      maxBatch_(maxBatch == 0 ? 1 : maxBatch),
      metrics_(metrics),
      writer_([this] { writerLoop(); }) {}

GroupCommit::~GroupCommit() { stop(); }

bool GroupCommit::submit(Submission submission, Completion done) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= maxQueued_) return false;
    queue_.push_back({std::move(submission), std::move(done)});
  }
  wake_.notify_one();
  return true;
}

void GroupCommit::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  // After the first join the thread is no longer joinable, which lets the destructor call stop()
  // again. A completion must not call stop(): it runs on the writer thread, which cannot join
  // itself.
  if (writer_.joinable()) writer_.join();
}

std::size_t GroupCommit::batches() const {
  std::lock_guard lock(mutex_);
  return batches_;
}

std::size_t GroupCommit::submissions() const {
  std::lock_guard lock(mutex_);
  return submissions_;
}

std::size_t GroupCommit::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void GroupCommit::writerLoop() {
  std::vector<Waiting> batch;
  std::vector<Submission> subs;
  for (;;) {
    batch.clear();
    subs.clear();
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Stopping drains the queue first: everything accepted gets its commit.
      if (queue_.empty()) return;
      while (!queue_.empty() && batch.size() < maxBatch_) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    subs.reserve(batch.size());
    // The completions stay behind in batch, so index i links a submission, its outcome and its
    // completion.
    for (Waiting& w : batch) subs.push_back(std::move(w.submission));

    auto commitStarted = std::chrono::steady_clock::now();
    BatchResult result = store_.commitBatch(subs);
    {
      std::lock_guard lock(mutex_);
      ++batches_;
      submissions_ += batch.size();
    }
    // A wrong count becomes an error here because the loop below indexes outcomes by batch
    // position and could otherwise read past the end.
    if (result.ok() && result.outcomes.size() != batch.size()) {
      result.error = "the store gave " + std::to_string(result.outcomes.size()) +
                     " outcomes for " + std::to_string(batch.size()) + " submissions";
    }
    if (metrics_) {
      metrics_->observeCommit(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - commitStarted).count(),
          batch.size(), result.error);
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
      CommitResult one;
      if (result.ok()) {
        one.outcome = std::move(result.outcomes[i]);
      } else {
        one.error = result.error;
      }
      batch[i].done(std::move(one));
    }
  }
}

}  // namespace kelvra::collector
