// The clock that stamps arrivals: the system's wall clock, except that it
// never reads before an instant it read before, or was raised to. The
// lateness of a checksum is judged from its stamp, and the deadline
// checkpoint waits for this clock: once it has read past the deadline
// (or the database says the deadline was closed, which raises it to that
// instant), a clock stepped back later cannot stamp an arrival on time, and
// every stamp stays consistent with its lateness. Any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>

namespace kelvra::collector {

class ArrivalClock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  using Source = std::function<TimePoint()>;

  /// `source` is the wall clock (tests give their own).
  explicit ArrivalClock(Source source = [] { return std::chrono::system_clock::now(); })
      : source_(std::move(source)) {}

  /// The wall clock now, or the latest instant read or raised to before
  /// when the wall clock reads earlier.
  TimePoint now() {
    const std::int64_t read = source_().time_since_epoch().count();
    std::int64_t seen = latest_.load(std::memory_order_relaxed);
    while (read > seen && !latest_.compare_exchange_weak(seen, read, std::memory_order_relaxed)) {
    }
    return TimePoint(TimePoint::duration(read > seen ? read : seen));
  }

  /// From now on never earlier than `floor`.
  void raiseTo(TimePoint floor) {
    const std::int64_t wanted = floor.time_since_epoch().count();
    std::int64_t seen = latest_.load(std::memory_order_relaxed);
    while (wanted > seen &&
           !latest_.compare_exchange_weak(seen, wanted, std::memory_order_relaxed)) {
    }
  }

 private:
  const Source source_;
  std::atomic<std::int64_t> latest_{std::numeric_limits<std::int64_t>::min()};
};

}  // namespace kelvra::collector
