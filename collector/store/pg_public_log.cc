#include "store/pg_public_log.h"

#include <libpq-fe.h>

#include <algorithm>
#include <limits>

#include "store/pg_connector.h"
#include "store/pg_session.h"
#include "store/pg_sql.h"

namespace kelvra::collector {

namespace {

// The sequencer: one session at a time, across every collector on the
// database, holds this lock for the short transaction that places rows; the
// others find it taken and leave the work to it. Its key is this schema's
// table (an advisory lock is the database's), so that the collectors of two
// schemas never wait for each other; 0x6b6c6f67 is "klog".
constexpr const char* sequencerLockSql =
    "SELECT pg_try_advisory_xact_lock(1802268519, 'submissions'::regclass::oid::integer)";
// Places the next rows that have none (committed ones: the statement's
// snapshot is taken after the lock, so it also sees every place that the
// previous holder committed), in order of id, after the last place.
constexpr const char* placeSql =
    "UPDATE submissions AS s SET log_position = placed.position"
    " FROM (SELECT u.id, (SELECT coalesce(max(log_position), 0) FROM submissions)"
    "        + row_number() OVER (ORDER BY u.id) AS position"
    "       FROM (SELECT id FROM submissions WHERE log_position IS NULL"
    "             ORDER BY id LIMIT $1) AS u) AS placed"
    " WHERE s.id = placed.id";
// Rows placed per transaction: a checksum sent again waits for the
// transaction that updates its row, so each stays short.
constexpr std::int64_t placeStep = 5000;
// Written to the WAL whatever the round placed, as a group is (see
// pg_batch.cc), so that the sequencer's COMMIT is a real commit, which waits
// for a synchronous standby: then the last place this transaction sees,
// its own or one another session committed (perhaps with its wait for the
// standby cancelled), is on the standby too, as is every row so placed.
// The message is written once (a materialised CTE), and the last place is
// read through the index of places.
constexpr const char* lastPlaceSql =
    "WITH written AS MATERIALIZED"
    " (SELECT pg_logical_emit_message(true, 'kelvra-collector', '') AS at)"
    " SELECT (SELECT coalesce(max(log_position), 0) FROM submissions)"
    " FROM written WHERE written.at IS NOT NULL";
// Rows only up to the last place a commit without a warning confirmed ($3;
// a store opened for reading, which sequences nothing, reads every place).
constexpr const char* logRowsSql =
    "SELECT log_position, sha256, received_at_ms, late FROM submissions"
    " WHERE log_position > $1 AND log_position <= $3 ORDER BY log_position LIMIT $2";
// The largest tree size signed: raised, never lowered, by every collector.
constexpr const char* raiseSignedSizeSql =
    "INSERT INTO log_notes (name, note) SELECT $1::text, $2::text"
    " WHERE pg_logical_emit_message(true, 'kelvra-collector', '') IS NOT NULL"
    " ON CONFLICT (name) DO UPDATE SET note = excluded.note"
    " WHERE CASE WHEN log_notes.note ~ '^[0-9]{1,19}$'"
    "  THEN log_notes.note::numeric < excluded.note::numeric ELSE false END";
constexpr const char* readNoteSql = "SELECT note FROM log_notes WHERE name = $1";
// Written to the WAL whatever the note, as a group is (see pg_batch.cc): a
// note found stored already is given only once this COMMIT has waited for
// a synchronous standby.
constexpr const char* keepNoteSql =
    "INSERT INTO log_notes (name, note) SELECT $1::text, $2::text"
    " WHERE pg_logical_emit_message(true, 'kelvra-collector', '') IS NOT NULL"
    " ON CONFLICT (name) DO NOTHING";
constexpr const char* settledSql =
    "SELECT NOT EXISTS (SELECT 1 FROM submissions WHERE log_position IS NULL)";
constexpr const char* readDeadlineSql =
    "SELECT deadline_ms, key_name, key_id, closed_at_ms FROM log_deadline";
// The closing's transaction: the deadline's lock exclusively (every group
// under way ends first, and a group begun after this transaction sees the
// record closed), waited for no longer than a group waits for a row lock.
constexpr const char* closeBeginSql = "BEGIN ISOLATION LEVEL READ COMMITTED";
constexpr const char* closeLockSql = "SELECT pg_advisory_xact_lock(" KELVRA_DEADLINE_LOCK_KEY ")";
// Whether the deadline may close now, by the database's clock, the clock
// that judges lateness: past $1 (the deadline's second, the commit budget
// and the longest transaction), and the oldest arrival still pending at the
// caller ($3 microseconds old; NULL: none) late by the rule ($2, the first
// late instant), so that it is not refused. Gives the clock too.
constexpr const char* closeDueSql =
    "SELECT $4::boolean OR (clock_timestamp() >= to_timestamp($1::bigint / 1000.0)"
    " AND ($3::bigint IS NULL"
    "  OR clock_timestamp() - $3::bigint * interval '1 microsecond'"
    "   >= to_timestamp($2::bigint / 1000.0))),"
    " floor(extract(epoch FROM clock_timestamp()) * 1000)::bigint";
constexpr const char* closeSql =
    "INSERT INTO log_deadline (id, deadline_ms, key_name, key_id, closed_at_ms)"
    " VALUES (1, $1::bigint, $2::text, $3::text, $4::bigint)"
    " ON CONFLICT (id) DO UPDATE SET key_name = excluded.key_name,"
    " key_id = excluded.key_id, closed_at_ms = excluded.closed_at_ms"
    " WHERE log_deadline.closed_at_ms IS NULL"
    " AND log_deadline.deadline_ms = excluded.deadline_ms";

bool readDeadlineOn(PGconn* conn, std::optional<DeadlineRecord>& record, std::string& error) {
  record.reset();
  PgResult r = pg::execParams(conn, readDeadlineSql, {}, error);
  if (!r) return false;
  if (PQntuples(r.get()) == 0) return true;
  DeadlineRecord d;
  if (!pg::parseInt64(PQgetvalue(r.get(), 0, 0), d.deadlineMs)) {
    error = "PostgreSQL: unexpected row in log_deadline";
    return false;
  }
  d.keyName = PQgetvalue(r.get(), 0, 1);
  d.keyId = PQgetvalue(r.get(), 0, 2);
  std::int64_t closedAt = 0;
  if (!PQgetisnull(r.get(), 0, 3) && pg::parseInt64(PQgetvalue(r.get(), 0, 3), closedAt)) {
    d.closedAtMs = closedAt;
  }
  record = std::move(d);
  return true;
}

bool readNoteOn(PGconn* conn, const std::string& name, std::optional<std::string>& note,
                std::string& error) {
  note.reset();
  PgResult r = pg::execParams(conn, readNoteSql, {name.c_str()}, error);
  if (!r) return false;
  if (PQntuples(r.get()) > 0 && !PQgetisnull(r.get(), 0, 0)) note = PQgetvalue(r.get(), 0, 0);
  return true;
}

}  // namespace

/// Places every committed row that has none yet, in order of id, after the
/// last place: in steps of placeStep rows, each a transaction of its own
/// that holds the sequencer's lock. Another collector's session holding it
/// is placing them: this one leaves the work to it. A place is given once,
/// by UPDATE of a row that has none, and never changed.
bool PgPublicLog::sequence(std::string& error) {
  std::lock_guard lock(mutex_);
  for (;;) {
    std::int64_t placed = 0;
    std::int64_t seen = 0;
    bool elsewhere = false;
    bool done = onSession(error, [&](PGconn* conn, std::string& why) {
      placed = 0;
      if (!pg::exec(conn, "BEGIN ISOLATION LEVEL READ COMMITTED", why)) return false;
      PgResult locked(PQexec(conn, sequencerLockSql));
      if (!pg::hasStatus(locked, PGRES_TUPLES_OK) || PQntuples(locked.get()) != 1) {
        why = pg::errorText(locked.get(), conn);
        return false;
      }
      elsewhere = std::string_view(PQgetvalue(locked.get(), 0, 0)) != "t";
      if (!elsewhere) {
        std::string step = std::to_string(placeStep);
        PgResult updated = pg::execParams(conn, placeSql, {step.c_str()}, why);
        if (!updated) return false;
        if (!pg::parseInt64(PQcmdTuples(updated.get()), placed)) {
          why = "PostgreSQL: the sequencer's UPDATE gave no row count";
          return false;
        }
      }
      // Another session placing rows leaves this one to confirm what is
      // placed so far: the same transaction, less the UPDATE.
      PgResult last = pg::execParams(conn, lastPlaceSql, {}, why);
      if (!last) return false;
      if (PQntuples(last.get()) != 1 || !pg::parseInt64(PQgetvalue(last.get(), 0, 0), seen)) {
        why = "PostgreSQL: the sequencer read no last place";
        return false;
      }
      // The places become visible to every session together, at this
      // commit, which comes after every commit of the rows they place: with
      // a synchronous standby, a commit that returns without a warning has
      // those rows' commits on the standby too. One whose wait for the
      // standby was cancelled (by its budget here, or by anyone) has its
      // places here only: they are not read until a later commit confirms
      // them, and a failover meanwhile may place those rows otherwise.
      return pg::commitWithin(conn, warning_, commitBudget(), why);
    });
    if (!done) return false;
    confirmed_ = std::max(confirmed_, seen);
    if (elsewhere || placed < placeStep) return true;
  }
}

/// At most `limit` placed rows after place `after`, in order, in one
/// statement: one snapshot, which holds every place up to the last one it
/// sees (the sequencer's transactions commit one after the other, each after
/// every place it follows), so nothing is passed over.
bool PgPublicLog::forEachRow(std::int64_t after, std::size_t limit,
                             const std::function<void(const LogRow&)>& visit,
                             std::string& error) {
  if (limit == 0) return true;
  std::lock_guard lock(mutex_);
  std::string afterText = std::to_string(after);
  std::string limitText = std::to_string(
      std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max()));
  std::string throughText = std::to_string(
      connector_.writer() ? confirmed_ : std::numeric_limits<std::int64_t>::max());
  PgResult rows;
  bool done = onSession(error, [&](PGconn* conn, std::string& why) {
    rows = pg::execParams(conn, logRowsSql,
                          {afterText.c_str(), limitText.c_str(), throughText.c_str()}, why);
    if (rows && PQnfields(rows.get()) != 4) {
      why = "PostgreSQL: unexpected columns in the log's rows";
      return false;
    }
    return rows != nullptr;
  });
  if (!done) return false;
  for (int i = 0; i < PQntuples(rows.get()); ++i) {
    LogRow row;
    bool valid = true;
    for (int col = 0; col < 4; ++col) valid = valid && !PQgetisnull(rows.get(), i, col);
    if (!valid || !pg::parseInt64(PQgetvalue(rows.get(), i, 0), row.position) ||
        !pg::parseInt64(PQgetvalue(rows.get(), i, 2), row.receivedAtMs)) {
      error = "PostgreSQL: unexpected row in submissions";
      return false;
    }
    row.sha256 = PQgetvalue(rows.get(), i, 1);
    row.late = std::string_view(PQgetvalue(rows.get(), i, 3)) == "t";
    visit(row);
  }
  return true;
}

/// Every committed row has its place: once the deadline is closed, no row
/// that arrived in time is still to come, and the tree read after this
/// holds every one.
bool PgPublicLog::settled(std::string& error) {
  std::lock_guard lock(mutex_);
  bool settled = false;
  bool done = onSession(error, [&](PGconn* conn, std::string& why) {
    PgResult r = pg::execParams(conn, settledSql, {}, why);
    if (!r) return false;
    settled = PQntuples(r.get()) == 1 && std::string_view(PQgetvalue(r.get(), 0, 0)) == "t";
    return true;
  });
  return done && settled;
}

bool PgPublicLog::readDeadline(std::optional<DeadlineRecord>& record, std::string& error) {
  std::lock_guard lock(mutex_);
  return onSession(error, [&](PGconn* conn, std::string& why) {
    return readDeadlineOn(conn, record, why);
  });
}

/// Under the deadline's lock held exclusively: reads the record (closed
/// already: given as it is); asks the database's clock whether the
/// deadline may close; if so, closes it for this deadline and key at that
/// clock's instant, unless it was recorded for another deadline. Committed
/// durably (a synchronous standby's wait that was cancelled, or that
/// outlasts the commit budget, fails it: the next round finds it closed or
/// closes it) before it is given.
bool PgPublicLog::closeDeadline(const DeadlineClosing& closing,
                                std::optional<DeadlineRecord>& record, std::string& error) {
  std::lock_guard lock(mutex_);
  const std::string notBefore = std::to_string(closing.notBeforeMs);
  const std::string firstLate = std::to_string(closing.firstLateMs);
  const std::string age = closing.pendingAge ? std::to_string(closing.pendingAge->count()) : "";
  const std::string lockLimit =
      "SET LOCAL lock_timeout = " + std::to_string(std::max<std::int64_t>(
                                        options_.lockTimeout.count(), 1));
  const std::string deadline = std::to_string(closing.deadlineMs);
  return onSession(error, [&](PGconn* conn, std::string& why) {
    if (!pg::exec(conn, closeBeginSql, why) || !pg::exec(conn, lockLimit.c_str(), why) ||
        !pg::exec(conn, closeLockSql, why) || !readDeadlineOn(conn, record, why)) {
      return false;
    }
    if (record && record->closed()) return pg::exec(conn, "ROLLBACK", why);
    const char* params[] = {notBefore.c_str(), firstLate.c_str(),
                            closing.pendingAge ? age.c_str() : nullptr,
                            closing.adopt ? "t" : "f"};
    PgResult due(PQexecParams(conn, closeDueSql, 4, nullptr, params, nullptr, nullptr, 0));
    if (!pg::hasStatus(due, PGRES_TUPLES_OK) || PQntuples(due.get()) != 1) {
      why = pg::errorText(due.get(), conn);
      return false;
    }
    if (std::string_view(PQgetvalue(due.get(), 0, 0)) != "t") return pg::exec(conn, "ROLLBACK", why);
    const std::string closedAt = PQgetvalue(due.get(), 0, 1);
    return pg::execParams(conn, closeSql,
                          {deadline.c_str(), closing.keyName.c_str(), closing.keyId.c_str(),
                           closedAt.c_str()},
                          why) &&
           readDeadlineOn(conn, record, why) &&
           pg::commitWithin(conn, warning_, commitBudget(), why);
  });
}

bool PgPublicLog::readNote(std::string_view name, std::optional<std::string>& note,
                           std::string& error) {
  note.reset();
  std::lock_guard lock(mutex_);
  std::string key(name);
  return onSession(error, [&](PGconn* conn, std::string& why) {
    return readNoteOn(conn, key, note, why);
  });
}

/// INSERT ... ON CONFLICT DO NOTHING, then the note stored under `name` read
/// back in the same transaction (a statement of its own, so that it sees
/// another collector's note that the insert waited for), committed durably
/// before it is given.
bool PgPublicLog::keepNote(std::string_view name, std::string& note, std::string& error) {
  std::lock_guard lock(mutex_);
  std::string key(name);
  std::optional<std::string> stored;
  bool done = onSession(error, [&](PGconn* conn, std::string& why) {
    if (!pg::exec(conn, "BEGIN ISOLATION LEVEL READ COMMITTED", why) ||
        !pg::execParams(conn, keepNoteSql, {key.c_str(), note.c_str()}, why) ||
        !readNoteOn(conn, key, stored, why)) {
      return false;
    }
    if (!stored) {
      why = "PostgreSQL: the log's note " + key + " could not be read back";
      return false;
    }
    return pg::commitWithin(conn, warning_, commitBudget(), why);
  });
  if (!done) return false;
  note = std::move(*stored);
  return true;
}

/// The upsert raises the stored size only when it is smaller (a value that
/// is not a size is never replaced: reading it back then fails), and the
/// size read back in the same transaction is given once this commit has
/// waited for a synchronous standby without a warning.
bool PgPublicLog::raiseSignedSize(std::uint64_t size, std::uint64_t& largest,
                                  std::string& error) {
  std::lock_guard lock(mutex_);
  const std::string key(signedSizeNoteName);
  const std::string text = std::to_string(size);
  std::optional<std::string> stored;
  bool done = onSession(error, [&](PGconn* conn, std::string& why) {
    if (!pg::exec(conn, "BEGIN ISOLATION LEVEL READ COMMITTED", why) ||
        !pg::execParams(conn, raiseSignedSizeSql, {key.c_str(), text.c_str()}, why) ||
        !readNoteOn(conn, key, stored, why)) {
      return false;
    }
    if (!stored || !parseSignedSize(*stored, largest)) {
      why = "PostgreSQL: the log's note " + key + " is not a size";
      return false;
    }
    return pg::commitWithin(conn, warning_, commitBudget(), why);
  });
  if (!done) largest = 0;
  return done;
}

std::chrono::milliseconds PgPublicLog::commitBudget() const {
  // The writer's limit of a statement, COMMIT included; none set: the
  // default one.
  return options_.statementTimeout.count() > 0 ? options_.statementTimeout
                                               : PgOptions{}.statementTimeout;
}

/// Runs `work(conn, error)` on the log's session, opening one if needed;
/// the caller holds mutex_. Any failure drops the session (the server rolls
/// back what it left open). A session that had been idle and turns out lost
/// is replaced once at once: every work here may run again.
template <typename Work>
bool PgPublicLog::onSession(std::string& error, Work&& work) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool reused = conn_ != nullptr;
    if (!openSession(error)) return false;
    warning_.clear();
    if (work(conn_.get(), error)) return true;
    bool lost = PQstatus(conn_.get()) != CONNECTION_OK;
    conn_.reset();
    if (!lost || !reused || attempt > 0) return false;
    error.clear();
  }
  return false;
}

bool PgPublicLog::openSession(std::string& error) {
  if (conn_ && PQstatus(conn_.get()) == CONNECTION_OK &&
      PQtransactionStatus(conn_.get()) == PQTRANS_IDLE)
    return true;
  conn_.reset();
  // A short bound, as the health check's: the log's thread tries again
  // within a second anyway, and its last round at a stop must not wait long
  // for a host that does not answer.
  PgConn conn = connector_.connect(std::chrono::seconds(2), error);
  if (!conn || !setUpPgSession(conn.get(), connector_.writer(), &options_, error)) return false;
  PQsetNoticeReceiver(conn.get(), pg::keepWarning, &warning_);
  conn_ = std::move(conn);
  return true;
}

}  // namespace kelvra::collector
