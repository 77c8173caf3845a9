/*
 * Watches the system clock in two independent ways on one event loop. A periodic check asks the
 * kernel whether the clock is synchronised and books its own next run. A timerfd wait wakes when
 * the clock is set, and the size of the step is the change in the wall clock's offset from the
 * monotonic clock. Both report through the same metrics and event callback. stop() is final:
 * stopped_ is never cleared, and the handlers test it before they do any work.
 */
#include "observe/clock_watch.h"

#include <sys/timerfd.h>
#include <sys/timex.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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
  // adjtimex gives the clock's state as its non-negative result, so TIME_ERROR is an answer and
  // not a failed call. The status flag is tested as well, and either one is enough to call the
  // clock unsynchronised.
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

std::optional<std::int64_t> wallClockOffsetNs() {
  timespec wall{};
  timespec steady{};
  if (clock_gettime(CLOCK_MONOTONIC, &steady) != 0 || clock_gettime(CLOCK_REALTIME, &wall) != 0) {
    return std::nullopt;
  }
  // Seconds and nanoseconds are subtracted apart and stay whole numbers. With the wall clock at
  // 105.2 s and the monotonic one at 5.7 s this is 100 * 1000000000 + (200000000 - 700000000) =
  // 99500000000 ns.
  return (static_cast<std::int64_t>(wall.tv_sec) - static_cast<std::int64_t>(steady.tv_sec)) *
             1000000000 +
         (static_cast<std::int64_t>(wall.tv_nsec) - static_cast<std::int64_t>(steady.tv_nsec));
}

int armClockStepTimer(int fd) {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return errno;
  // Far ahead: the timer is here for its cancellation, not its expiry.
  itimerspec spec{};
  spec.it_value.tv_sec = now.tv_sec + 10 * 366 * 86400;
  if (timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr) != 0) {
    return errno;
  }
  return 0;
}

std::optional<UniqueFd> openClockStepTimer(std::string& error) {
  UniqueFd fd(timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC));
  if (!fd.valid()) {
    error = std::string("timerfd_create: ") + std::strerror(errno);
    return std::nullopt;
  }
  if (int e = armClockStepTimer(fd.get()); e != 0) {
    error = std::string("timerfd_settime: ") + std::strerror(e);
    return std::nullopt;
  }
  return std::optional<UniqueFd>(std::move(fd));
}

std::string describeClockStep(std::optional<std::int64_t> stepNs) {
  std::string line = "warning: the system clock was stepped";
  if (!stepNs) {
    line += " (by how much cannot be told)";
  } else if (std::llabs(*stepNs) < 1000000) {
    line += " by less than a millisecond";
  } else {
    char size[64];
    // A step of -2500000000 ns gives " back by 2.500 s": the word tells the sign, so the size is
    // printed without it. Steps under 1000000 ns were taken above, so this never prints 0.000.
    std::snprintf(size, sizeof size, " %s by %.3f s", *stepNs > 0 ? "forward" : "back",
                  static_cast<double>(std::llabs(*stepNs)) / 1e9);
    line += size;
  }
  return line + "; deadlines are judged by the clock as it is now";
}

ClockWatch::ClockWatch(boost::asio::io_context& ioc, CollectorMetrics& metrics,
                       std::function<void(std::string)> events,
                       std::chrono::steady_clock::duration period, ClockSources sources)
    : metrics_(metrics),
      events_(std::move(events)),
      period_(period),
      sources_(std::move(sources)),
      timer_(ioc),
      stepWait_(ioc) {}

ClockWatch::~ClockWatch() {
  // The descriptor is the step timer's to close.
  if (stepWait_.is_open()) stepWait_.release();
}

void ClockWatch::start() {
  check(/*first=*/true);
  watchSteps();
}

void ClockWatch::stop() {
  // Set before the cancels: a handler whose wait has already completed without an error may still
  // be queued, and only this flag keeps it from starting another wait.
  stopped_ = true;
  timer_.cancel();
  if (stepWait_.is_open()) stepWait_.cancel();
}

void ClockWatch::watchSteps() {
  std::string error;
  if (auto opened = openClockStepTimer(error)) stepTimer_.emplace(std::move(*opened));
  boost::system::error_code ec;
  if (stepTimer_) stepWait_.assign(stepTimer_->get(), ec);
  // Read once armed: a step in between is then still seen (as a tiny one).
  wallOffsetNs_ = sources_.wallOffsetNs();
  // Either no timer could be made or the loop would not take its descriptor (ec). Only the watch
  // for steps ends here; the periodic check goes on.
  if (!stepTimer_ || ec) {
    events_("clock: steps of the system clock cannot be watched (" +
            (ec ? ec.message() : error) + "); they go unnoticed");
    return;
  }
  awaitStep();
}

void ClockWatch::awaitStep() {
  if (stopped_) return;
  stepWait_.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                       [this](boost::system::error_code ec) {
                         if (ec || stopped_) return;
                         std::uint64_t expirations = 0;
                         ssize_t n = ::read(stepTimer_->get(), &expirations, sizeof expirations);
                         if (onStepTimerRead(n < 0 ? errno : 0)) awaitStep();
                       });
}

bool ClockWatch::onStepTimerRead(int error) {
  if (error == EAGAIN || error == EINTR) return true;
  if (error == 0) {
    // The far expiry came: armed again, further ahead.
    error = stepTimer_ ? armClockStepTimer(stepTimer_->get()) : 0;
    if (error == 0) return true;
  }
  if (error != ECANCELED) {
    events_(std::string("clock: steps of the system clock are watched no more (") +
            std::strerror(error) + ")");
    return false;
  }
  std::optional<std::int64_t> now = sources_.wallOffsetNs();
  std::optional<std::int64_t> step;
  // Both offsets are needed to tell a size; without one the step is still counted and reported.
  // Offsets of 100 s, 103 s and 102 s in turn give +3 s and then -1 s, because each reading
  // becomes the base for the next.
  if (now && wallOffsetNs_) step = *now - *wallOffsetNs_;
  wallOffsetNs_ = now;
  metrics_.countClockStep();
  events_(describeClockStep(step));
  return true;
}

void ClockWatch::check(bool first) {
  ClockState state = sources_.state();
  metrics_.setClockSynchronized(state.known && state.synchronized);
  // Logged at start-up whatever it says, then only while it is wrong.
  if (first || !state.known || !state.synchronized) events_(describeClockState(state));
  // Comes after the event callback, so a stop() called from within it books no further check.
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
