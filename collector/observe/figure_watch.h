// A thread that keeps the figures whose reading may wait: whether the store
// answers (a stat of the database file, a query), the WAL's
// length, the free space of the database's file system, and the process's
// own figures from /proc. It reads them at start and once a `period` after;
// requests (/healthz, a scrape, the status page) only load what it kept,
// so none of them ever waits for the database, the file system or /proc.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "observe/metrics.h"
#include "store/store.h"

namespace kelvra::collector {

/// One round of the figures of `store` and of this process into `metrics`.
/// May wait for the store and the file system.
void refreshSlowFigures(Store& store, CollectorMetrics& metrics);

class FigureWatch {
 public:
  /// `refresh` is one round (it may wait); it runs on the watch's thread.
  explicit FigureWatch(std::function<void()> refresh,
                       std::chrono::milliseconds period = std::chrono::seconds(1));
  /// stop().
  ~FigureWatch();
  FigureWatch(const FigureWatch&) = delete;
  FigureWatch& operator=(const FigureWatch&) = delete;

  /// Starts the thread, whose first round runs at once; false with `error`
  /// when no thread can be started.
  bool start(std::string& error);
  /// Ends the thread after the round under way. Safe to call more than once.
  void stop();

 private:
  void loop();

  const std::function<void()> refresh_;
  const std::chrono::milliseconds period_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kelvra::collector
