/*
 * Lets many threads hand submissions and checksum lookups to one writer thread, which alone
 * commits and looks up for them. Callers append to two queues under one mutex and wake the writer.
 * Each of its rounds moves work out under that mutex, then commits the batch and answers the
 * lookups with the mutex released, so callers can keep queueing meanwhile. The in-flight fields
 * stand for the batch that has left the queue, so pending arrivals and health still count it.
 * Stopping first closes both queues to new work, then lets the writer drain them.
 */
#include "server/group_commit.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

namespace kelvra::collector {

namespace {

using Clock = std::chrono::steady_clock;

// While stopping out of time, the commit under way is asked this often to
// give up: an interrupt that came between two statements has nothing to stop.
constexpr auto interruptInterval = std::chrono::milliseconds(100);

}  // namespace

// A maxBatch of 0 becomes 1: with 0, takeWork would take nothing and the writer would spin on a
// queue that never empties.
GroupCommit::GroupCommit(Store& store, std::size_t maxQueued, std::size_t maxBatch,
                         std::chrono::milliseconds retryTime, CollectorMetrics* metrics)
    : store_(store),
      maxQueued_(maxQueued),
      maxBatch_(maxBatch == 0 ? 1 : maxBatch),
      committer_(store, retryTime, metrics, health_, abandoning_),
      writer_([this] { writerLoop(); }) {}

GroupCommit::~GroupCommit() { stop(); }

bool GroupCommit::submit(Submission submission, Completion done) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= maxQueued_) return false;
    queue_.push_back({std::move(submission), std::move(done), Clock::now()});
    // Only the first entry can change the oldest wait: queuedAt is read under the lock, so later
    // entries are never older than the front.
    if (queue_.size() == 1) noteOldestWaiting();
  }
  wake_.notify_one();
  return true;
}

bool GroupCommit::lookup(std::string sha256, LookupCompletion done) {
  {
    std::lock_guard lock(mutex_);
    // Lookups count against both queues, submissions only against their own. With maxQueued 100,
    // 60 submissions and 40 lookups waiting, a lookup is refused while a submission still gets in.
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
  // A repeated stop, or the destructor after a successful stopWithin, finds the thread already
  // joined.
  if (writer_.joinable()) writer_.join();
}

bool GroupCommit::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

// With a budget of 500 ms, the writer gets 250 ms to drain; then interrupts go out about every 100
// ms until 500 ms have passed.
bool GroupCommit::stopWithin(std::chrono::milliseconds budget) {
  const auto started = Clock::now();
  const auto deadline = started + budget;
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_one();
  if (!finished_.wait_until(lock, started + budget / 2, [this] { return writerDone_; })) {
    abandoning_.store(true, std::memory_order_release);
    while (!writerDone_ && Clock::now() < deadline) {
      // The writer needs mutex_ to take work or to report that it is done, so the lock is not held
      // across the store call.
      lock.unlock();
      store_.interrupt();
      lock.lock();
      finished_.wait_until(lock, std::min(deadline, Clock::now() + interruptInterval),
                           [this] { return writerDone_; });
    }
    // The thread is still joinable here, and joining it could block without limit.
    if (!writerDone_) return false;
  }
  lock.unlock();
  if (writer_.joinable()) writer_.join();
  return true;
}

// The batch under way was queued before anything still in the queue, so its time wins; the front
// counts only when no batch is out.
void GroupCommit::noteOldestWaiting() {
  std::optional<Clock::time_point> oldest = inFlightQueuedAt_;
  if (!oldest && !queue_.empty()) oldest = queue_.front().queuedAt;
  health_.setOldestWaiting(oldest);
}

// Scans the whole queue because it is ordered by queueing, not by receivedAtMs.
std::optional<std::int64_t> GroupCommit::oldestPendingArrivalMs() const {
  std::lock_guard lock(mutex_);
  std::optional<std::int64_t> oldest = inFlightOldestMs_;
  for (const Waiting& w : queue_) {
    if (!oldest || w.submission.receivedAtMs < *oldest) oldest = w.submission.receivedAtMs;
  }
  return oldest;
}

// The two minima are independent and may come from different submissions: one at 1000 ms without
// arrivedAt and one at 1200 ms with instant t give 1000 ms and t.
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

void GroupCommit::takeWork(std::vector<Waiting>& batch, std::vector<Lookup>& lookups) {
  inFlightOldestMs_.reset();
  inFlightOldestAt_.reset();
  if (!queue_.empty()) inFlightQueuedAt_ = queue_.front().queuedAt;
  // What exceeds maxBatch_ stays for later rounds: 150 queued with a limit of 64 go as 64, 64 and
  // 22.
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
        // Final, since nothing is accepted once stopping_ is set; changed under mutex_, so
        // stopWithin cannot miss it.
        writerDone_ = true;
        finished_.notify_all();
        return;
      }
      takeWork(batch, lookups);
    }
    // A batch that throws (memory exhausted, a store's bug) fails its
    // waiters not yet answered, whose outcome is unknown (503, never 200),
    // and the writer goes on: an exception must not end the process from
    // this thread.
    if (!batch.empty()) {
      try {
        committer_.commit(batch);
      } catch (const std::exception& e) {
        committer_.failUnanswered(batch, std::string("the commit failed: ") + e.what());
      } catch (...) {
        committer_.failUnanswered(batch, "the commit failed");
      }
    }
    lookUpAll(lookups);
    // Cleared only after the commit has ended, so a submission is never absent from the pending
    // arrivals while its outcome is open.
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
    // Checked for each lookup, so giving up midway fails the rest without touching the store.
    if (abandoning_.load(std::memory_order_acquire)) {
      found.error = commitStoppingError;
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

}  // namespace kelvra::collector
