// Whether the system clock can be trusted: the deadline is judged by it. The
// kernel knows whether something (an NTP client) keeps the clock
// synchronised; adjtimex(2) with no modes reads that without changing
// anything. An unsynchronised clock is usually right to the second, so the
// collector serves regardless: it says so at start-up, again every minute
// while it lasts, and in its metrics and status page.
//
// A step of the clock (set by hand, by an NTP client that steps rather than
// slews, by a virtual machine's resume) changes which side of the deadline a
// moment falls on without any event line: a timerfd armed on the wall
// clock with TFD_TIMER_CANCEL_ON_SET becomes readable on every step, and a
// read then fails with ECANCELED. Each step gets an event line with its size and
// counted; checksums are judged by the wall clock as it is, stepped or not.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "observe/metrics.h"
#include "unique_fd.h"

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

/// One event line about `state`: synchronised, not synchronised, or unknown.
std::string describeClockState(const ClockState& state);

/// The wall clock less the monotonic one, in nanoseconds: it changes only
/// when the wall clock is stepped (slewing moves both alike), so two
/// readings around a step tell its size. Nothing when a clock cannot be read.
std::optional<std::int64_t> wallClockOffsetNs();

/// A timerfd on the wall clock armed far ahead with TFD_TIMER_CANCEL_ON_SET,
/// non-blocking: readable once the clock is stepped, and its read then fails
/// with ECANCELED. Nothing, with `error`, when the platform refuses one.
std::optional<UniqueFd> openClockStepTimer(std::string& error);
/// Arms `fd` again far ahead (after it expired, which takes years); 0 or an
/// errno value.
int armClockStepTimer(int fd);

/// One event line about a step of `stepNs` (nothing: of a size not known).
std::string describeClockStep(std::optional<std::int64_t> stepNs);

/// Where ClockWatch reads the clock; tests put their own.
struct ClockSources {
  std::function<ClockState()> state = readClockState;
  std::function<std::optional<std::int64_t>()> wallOffsetNs = wallClockOffsetNs;
};

/// Checks the clock at start() and every `period` after, on the event loop:
/// records the state in `metrics`, writes it to `events` at start and while
/// the clock is not synchronised, until stop(). Watches for steps of the
/// clock on the same loop from start() on: an event line and a count in
/// `metrics` for each.
class ClockWatch {
 public:
  ClockWatch(boost::asio::io_context& ioc, CollectorMetrics& metrics,
             std::function<void(std::string)> events,
             std::chrono::steady_clock::duration period = std::chrono::minutes(1),
             ClockSources sources = {});
  ~ClockWatch();
  ClockWatch(const ClockWatch&) = delete;
  ClockWatch& operator=(const ClockWatch&) = delete;

  void start();
  /// Checks no more; the event loop can then run out of work.
  void stop();

  /// What a read of the step timer gave: 0 (it read: the timer expired),
  /// or an errno value (ECANCELED: the clock was stepped; EAGAIN: nothing
  /// happened). Logs and counts a step. Public so that tests can step the
  /// clock without stepping the machine's. False once watching for steps
  /// must end (the timer failed; said in an event line).
  bool onStepTimerRead(int error);

 private:
  void check(bool first);
  void schedule();
  void watchSteps();
  void awaitStep();

  CollectorMetrics& metrics_;
  std::function<void(std::string)> events_;
  std::chrono::steady_clock::duration period_;
  ClockSources sources_;
  boost::asio::steady_timer timer_;
  bool stopped_ = false;
  // The wall clock's offset from the monotonic clock when last seen; a
  // step is told by how it moved.
  std::optional<std::int64_t> wallOffsetNs_;
  // The step timer; the wait below only borrows its descriptor.
  std::optional<UniqueFd> stepTimer_;
  boost::asio::posix::stream_descriptor stepWait_;
};

}  // namespace kelvra::collector
