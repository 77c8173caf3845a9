/*
 * Combines three separately written signals into one answer on whether commits work: the last
 * batch's outcome, the age of the oldest waiting submission, and the store's last probe. Each is
 * its own atomic, so healthy() takes no lock and does not call the store.
 */
#include "server/commit_health.h"

namespace kelvra::collector {

bool CommitHealth::healthy() const {
  if (lastFailed_.load(std::memory_order_acquire)) return false;
  std::int64_t since = waitingSince_.load(std::memory_order_acquire);
  if (since != noWait) {
    auto waited = std::chrono::nanoseconds(Clock::now().time_since_epoch().count() - since);
    // The limit itself still passes: at 2000 ms, a wait of exactly 2 s is healthy and 2.5 s is
    // not.
    if (waited > std::chrono::milliseconds(stallLimitMs_.load(std::memory_order_relaxed))) {
      return false;
    }
  }
  return storeAnswers_.load(std::memory_order_acquire);
}

void CommitHealth::probe(Store& store) {
  storeAnswers_.store(store.healthy(), std::memory_order_release);
}

void CommitHealth::setStallLimit(std::chrono::milliseconds limit) {
  stallLimitMs_.store(limit.count(), std::memory_order_relaxed);
}

void CommitHealth::setLastFailed(bool failed) {
  lastFailed_.store(failed, std::memory_order_release);
}

void CommitHealth::setOldestWaiting(std::optional<Clock::time_point> queuedAt) {
  waitingSince_.store(queuedAt ? std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     queuedAt->time_since_epoch())
                                     .count()
                               : noWait,
                      std::memory_order_release);
}

}  // namespace kelvra::collector
