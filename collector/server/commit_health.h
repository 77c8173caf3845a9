// Whether the group commit is healthy: the outcome of its last batch, the
// store's answer at its last probe, and how long the oldest submission not
// yet completed has waited. The writer and the probing thread write it;
// anyone reads it without a lock, never waiting for either.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

#include "store/store.h"

namespace kelvra::collector {

class CommitHealth {
 public:
  using Clock = std::chrono::steady_clock;

  /// False while the last batch failed (no member of it was stored) and none
  /// has succeeded since, while the store said at its last probe that it
  /// cannot write, or while a submission has waited for its commit longer
  /// than the stall limit.
  bool healthy() const;

  /// Asks `store` whether it answers and takes writes (Store::healthy(),
  /// which may wait) and keeps the answer.
  void probe(Store& store);

  /// How long a submission may wait before healthy() says no (2 s unless set).
  void setStallLimit(std::chrono::milliseconds limit);

  /// The writer: whether the last batch stored nothing.
  void setLastFailed(bool failed);

  /// The writer: when the oldest submission not yet completed was queued;
  /// nothing when none waits.
  void setOldestWaiting(std::optional<Clock::time_point> queuedAt);

 private:
  static constexpr std::int64_t noWait = std::numeric_limits<std::int64_t>::max();
  std::atomic<bool> lastFailed_{false};
  std::atomic<bool> storeAnswers_{true};
  // Since when (steady clock, ns) the oldest submission has waited.
  std::atomic<std::int64_t> waitingSince_{noWait};
  std::atomic<std::int64_t> stallLimitMs_{2000};
};

}  // namespace kelvra::collector
