#include "store/pg_health.h"

#include <string>
#include <string_view>
#include <system_error>

#include "store/pg_connector.h"
#include "store/pg_sql.h"

namespace kelvra::collector {

namespace {

// A check's answer stands this long, so that a flood of health checks costs
// the database one query a second.
constexpr auto cacheTime = std::chrono::seconds(1);
// A check asked for this long ago and still not done (a database that
// stopped answering) makes the store unhealthy whatever the last answer was.
constexpr auto checkLimit = std::chrono::seconds(5);
// A check's connect, every host together.
constexpr auto connectTime = std::chrono::seconds(2);
// The check's own statement limit.
constexpr const char* statementLimitSql = "SET statement_timeout = 2000";

// What a commit needs: a primary (not in recovery) whose sessions may write
// (an organiser may set default_transaction_read_only to fence it).
constexpr const char* canWriteSql =
    "SELECT NOT pg_is_in_recovery() AND current_setting('transaction_read_only') = 'off'";

}  // namespace

PgHealth::~PgHealth() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake_.notify_one();
  }
  if (checker_.joinable()) checker_.join();
}

bool PgHealth::healthy() {
  std::lock_guard lock(mutex_);
  if (!checker_.joinable()) {
    try {
      checker_ = std::thread([this] { checkLoop(); });
    } catch (const std::system_error&) {
      return false;  // no thread, no check: say so rather than guess
    }
  }
  auto now = std::chrono::steady_clock::now();
  if (!checkWanted_ && now - checkedAt_ >= cacheTime) {
    checkWanted_ = true;
    askedAt_ = now;
    wake_.notify_one();
  }
  // A check that hangs says as much as a failed one.
  if (checkWanted_ && now - askedAt_ >= checkLimit) return false;
  return healthyCached_;
}

void PgHealth::checkLoop() {
  PgConn conn;  // the checker's own connection, kept between checks
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || checkWanted_; });
    if (stopping_) return;
    lock.unlock();
    bool answers = check(conn);
    lock.lock();
    healthyCached_ = answers;
    checkedAt_ = std::chrono::steady_clock::now();
    checkWanted_ = false;
  }
}

bool PgHealth::check(PgConn& conn) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool reused = conn != nullptr;
    if (!conn) {
      std::string error;
      // As the writer connects: to a host of the list that takes writes.
      conn = connector_.connect(connectTime, error);
      if (!conn) return false;
      if (!pg::exec(conn.get(), statementLimitSql, error)) {
        conn.reset();
        return false;
      }
    }
    PgResult r(PQexec(conn.get(), connector_.writer() ? canWriteSql : "SELECT true"));
    if (pg::hasStatus(r, PGRES_TUPLES_OK) && PQntuples(r.get()) == 1 &&
        std::string_view(PQgetvalue(r.get(), 0, 0)) == "t")
      return true;
    conn.reset();
    // It answers but cannot write (a standby now, or fenced): the next
    // check connects anew, which finds the primary of a list of hosts.
    if (pg::hasStatus(r, PGRES_TUPLES_OK)) return false;
    if (!reused) return false;  // a fresh connection failed: no second try
  }
  return false;
}

}  // namespace kelvra::collector
