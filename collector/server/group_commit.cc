#include "server/group_commit.h"

#include <algorithm>
#include <exception>
#include <chrono>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "observe/metrics.h"

namespace kelvra::collector {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* stoppingError = "the server stopped before this submission was committed";

CommitResult failed(std::string error) {
  CommitResult result;
  result.error = std::move(error);
  return result;
}

// While stopping out of time, the commit under way is asked this often to
// give up: an interrupt that came between two statements has nothing to stop.
constexpr auto interruptInterval = std::chrono::milliseconds(100);

}  // namespace

GroupCommit::GroupCommit(Store& store, std::size_t maxQueued, std::size_t maxBatch,
                         std::chrono::milliseconds retryTime, CollectorMetrics* metrics)
    : store_(store),
      maxQueued_(maxQueued),
      maxBatch_(maxBatch == 0 ? 1 : maxBatch),
      retryTime_(retryTime),
      metrics_(metrics),
      writer_([this] { writerLoop(); }) {}

GroupCommit::~GroupCommit() { stop(); }

bool GroupCommit::submit(Submission submission, Completion done) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= maxQueued_) return false;
    queue_.push_back({std::move(submission), std::move(done), Clock::now()});
    if (queue_.size() == 1) noteOldestWaiting();
  }
  wake_.notify_one();
  return true;
}

bool GroupCommit::lookup(std::string sha256, LookupCompletion done) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() + lookups_.size() >= maxQueued_) return false;
    lookups_.push_back({std::move(sha256), std::move(done)});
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
  if (writer_.joinable()) writer_.join();
}

bool GroupCommit::stopWithin(std::chrono::milliseconds budget) {
  const auto started = Clock::now();
  const auto deadline = started + budget;
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_one();
  if (!finished_.wait_until(lock, started + budget / 2, [this] { return writerDone_; })) {
    abandoning_ = true;
    while (!writerDone_ && Clock::now() < deadline) {
      lock.unlock();
      store_.interrupt();
      lock.lock();
      finished_.wait_until(lock, std::min(deadline, Clock::now() + interruptInterval),
                           [this] { return writerDone_; });
    }
    if (!writerDone_) return false;
  }
  lock.unlock();
  if (writer_.joinable()) writer_.join();
  return true;
}

bool GroupCommit::healthy() const {
  if (lastFailed_.load(std::memory_order_acquire)) return false;
  std::int64_t since = waitingSince_.load(std::memory_order_acquire);
  if (since != noWait) {
    auto waited = std::chrono::nanoseconds(Clock::now().time_since_epoch().count() - since);
    if (waited > std::chrono::milliseconds(stallLimitMs_.load(std::memory_order_relaxed))) {
      return false;
    }
  }
  return storeAnswers_.load(std::memory_order_acquire);
}

void GroupCommit::probeStore() {
  storeAnswers_.store(store_.healthy(), std::memory_order_release);
}

void GroupCommit::setStallLimit(std::chrono::milliseconds limit) {
  stallLimitMs_.store(limit.count(), std::memory_order_relaxed);
}

void GroupCommit::noteOldestWaiting() {
  // The oldest waiter is in the batch under way, else first in the queue.
  std::optional<Clock::time_point> oldest = inFlightQueuedAt_;
  if (!oldest && !queue_.empty()) oldest = queue_.front().queuedAt;
  waitingSince_.store(oldest ? std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   oldest->time_since_epoch())
                                   .count()
                             : noWait,
                      std::memory_order_release);
}

std::size_t GroupCommit::batches() const {
  std::lock_guard lock(mutex_);
  return batches_;
}

std::size_t GroupCommit::submissions() const {
  std::lock_guard lock(mutex_);
  return submissions_;
}

void GroupCommit::onStored(std::function<void()> listener) {
  std::lock_guard lock(mutex_);
  onStored_ = std::move(listener);
}

std::optional<std::int64_t> GroupCommit::oldestPendingArrivalMs() const {
  std::lock_guard lock(mutex_);
  std::optional<std::int64_t> oldest = inFlightOldestMs_;
  for (const Waiting& w : queue_) {
    if (!oldest || w.submission.receivedAtMs < *oldest) oldest = w.submission.receivedAtMs;
  }
  return oldest;
}

std::optional<PendingArrival> GroupCommit::oldestPendingArrival() const {
  std::lock_guard lock(mutex_);
  std::optional<PendingArrival> oldest;
  if (inFlightOldestMs_) oldest = PendingArrival{*inFlightOldestMs_, inFlightOldestAt_};
  for (const Waiting& w : queue_) {
    const Submission& s = w.submission;
    if (!oldest) oldest = PendingArrival{s.receivedAtMs, std::nullopt};
    oldest->receivedAtMs = std::min(oldest->receivedAtMs, s.receivedAtMs);
    if (s.arrivedAt && (!oldest->arrivedAt || *s.arrivedAt < *oldest->arrivedAt)) {
      oldest->arrivedAt = s.arrivedAt;
    }
  }
  return oldest;
}

std::size_t GroupCommit::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

bool GroupCommit::abandoning() {
  std::lock_guard lock(mutex_);
  return abandoning_;
}

void GroupCommit::writerLoop() {
  std::vector<Waiting> batch;
  std::vector<Lookup> lookups;
  for (;;) {
    batch.clear();
    lookups.clear();
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty() || !lookups_.empty(); });
      // Stopping drains the queue first: everything accepted gets its commit.
      if (queue_.empty() && lookups_.empty()) {
        writerDone_ = true;
        finished_.notify_all();
        return;
      }
      inFlightOldestMs_.reset();
      inFlightOldestAt_.reset();
      if (!queue_.empty()) inFlightQueuedAt_ = queue_.front().queuedAt;
      while (!queue_.empty() && batch.size() < maxBatch_) {
        std::int64_t arrival = queue_.front().submission.receivedAtMs;
        if (!inFlightOldestMs_ || arrival < *inFlightOldestMs_) inFlightOldestMs_ = arrival;
        const auto& at = queue_.front().submission.arrivedAt;
        if (at && (!inFlightOldestAt_ || *at < *inFlightOldestAt_)) inFlightOldestAt_ = at;
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      noteOldestWaiting();
      // Lookups taken now come after this batch's commit, so that one queued
      // after a submission of the same checksum finds its row.
      while (!lookups_.empty() && lookups.size() < maxBatch_) {
        lookups.push_back(std::move(lookups_.front()));
        lookups_.pop_front();
      }
    }
    // A batch that throws (memory exhausted, a store's bug) fails its
    // waiters not yet answered, whose outcome is unknown (503, never 200),
    // and the writer goes on: an exception must not end the process from
    // this thread.
    if (!batch.empty()) {
      try {
        commitAndComplete(batch);
      } catch (const std::exception& e) {
        failUnanswered(batch, std::string("the commit failed: ") + e.what());
      } catch (...) {
        failUnanswered(batch, "the commit failed");
      }
    }
    lookUpAll(lookups);
    std::lock_guard lock(mutex_);
    inFlightOldestMs_.reset();
    inFlightOldestAt_.reset();
    inFlightQueuedAt_.reset();
    noteOldestWaiting();
  }
}

void GroupCommit::lookUpAll(std::vector<Lookup>& lookups) {
  for (Lookup& l : lookups) {
    FindResult found;
    if (abandoning()) {
      found.error = stoppingError;
    } else {
      try {
        found = store_.find(l.sha256);
      } catch (const std::exception& e) {
        found = {std::nullopt, std::string("the lookup failed: ") + e.what()};
      } catch (...) {
        found = {std::nullopt, "the lookup failed"};
      }
    }
    try {
      l.done(std::move(found));
    } catch (...) {
      // As for a submission's completion: that connection ends by its own
      // time limit.
    }
  }
}

void GroupCommit::complete(Waiting& w, CommitResult result) {
  Completion done = std::move(w.done);
  w.done = nullptr;  // answered: never again, whatever happens next
  done(std::move(result));
}

void GroupCommit::failUnanswered(std::vector<Waiting>& batch, const std::string& error) {
  setLastFailed(true);
  for (Waiting& w : batch) {
    if (!w.done) continue;
    try {
      complete(w, failed(error));
    } catch (...) {
      // Its completion cannot even be run: that request's connection ends
      // with the server's shutdown or its own time limit.
    }
  }
}

void GroupCommit::setLastFailed(bool failed) {
  lastFailed_.store(failed, std::memory_order_release);
}

BatchResult GroupCommit::commitCounted(std::span<const Submission> subs) {
  auto started = Clock::now();
  BatchResult result = store_.commitBatch(subs);
  std::function<void()> stored;
  {
    std::lock_guard lock(mutex_);
    ++batches_;
    submissions_ += subs.size();
    stored = onStored_;
  }
  if (stored && result.ok() &&
      std::any_of(result.outcomes.begin(), result.outcomes.end(),
                  [](const Outcome& o) { return o.created; })) {
    stored();
  }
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

// The health a commit leaves behind is set before its completions run, so
// that a client told 503 finds /healthz saying so too.
void GroupCommit::commitAndComplete(std::vector<Waiting>& batch) {
  if (abandoning()) {
    for (Waiting& w : batch) complete(w, failed(stoppingError));
    return;
  }
  const auto began = Clock::now();
  std::vector<Submission> subs;
  subs.reserve(batch.size());
  for (Waiting& w : batch) subs.push_back(std::move(w.submission));

  BatchResult result = commitCounted(subs);
  if (result.ok()) {
    setLastFailed(false);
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
  for (const Submission& s : subs) several = several || s.sha256 != subs.front().sha256;
  if (result.failure == BatchFailure::rows && several) {
    retryEach(batch, subs, result.error, began);
    return;
  }
  setLastFailed(true);
  for (Waiting& w : batch) complete(w, failed(result.error));
}

void GroupCommit::retryEach(std::vector<Waiting>& batch, const std::vector<Submission>& subs,
                            const std::string& error, Clock::time_point began) {
  // Repeats of one checksum go together, in one commit: tried apart, each
  // would wait out the same held lock again.
  std::vector<std::vector<std::size_t>> groups;
  std::unordered_map<std::string_view, std::size_t> groupOf;
  for (std::size_t i = 0; i < subs.size(); ++i) {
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
    if (stopping || Clock::now() - began >= retryTime_) {
      for (std::size_t i : group) failures.emplace_back(i, stopping ? stoppingError : error);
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
    setLastFailed(false);
    for (std::size_t k = 0; k < group.size(); ++k) {
      CommitResult done;
      done.outcome = std::move(result.outcomes[k]);
      complete(batch[group[k]], std::move(done));
    }
  }
  if (!stored) setLastFailed(true);
  for (auto& [i, text] : failures) complete(batch[i], failed(text));
}

}  // namespace kelvra::collector
