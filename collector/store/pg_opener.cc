/*
 * Retries a failed open on a background thread, a second after each failure, until a try succeeds
 * or the destructor stops it; the mutex guards the last error and the stop flag.
 */
#include "store/pg_opener.h"

#include <chrono>
#include <system_error>

namespace kelvra::collector {

namespace {

constexpr auto retryInterval = std::chrono::seconds(1);

}  // namespace

PgOpener::~PgOpener() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake_.notify_one();
  }
  // A try under way is not interrupted: the join waits until open_ returns.
  if (thread_.joinable()) thread_.join();
}

bool PgOpener::start(const std::string& firstError) {
  event("cannot reach the database yet, trying again every second: " + firstError);
  std::lock_guard lock(mutex_);
  error_ = firstError;
  try {
    thread_ = std::thread([this] { keepOpening(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

std::string PgOpener::error() {
  std::lock_guard lock(mutex_);
  return error_;
}

void PgOpener::keepOpening() {
  std::unique_lock lock(mutex_);
  // Counts from 2 because the failure given to start() was the first try.
  for (int attempt = 2;; ++attempt) {
    if (wake_.wait_for(lock, retryInterval, [this] { return stopping_; })) return;
    // Unlocked during the try, so that error() does not wait for open_.
    lock.unlock();
    std::string error;
    bool done = open_(error);
    lock.lock();
    if (done) {
      error_.clear();
      return;
    }
    error_ = error;
    event("cannot reach the database yet (try " + std::to_string(attempt) + "): " + error);
  }
}

}  // namespace kelvra::collector
