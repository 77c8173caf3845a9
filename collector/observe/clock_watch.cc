#include "observe/clock_watch.h"

#include <sys/timex.h>

#include <cerrno>
#include <cstring>

namespace kelvra::collector {

ClockState readClockState() {
  ClockState state;
  timex t{};
  t.modes = 0;  // read only
  int rc = adjtimex(&t);
  if (rc < 0) {
    state.error = std::string("adjtimex: ") + std::strerror(errno);
    return state;
  }
  state.known = true;
  state.synchronized = rc != TIME_ERROR && (t.status & STA_UNSYNC) == 0;
  state.estimatedErrorUs = t.esterror;
  state.maxErrorUs = t.maxerror;
  return state;
}

std::string describeClockState(const ClockState& state) {
  if (!state.known) {
    return "clock: cannot tell whether the system clock is synchronised (" + state.error +
           "); deadlines are judged by it as it is";
  }
  if (state.synchronized) {
    return "clock: the system clock is synchronised (estimated error " +
           std::to_string(state.estimatedErrorUs) + " us)";
  }
  return "warning: the system clock is not synchronised (no NTP client keeps it); deadlines "
         "are judged by it as it is: check it against a trusted time source";
}

ClockWatch::ClockWatch(boost::asio::io_context& ioc, CollectorMetrics& metrics,
                       std::function<void(std::string)> log,
                       std::chrono::steady_clock::duration period)
    : metrics_(metrics), log_(std::move(log)), period_(period), timer_(ioc) {}

void ClockWatch::start() { check(/*first=*/true); }

void ClockWatch::stop() {
  stopped_ = true;
  timer_.cancel();
}

void ClockWatch::check(bool first) {
  ClockState state = readClockState();
  metrics_.setClockSynchronized(state.known && state.synchronized);
  // Logged at start-up whatever it says, then only while it is wrong.
  if (first || !state.known || !state.synchronized) log_(describeClockState(state));
  schedule();
}

void ClockWatch::schedule() {
  if (stopped_) return;
  timer_.expires_after(period_);
  timer_.async_wait([this](boost::system::error_code ec) {
    if (ec || stopped_) return;
    check(/*first=*/false);
  });
}

}  // namespace kelvra::collector
