// The server's log: whole lines to a file descriptor, written by a thread of
// its own. The event loop only queues a line; a slow reader of the log (a
// pipe nobody reads, a busy journal) can never stop it. When the queue is
// full, lines are dropped and counted, and once the writing has caught up
// one line says how many were lost.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace kelvra::collector {

class EventWriter {
 public:
  /// Starts the writer thread over `fd`, which must stay open until stop().
  /// At most `maxQueuedBytes` of lines wait to be written (256 KiB: some
  /// 10000 request lines, a few seconds of a busy deadline).
  explicit EventWriter(int fd, std::size_t maxQueuedBytes = 256 * 1024);
  /// stop().
  ~EventWriter();
  EventWriter(const EventWriter&) = delete;
  EventWriter& operator=(const EventWriter&) = delete;

  /// Queues `line` (without its line break); never waits for the descriptor.
  /// Safe from any thread. A full queue drops the line and counts it.
  void write(std::string line);

  /// Writes what is queued, for at most `grace` while the descriptor takes
  /// nothing, then stops the writer thread; later lines are dropped. Safe to
  /// call more than once.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(1000));

  /// Lines dropped since the start (for the metrics).
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  void writerLoop();
  // Writes `text` (whole lines with their breaks) and gives how much of it
  // went out: less when the descriptor took nothing before the stop's grace
  // ran out, or failed.
  std::size_t writeAll(const std::string& text);

  const int fd_;
  const std::size_t maxQueuedBytes_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  std::size_t queuedBytes_ = 0;
  // Dropped and not yet reported in the log.
  std::uint64_t unreported_ = 0;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point giveUpAt_;
  // When the writer last took the queue (writer only).
  std::chrono::steady_clock::time_point lastTaken_;
  // The stop's grace ran out with the descriptor still full (writer only).
  bool gaveUp_ = false;
  std::atomic<std::uint64_t> dropped_{0};
  std::thread writer_;  // last: started once everything above exists
};

}  // namespace kelvra::collector
