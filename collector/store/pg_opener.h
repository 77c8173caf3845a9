// For a server that starts before its database: tries to open the store
// again every second on a thread of its own, logging each try, until it
// succeeds; meanwhile it keeps the last reason, for the store's errors.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "store/store.h"

namespace kelvra::collector {

class PgOpener {
 public:
  /// `open(error)` makes one try and says whether the store is open now.
  PgOpener(std::function<bool(std::string& error)> open, StoreEvents events)
      : open_(std::move(open)), events_(std::move(events)) {}
  ~PgOpener();
  PgOpener(const PgOpener&) = delete;
  PgOpener& operator=(const PgOpener&) = delete;

  /// Starts trying after a first try failed with `firstError`; false when
  /// no thread can be started.
  bool start(const std::string& firstError);

  /// Why the store is not open yet (the last try's error).
  std::string error();

 private:
  void keepOpening();
  void event(const std::string& line) const {
    if (events_) events_(line);
  }

  std::function<bool(std::string& error)> open_;
  StoreEvents events_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::string error_;
  bool stopping_ = false;
  std::thread thread_;  // last: stopped and joined before the members above go
};

}  // namespace kelvra::collector
