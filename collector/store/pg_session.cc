#include "store/pg_session.h"

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <system_error>
#include <thread>

#include "store/pg_connector.h"
#include "store/pg_schema.h"
#include "store/pg_sql.h"

namespace kelvra::collector {

namespace {

/// The oldest server the statements run on (plan_cache_mode came with 12).
constexpr int minServerVersion = 120000;

// How long the writer keeps trying to reach a read-write host before a
// group fails, every try and host together, and how often it tries.
constexpr auto writerReconnectTime = std::chrono::milliseconds(1500);
constexpr auto reconnectStep = std::chrono::milliseconds(100);

// A difference between this machine's clock and the database's above this
// is logged as a warning.
constexpr std::int64_t maxClockDifferenceMs = 1000;

/// The writer session's limits: see PgOptions.
std::string limitsSql(const PgOptions& options) {
  // Appended to a string of its own rather than "'" + text: GCC 12 takes
  // the insertion in front for an overlapping copy (-Wrestrict).
  auto ms = [](std::chrono::milliseconds d) {
    std::string quoted(1, '\'');
    quoted += std::to_string(d.count());
    quoted += '\'';
    return quoted;
  };
  return "SELECT set_config('lock_timeout', " + ms(options.lockTimeout) +
         ", false), set_config('statement_timeout', " + ms(options.statementTimeout) +
         ", false), set_config('idle_in_transaction_session_timeout', " +
         ms(options.idleInTransactionTimeout) + ", false)";
}

}  // namespace

bool setUpPgSession(PGconn* conn, bool writer, const PgOptions* limits, std::string& error) {
  if (int version = PQserverVersion(conn); version < minServerVersion) {
    error = "PostgreSQL: the server is version " + std::to_string(version / 10000) +
            "; the collector needs " + std::to_string(minServerVersion / 10000) + " or later";
    return false;
  }
  const char* setup =
      writer ? "SELECT set_config('synchronous_commit', 'on', false)"
               " WHERE current_setting('synchronous_commit') <> 'remote_apply'"
             : "SET default_transaction_read_only = on";
  // Plans for the statements' actual arrays: a generic plan made while the
  // table was small keeps scanning all of it as it grows (until the next
  // ANALYZE), which made the read-back of a group the slowest step.
  return pg::exec(conn, setup, error) &&
         pg::exec(conn, "SET plan_cache_mode = force_custom_plan", error) &&
         (!limits || pg::exec(conn, limitsSql(*limits).c_str(), error));
}

PgSession::PgSession(const PgConnector& connector, const PgOptions& options,
                     std::vector<Statement> statements)
    : connector_(connector), options_(options), statements_(std::move(statements)) {}

bool PgSession::open(std::string& error, bool& unreachable) {
  bool done = connect(std::chrono::steady_clock::now() + connectTime, error);
  if (done) {
    done = connector_.writer() ? pg::migrateSchema(conn(), error)
                               : pg::checkSchema(conn(), error);
    if (!done) {
      abandonTransaction();
    } else {
      // The statements can be prepared now that their tables exist, on a
      // connection of their own like every later one.
      schemaReady_ = true;
      conn_.reset();
      done = connect(std::chrono::steady_clock::now() + connectTime, error);
    }
  }
  unreachable = !done && (!conn_ || PQstatus(conn_.get()) != CONNECTION_OK);
  return done;
}

bool PgSession::ensureConnected(std::string& error) {
  if (conn_ && PQstatus(conn_.get()) == CONNECTION_OK &&
      PQtransactionStatus(conn_.get()) == PQTRANS_IDLE)
    return true;
  conn_.reset();
  const bool writer = connector_.writer();
  auto until = std::chrono::steady_clock::now() + (writer ? writerReconnectTime : connectTime);
  while (!connect(until, error)) {
    if (!writer || std::chrono::steady_clock::now() + reconnectStep >= until) return false;
    std::this_thread::sleep_for(reconnectStep);
  }
  return true;
}

bool PgSession::connect(std::chrono::steady_clock::time_point deadline, std::string& error) {
  const bool writer = connector_.writer();
  PgConn conn = connector_.connect(deadline, error);
  if (!conn || !setUpPgSession(conn.get(), writer, writer ? &options_ : nullptr, error))
    return false;
  conn_ = std::move(conn);
  if (writer) PQsetNoticeReceiver(conn_.get(), pg::keepWarning, &warning_);
  {
    std::lock_guard lock(cancelMutex_);
    PGcancel* cancel = PQgetCancel(conn_.get());
    cancel_ = cancel ? std::shared_ptr<PGcancel>(cancel, PgCancelDeleter()) : nullptr;
  }
  // Statements are prepared once the schema exists (not on a first start's
  // first connection): the server checks their tables when preparing.
  if (!schemaReady_) return true;
  reportConnection();
  for (const auto& [name, sql] : statements_) {
    PgResult r(PQprepare(conn_.get(), name.c_str(), sql.c_str(), 0, nullptr));
    if (!pg::hasStatus(r, PGRES_COMMAND_OK)) {
      error = pg::errorText(r.get(), conn_.get());
      conn_.reset();
      return false;
    }
  }
  return true;
}

bool PgSession::dropIfLost() {
  if (conn_ && PQstatus(conn_.get()) == CONNECTION_OK) return false;
  conn_.reset();
  return true;
}

void PgSession::abandonTransaction() {
  if (dropIfLost()) return;
  if (PQtransactionStatus(conn_.get()) == PQTRANS_IDLE) return;
  PgResult r(PQexec(conn_.get(), "ROLLBACK"));
  if (!pg::hasStatus(r, PGRES_COMMAND_OK)) conn_.reset();
}

/// Says which host this connection reached and how far this machine's clock
/// is from the database's: arrival times and lateness follow the database,
/// so a large difference is only worth a warning, but it shows a machine
/// whose clock is not kept.
void PgSession::reportConnection() {
  if (!options_.events) return;
  auto before = std::chrono::system_clock::now();
  PgResult r(PQexec(conn_.get(),
                    "SELECT floor(extract(epoch FROM clock_timestamp()) * 1000)::bigint"));
  auto after = std::chrono::system_clock::now();
  std::int64_t databaseMs = 0;
  if (!pg::hasStatus(r, PGRES_TUPLES_OK) || PQntuples(r.get()) != 1 ||
      !pg::parseInt64(PQgetvalue(r.get(), 0, 0), databaseMs))
    return;
  auto middle = before + (after - before) / 2;
  std::int64_t ownMs =
      std::chrono::floor<std::chrono::milliseconds>(middle.time_since_epoch()).count();
  std::int64_t ahead = ownMs - databaseMs;
  std::int64_t size = ahead < 0 ? -ahead : ahead;
  char seconds[48];
  std::snprintf(seconds, sizeof seconds, "%.3f s %s", static_cast<double>(size) / 1000.0,
                ahead < 0 ? "behind" : "ahead of");
  std::string line = "PostgreSQL: connected to " + connector_.describe(conn_.get()) +
                     "; this machine's clock is " + seconds + " the database's";
  if (size > maxClockDifferenceMs)
    line = "warning: " + line + " (arrival times and lateness follow the database's clock)";
  options_.events(line);
}

void PgSession::setCommitting(bool on) {
  std::lock_guard lock(cancelMutex_);
  committing_ = on;
}

// Sending a cancel request opens a connection of its own, which may take as
// long as the network does, so a detached thread sends it, owning its copy
// of the cancel key: the store may be gone when it finishes.
void PgSession::interrupt() {
  std::shared_ptr<PGcancel> cancel;
  {
    std::lock_guard lock(cancelMutex_);
    if (!committing_) return;
    cancel = cancel_;
  }
  if (!cancel) return;
  try {
    std::thread([cancel] {
      char error[256];
      PQcancel(cancel.get(), error, sizeof error);
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the commit ends by its own time limits instead.
  }
}

}  // namespace kelvra::collector
