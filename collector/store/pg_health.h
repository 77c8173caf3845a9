// The PostgreSQL store's answer to "healthy?": from the last check, which a
// thread of its own makes on a connection of its own, so that the caller
// (the server's event loop) never waits for the network.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "store/pg_handles.h"

namespace kelvra::collector {

class PgConnector;

class PgHealth {
 public:
  /// Checks through `connector`, which must outlive this.
  explicit PgHealth(const PgConnector& connector) : connector_(connector) {}
  ~PgHealth();
  PgHealth(const PgHealth&) = delete;
  PgHealth& operator=(const PgHealth&) = delete;

  /// Answers at once from the last check. A check older than a second wakes
  /// the checker thread (started on the first call), so the answer follows
  /// the database within about a second (plus the check's own time while it
  /// is unreachable); a check asked for long ago and still not done counts
  /// as failed.
  bool healthy();

 private:
  void checkLoop();
  /// One check on `conn`, which it opens, keeps or drops as needed.
  bool check(PgConn& conn);

  const PgConnector& connector_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool checkWanted_ = false;
  bool stopping_ = false;
  bool healthyCached_ = true;  // the store has just reached the database when asked first
  std::chrono::steady_clock::time_point checkedAt_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point askedAt_;
  std::thread checker_;  // last: stopped and joined before the members above go
};

}  // namespace kelvra::collector
