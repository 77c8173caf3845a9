// Whether the system clock can be trusted: the deadline is judged by it. The
// kernel knows whether something (an NTP client) keeps the clock
// synchronised; adjtimex(2) with no modes reads that without changing
// anything. An unsynchronised clock is usually right to the second, so the
// collector serves regardless: it says so at start-up, again every minute
// while it lasts, and in its metrics and status page.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "observe/metrics.h"

namespace kelvra::collector {

/// The kernel's view of the clock.
struct ClockState {
  /// False when adjtimex failed (e.g. denied by a system-call filter).
  bool known = false;
  bool synchronized = false;
  /// The kernel's estimated and maximum error, in microseconds.
  long estimatedErrorUs = 0;
  long maxErrorUs = 0;
  /// Why the state is unknown.
  std::string error;
};

/// Reads the clock's state; changes nothing.
ClockState readClockState();

/// One log line about `state`: synchronised, not synchronised, or unknown.
std::string describeClockState(const ClockState& state);

/// Checks the clock at start() and every `period` after, on the event loop:
/// records the state in `metrics`, logs it at start and while the clock is
/// not synchronised, until stop().
class ClockWatch {
 public:
  ClockWatch(boost::asio::io_context& ioc, CollectorMetrics& metrics,
             std::function<void(std::string)> log,
             std::chrono::steady_clock::duration period = std::chrono::minutes(1));
  void start();
  /// Checks no more; the event loop can then run out of work.
  void stop();

 private:
  void check(bool first);
  void schedule();

  CollectorMetrics& metrics_;
  std::function<void(std::string)> log_;
  std::chrono::steady_clock::duration period_;
  boost::asio::steady_timer timer_;
  bool stopped_ = false;
};

}  // namespace kelvra::collector
