#include "observe/event_writer.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

namespace kelvra::collector {

namespace {

// How long one wait for the descriptor lasts before the writer looks again
// whether it is told to stop.
constexpr int pollMillis = 100;
// How long lines gather before the writer takes them.
constexpr std::chrono::milliseconds gatherTime{10};
// The most bytes handed to one write(2).
constexpr std::size_t maxChunkBytes = 64 * 1024;

}  // namespace

EventWriter::EventWriter(int fd, std::size_t maxQueuedBytes)
    : fd_(fd), maxQueuedBytes_(maxQueuedBytes), writer_([this] { writerLoop(); }) {}

EventWriter::~EventWriter() { stop(); }

void EventWriter::write(std::string line) {
  line += '\n';
  {
    std::lock_guard lock(mutex_);
    if (!stopping_ && queuedBytes_ + line.size() <= maxQueuedBytes_) {
      // The writer is woken by the first line after it emptied the queue,
      // and again when half the queue is used; in between it gathers.
      bool wake = queue_.empty() || (2 * queuedBytes_ < maxQueuedBytes_ &&
                                     2 * (queuedBytes_ + line.size()) >= maxQueuedBytes_);
      queuedBytes_ += line.size();
      queue_.push_back(std::move(line));
      if (wake) wake_.notify_one();
      return;
    }
    if (!stopping_) ++unreported_;
  }
  dropped_.fetch_add(1, std::memory_order_relaxed);
}

void EventWriter::stop(std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    giveUpAt_ = std::chrono::steady_clock::now() + grace;
    wake_.notify_one();
  }
  writer_.join();
}

void EventWriter::writerLoop() {
  for (;;) {
    std::deque<std::string> batch;
    std::uint64_t lost = 0;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty() || unreported_ > 0; });
      // Under load, lines gather for a moment before they are written: a
      // wake-up and a write per line would cost more than the request. A
      // line after a quiet spell goes out at once.
      wake_.wait_until(lock, lastTaken_ + gatherTime,
                       [this] { return stopping_ || 2 * queuedBytes_ >= maxQueuedBytes_; });
      lastTaken_ = std::chrono::steady_clock::now();
      if (queue_.empty() && unreported_ == 0) return;  // stopping, and all written
      batch.swap(queue_);
      queuedBytes_ = 0;
      // Written up to here: the loss is told after the last line before it.
      if (batch.empty()) std::swap(lost, unreported_);
    }
    if (lost > 0) {
      batch.push_back("kelvra-collector: " + std::to_string(lost) +
                      " log lines dropped: the log was not taken fast enough\n");
    }
    // Many lines to one write(2): under load a line per call would cost
    // the log thread more system calls than the server makes per request.
    std::string chunk;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      chunk += batch[i];
      if (i + 1 < batch.size() && chunk.size() + batch[i + 1].size() <= maxChunkBytes) continue;
      std::size_t done = writeAll(chunk);
      if (done < chunk.size()) {
        // Lines not written to their end are lost.
        auto unfinished =
            std::count(chunk.begin() + static_cast<std::ptrdiff_t>(done), chunk.end(), '\n');
        dropped_.fetch_add(static_cast<std::uint64_t>(unfinished), std::memory_order_relaxed);
      }
      chunk.clear();
    }
  }
}

std::size_t EventWriter::writeAll(const std::string& text) {
  std::size_t done = 0;
  if (gaveUp_) return done;
  while (done < text.size()) {
    // Wait for room without blocking in write(2), so that a stop is noticed
    // even while nobody reads the log.
    pollfd pfd{fd_, POLLOUT, 0};
    int ready = ::poll(&pfd, 1, pollMillis);
    if (ready < 0 && errno != EINTR) return done;
    if (ready <= 0) {
      std::lock_guard lock(mutex_);
      if (stopping_ && std::chrono::steady_clock::now() >= giveUpAt_) {
        gaveUp_ = true;  // the rest is dropped at once
        return done;
      }
      continue;
    }
    // At most PIPE_BUF at a time: a blocking pipe that poll(2) calls
    // writable has room for that much, while a larger write(2) would wait
    // for a reader that may never come.
    ssize_t n = ::write(fd_, text.data() + done, std::min<std::size_t>(text.size() - done, PIPE_BUF));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return done;  // nowhere to log: the server goes on regardless
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace kelvra::collector
