/*
 * Runs a refresh callback on a thread of its own, once at start and then with a pause of one
 * period after each round, until stop() wakes and joins it.
 */
#include "observe/figure_watch.h"

#include <exception>
#include <system_error>
#include <utility>

namespace kelvra::collector {

void refreshSlowFigures(Store& store, CollectorMetrics& metrics) {
  metrics.setWriteAheadLogBytes(store.writeAheadLogBytes());
  metrics.setFreeDiskBytes(store.freeDiskBytes());
  metrics.setProcessStats(readProcessStats());
}

FigureWatch::FigureWatch(std::function<void()> refresh, std::chrono::milliseconds period)
    : refresh_(std::move(refresh)), period_(period) {}

FigureWatch::~FigureWatch() { stop(); }

bool FigureWatch::start(std::string& error) {
  try {
    thread_ = std::thread([this] { loop(); });
  } catch (const std::system_error& e) {
    error = std::string("cannot start the thread that reads the figures: ") + e.what();
    return false;
  }
  return true;
}

void FigureWatch::stop() {
  {
    // Set under the mutex: otherwise the flag could change between the loop's test and its sleep,
    // and the wake-up would be lost for a whole period.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void FigureWatch::loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // Released for the round, so that stop() can set the flag while refresh_ waits on something
    // slow; the wait below then sees it at once.
    lock.unlock();
    // A round that throws (memory exhausted) is skipped: the figures stay
    // as the last round left them, and the next round tries again.
    try {
      refresh_();
    } catch (const std::exception&) {
    } catch (...) {
    }
    lock.lock();
    wake_.wait_for(lock, period_, [this] { return stopping_; });
  }
}

}  // namespace kelvra::collector
