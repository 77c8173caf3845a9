#include "store/pg_store.h"

#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/pg_handles.h"
#include "store/receipt.h"
#include "text.h"

namespace kelvra::collector {

namespace {

/// The schema version this program writes; migrations[v] brings a schema at
/// version v to v + 1.
constexpr int currentSchemaVersion = 2;
constexpr const char* migrations[currentSchemaVersion] = {
    // The constraints carry the rules: one row per checksum, unique receipts.
    "CREATE TABLE submissions ("
    " id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
    " sha256 text NOT NULL CONSTRAINT submissions_sha256_key UNIQUE"
    "  CONSTRAINT submissions_sha256_check CHECK (sha256 ~ '^[0-9a-f]{64}$'),"
    " received_at_ms bigint NOT NULL,"
    " receipt text NOT NULL CONSTRAINT submissions_receipt_key UNIQUE,"
    " late boolean NOT NULL,"
    " remote_addr text NOT NULL)",
    // Version 2: the public log's order and its notes (the deadline
    // checkpoint, stored once). Ids come from a sequence in the order
    // transactions draw them, which is not the order in which they commit
    // when several collectors write, so a reader that followed ids would
    // pass over a row committed late with a smaller id. A row's place in
    // the log is therefore given after its commit, by one sequencer at a
    // time (sequenceLog), and kept in the row itself: a column rather than
    // a table of places, because the rows still without a place are then
    // found through a partial index that holds only them, where a table
    // would need an anti-join over every row at each round (no id tells
    // where the placed rows end), and the log reads its entries from the
    // rows with no join. The price is one update of each row, soon after
    // its commit, in a short transaction. The rows stored before this
    // version take their places in order of id.
    "ALTER TABLE submissions ADD COLUMN log_position bigint"
    "  CONSTRAINT submissions_log_position_check CHECK (log_position > 0);"
    " UPDATE submissions SET log_position = placed.n"
    "  FROM (SELECT id, row_number() OVER (ORDER BY id) AS n FROM submissions) AS placed"
    "  WHERE submissions.id = placed.id;"
    " ALTER TABLE submissions"
    "  ADD CONSTRAINT submissions_log_position_key UNIQUE (log_position);"
    " CREATE INDEX submissions_unplaced ON submissions (id) WHERE log_position IS NULL;"
    " CREATE TABLE log_notes (name text PRIMARY KEY, note text NOT NULL)",
};

/// The oldest server the statements run on (plan_cache_mode came with 12).
constexpr int minServerVersion = 120000;

/// Held for the transaction that creates or migrates the schema, so that
/// collectors starting together do it once, one after the other.
constexpr const char* migrationLockSql = "SELECT pg_advisory_xact_lock(7305916142583206249)";
/// A migration's statements run under this limit instead of a commit's: the
/// one of version 2 rewrites every stored row.
constexpr const char* migrationLimitSql = "SET LOCAL statement_timeout = '300s'";

// The public log's sequencer: one session at a time, across every collector
// on the database, holds this lock for the short transaction that places
// rows; the others find it taken and leave the work to it. Its key is this
// schema's table (an advisory lock is the database's), so that the
// collectors of two schemas never wait for each other; 0x6b6c6f67 is "klog".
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
constexpr const char* logRowsSql =
    "SELECT log_position, sha256, received_at_ms, late FROM submissions"
    " WHERE log_position > $1 ORDER BY log_position LIMIT $2";
constexpr const char* readNoteSql = "SELECT note FROM log_notes WHERE name = $1";
constexpr const char* keepNoteSql =
    "INSERT INTO log_notes (name, note) VALUES ($1, $2) ON CONFLICT (name) DO NOTHING";

constexpr const char* rowColumns = "id, sha256, received_at_ms, receipt, late, remote_addr";

// The group goes in as one statement whatever its size: five arrays,
// unnested in order. Rows whose checksum is stored already (by an earlier
// group, or by another collector's transaction, which this one then waits
// for) are skipped; RETURNING names the ones this transaction created.
//
// The arrival time and lateness come from the database's clock, read once
// in the statement that stores the rows, so that every collector on this
// database judges by one clock whatever its own says, and the row that wins
// a checksum is also the earliest arrival by that clock. $4 holds each
// submission's deadline in seconds (NULL: none); like the contestants' rule,
// an arrival is late once its whole second is past the deadline.
constexpr const char* insertSql =
    "WITH clock AS MATERIALIZED (SELECT clock_timestamp() AS at)"
    " INSERT INTO submissions (sha256, received_at_ms, receipt, late, remote_addr)"
    " SELECT s, floor(extract(epoch FROM clock.at) * 1000)::bigint, c,"
    " coalesce(floor(extract(epoch FROM clock.at)) > d, false), a"
    " FROM clock, unnest($1::text[], $2::text[], $3::bigint[], $4::text[])"
    " WITH ORDINALITY AS t(s, c, d, a, n) ORDER BY n"
    " ON CONFLICT (sha256) DO NOTHING RETURNING sha256";

constexpr const char* receiptConstraint = "submissions_receipt_key";

// Tries of one group before giving up: a receipt drawn twice, a deadlock or
// serialisation failure reported by the server. Each is rare; several in a
// row mean something else is wrong.
constexpr int maxCommitTries = 8;

// How long the writer keeps trying to reach a read-write host before a
// group fails, and how often it tries meanwhile.
constexpr auto writerReconnectTime = std::chrono::milliseconds(1500);
constexpr auto reconnectStep = std::chrono::milliseconds(100);

// A server that starts before its database tries to reach it this often.
constexpr auto openRetryInterval = std::chrono::seconds(1);

// A difference between this machine's clock and the database's above this
// is logged as a warning.
constexpr std::int64_t maxClockDifferenceMs = 1000;

// Rows fetched from the export cursor at a time.
constexpr int fetchRows = 1000;

// A health check's answer stands this long, so that a flood of health
// checks costs the database one query a second.
constexpr auto healthCacheTime = std::chrono::seconds(1);
// A check asked for this long ago and still not done (a database that
// stopped answering) makes the store unhealthy whatever the last answer was.
constexpr auto healthCheckLimit = std::chrono::seconds(5);
// The check's own statement limit, in milliseconds.
constexpr const char* healthStatementTimeout = "2000";

// What a commit needs: a primary (not in recovery) whose sessions may write
// (an organiser may set default_transaction_read_only to fence it).
constexpr const char* canWriteSql =
    "SELECT NOT pg_is_in_recovery() AND current_setting('transaction_read_only') = 'off'";

/// Failures of a group that come from some of its rows, not from the
/// database as a whole: a row lock that did not come free in time
/// (55P03 lock_not_available), a value a constraint or a type refuses
/// (classes 23 and 22).
bool isRowFailure(std::string_view state) {
  return state == "55P03" || state.starts_with("23") || state.starts_with("22");
}

void ignoreNotice(void* /*arg*/, const char* /*message*/) {}

std::string firstLine(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  text = trimBlanks(text, " \t\r");
  return std::string(text);
}

/// The server's primary message of a failed result, else libpq's first line
/// (a lost connection has no server message).
std::string errorText(const PGresult* result, PGconn* conn) {
  const char* primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  std::string text = primary ? primary : firstLine(PQerrorMessage(conn));
  if (text.empty()) text = "unknown error";
  return "PostgreSQL: " + text;
}

std::string_view field(const PGresult* result, int fieldCode) {
  const char* value = result ? PQresultErrorField(result, fieldCode) : nullptr;
  return value ? std::string_view(value) : std::string_view();
}

bool hasStatus(const PgResult& result, ExecStatusType status) {
  return result && PQresultStatus(result.get()) == status;
}

/// Runs `sql` (which gives no rows worth reading) on `conn`.
bool exec(PGconn* conn, const char* sql, std::string& error) {
  PgResult r(PQexec(conn, sql));
  if (hasStatus(r, PGRES_COMMAND_OK) || hasStatus(r, PGRES_TUPLES_OK)) return true;
  error = errorText(r.get(), conn);
  return false;
}

/// Runs `sql` with text parameters on `conn`; null with `error` unless it
/// succeeded.
PgResult execParams(PGconn* conn, const char* sql, std::initializer_list<const char*> params,
                    std::string& error) {
  std::vector<const char*> values(params);
  PgResult r(PQexecParams(conn, sql, static_cast<int>(values.size()), nullptr, values.data(),
                          nullptr, nullptr, 0));
  if (hasStatus(r, PGRES_COMMAND_OK) || hasStatus(r, PGRES_TUPLES_OK)) return r;
  error = errorText(r.get(), conn);
  return nullptr;
}

/// COMMIT on `conn`; a COMMIT that answers otherwise (ROLLBACK: the
/// transaction had failed) or with a warning in `warning` (a wait for a
/// synchronous standby cancelled: committed here, perhaps not there) is a
/// failure.
bool commitOn(PGconn* conn, const std::string& warning, std::string& error) {
  PgResult committed(PQexec(conn, "COMMIT"));
  if (!hasStatus(committed, PGRES_COMMAND_OK) ||
      std::string_view(PQcmdStatus(committed.get())) != "COMMIT") {
    error = errorText(committed.get(), conn);
    return false;
  }
  if (!warning.empty()) {
    error = "PostgreSQL: the commit's outcome is unknown: " + warning;
    return false;
  }
  return true;
}

/// The values of a comma-separated conninfo list ("h1,h2,h3"), in order.
std::vector<std::string> splitList(const char* list) {
  std::vector<std::string> items;
  if (!list || !*list) return items;
  std::string_view rest(list);
  for (;;) {
    std::size_t comma = rest.find(',');
    items.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return items;
}

/// Item `i` of a list that has one item per host, or its only item for all.
std::string itemFor(const std::vector<std::string>& items, std::size_t i) {
  if (items.empty()) return "";
  return items.size() == 1 ? items[0] : (i < items.size() ? items[i] : "");
}

/// One connection attempt with exactly these settings; on failure `reason`
/// is libpq's first line, which names the host and port it tried.
PgConn connectOnce(const std::vector<std::pair<std::string, std::string>>& settings,
                   std::string& reason) {
  std::vector<const char*> keys, values;
  for (const auto& [key, value] : settings) {
    keys.push_back(key.c_str());
    values.push_back(value.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PgConn conn(PQconnectdbParams(keys.data(), values.data(), /*expand_dbname=*/0));
  if (!conn) {
    reason = "out of memory";
    return nullptr;
  }
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    reason = firstLine(PQerrorMessage(conn.get()));
    if (reason.empty()) reason = "unknown error";
    return nullptr;
  }
  return conn;
}

/// `uri` read by libpq, or nothing with `error`. libpq's own parse errors may
/// quote the URI, password and all: the error says only that it is malformed.
PgConninfo parseUri(const std::string& uri, std::string& error) {
  char* parseError = nullptr;
  PgConninfo parsed(PQconninfoParse(uri.c_str(), &parseError));
  if (!parsed) {
    PQfreemem(parseError);
    error = "PostgreSQL: the connection URI is malformed";
  }
  return parsed;
}

/// Opens a connection with our defaults placed before the URI's settings,
/// so that the URI overrides any of them: a bounded connect; TCP keepalives
/// and a 20 s bound on unacknowledged data, so that a server gone from the
/// network is noticed on an idle connection and in the middle of a request
/// alike; UTF-8. A writer always wants a read-write session, whatever the
/// URI says: a standby, or a primary demoted since, must never take a commit.
///
/// libpq, given several hosts, gives up at the first one that answers with
/// an error of its own (a database that a standby has not replayed yet, a
/// refused role), so each host is tried here on its own, in the URI's order,
/// and the error names every host's reason.
PgConn connectTo(const std::string& uri, bool writer, const char* connectTimeout,
                 std::string& error) {
  PgConninfo parsed = parseUri(uri, error);
  if (!parsed) return nullptr;
  std::vector<std::pair<std::string, std::string>> settings = {
      {"connect_timeout", connectTimeout}, {"keepalives", "1"}, {"keepalives_idle", "10"},
      {"keepalives_interval", "5"}, {"keepalives_count", "3"}, {"tcp_user_timeout", "20000"},
      {"client_encoding", "UTF8"}, {"fallback_application_name", "kelvra-collector"},
      {"target_session_attrs", writer ? "read-write" : "any"}};
  std::vector<std::string> hosts, hostaddrs, ports;
  for (const PQconninfoOption* o = parsed.get(); o->keyword; ++o) {
    if (!o->val || !*o->val) continue;
    std::string_view key(o->keyword);
    if (key == "host") {
      hosts = splitList(o->val);
    } else if (key == "hostaddr") {
      hostaddrs = splitList(o->val);
    } else if (key == "port") {
      ports = splitList(o->val);
    } else if (key == "target_session_attrs" && writer && std::string_view(o->val) != "primary") {
      continue;  // keeps read-write ("primary" is as strict)
    } else {
      settings.emplace_back(o->keyword, o->val);
    }
  }
  std::size_t count = std::max({hosts.size(), hostaddrs.size(), std::size_t{1}});
  std::string reasons;
  for (std::size_t i = 0; i < count; ++i) {
    auto attempt = settings;
    for (auto [key, list] : {std::pair{"host", &hosts}, std::pair{"hostaddr", &hostaddrs},
                             std::pair{"port", &ports}}) {
      if (std::string item = itemFor(*list, i); !item.empty()) attempt.emplace_back(key, item);
    }
    std::string reason;
    PgConn conn = connectOnce(attempt, reason);
    if (conn) {
      // Server notices (e.g. of a table that exists) are not ours to print.
      PQsetNoticeProcessor(conn.get(), ignoreNotice, nullptr);
      return conn;
    }
    if (!reasons.empty()) reasons += "; ";
    reasons += reason;
  }
  error = "PostgreSQL: " + reasons;
  return nullptr;
}

bool parseInt64(const char* text, std::int64_t& value) {
  std::string_view s(text);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  return ec == std::errc() && end == s.data() + s.size();
}

/// Reads row `i` of a result with the columns of `rowColumns`.
bool readRow(const PGresult* result, int i, Row& row) {
  if (PQnfields(result) != 6) return false;
  for (int col = 0; col < 6; ++col)
    if (PQgetisnull(result, i, col)) return false;
  if (!parseInt64(PQgetvalue(result, i, 0), row.id) ||
      !parseInt64(PQgetvalue(result, i, 2), row.receivedAtMs))
    return false;
  row.sha256 = PQgetvalue(result, i, 1);
  row.receipt = PQgetvalue(result, i, 3);
  row.late = std::string_view(PQgetvalue(result, i, 4)) == "t";
  row.remoteAddr = PQgetvalue(result, i, 5);
  return true;
}

/// Appends `text` to an array literal as a quoted element.
void appendQuoted(std::string& literal, std::string_view text) {
  literal += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') literal += '\\';
    literal += c;
  }
  literal += '"';
}

/// The address as stored: printable ASCII kept, any other byte written as
/// \xNN. A peer's address is ASCII; this keeps a malformed forwarded one
/// from failing the whole group on an encoding the server refuses.
std::string storableAddress(std::string_view address) {
  std::string out;
  out.reserve(address.size());
  for (char c : address) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f) {
      out += c;
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
    }
  }
  return out;
}

class PgStore final : public Store {
 public:
  PgStore(std::string uri, bool writer, PgOptions options)
      : uri_(std::move(uri)), writer_(writer), options_(std::move(options)) {
    if (!options_.drawBits) options_.drawBits = drawReceiptBits;
  }

  /// Connects, then creates or migrates the schema (writer) or checks it.
  /// `unreachable` tells a failure to reach a usable host, or a connection
  /// lost on the way (worth another try), from a refusal by a database that
  /// answered.
  bool open(std::string& error, bool& unreachable) {
    std::lock_guard lock(mutex_);
    bool done = connect(error) && (writer_ ? migrate(error) : checkSchema(error));
    unreachable = !done && (!conn_ || PQstatus(conn_.get()) != CONNECTION_OK);
    opened_ = done;
    return done;
  }

  /// After a start that reached no host: tries again every second on a
  /// thread of its own, logging each try, until the store is open.
  bool keepOpeningInBackground(const std::string& firstError) {
    log("cannot reach the database yet, trying again every second: " + firstError);
    std::lock_guard lock(openerMutex_);
    openError_ = firstError;
    try {
      opener_ = std::thread([this] { keepOpening(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  BatchResult commitBatch(std::span<const Submission> batch) override {
    BatchResult result;
    if (!writer_) {
      result.error = "PostgreSQL: the store was opened for reading";
      return result;
    }
    if (batch.empty()) return result;
    if (!opened_) {
      result.error = notOpenError();
      return result;
    }
    std::lock_guard lock(mutex_);

    // Each checksum once, sorted: every collector then takes the row locks
    // of a group in the same order, and two groups sharing checksums wait
    // for one another instead of deadlocking.
    std::vector<std::string_view> distinct;
    std::unordered_map<std::string_view, std::size_t> firstIndex;
    for (std::size_t i = 0; i < batch.size(); ++i)
      if (firstIndex.emplace(batch[i].sha256, i).second) distinct.push_back(batch[i].sha256);
    std::sort(distinct.begin(), distinct.end());

    std::unordered_map<std::string, Row> rows;
    std::set<std::string> created;
    ActiveCommit active(*this);
    for (int attempt = 0;; ++attempt) {
      // A connection that was idle may have died unseen (a restarted
      // server): if it fails before COMMIT is sent, one fresh connection
      // tries again at once; nothing was stored by the lost transaction.
      bool reused = conn_ != nullptr;
      Try outcome = tryCommit(batch, distinct, firstIndex, rows, created, result.error);
      if (outcome == Try::committed) break;
      bool again = outcome == Try::retry ||
                   (outcome == Try::lostBeforeCommit && reused && attempt == 0);
      if (!again || attempt + 1 >= maxCommitTries) {
        result.failure = failure_;
        return result;
      }
      result.error.clear();
    }

    result.outcomes.reserve(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const std::string& sha = batch[i].sha256;
      Outcome outcome{rows.find(sha)->second, false};
      outcome.created = firstIndex.find(sha)->second == i && created.count(sha) != 0;
      result.outcomes.push_back(std::move(outcome));
    }
    return result;
  }

  FindResult find(std::string_view sha256) override {
    FindResult found;
    if (!opened_) {
      found.error = notOpenError();
      return found;
    }
    std::lock_guard lock(mutex_);
    for (int attempt = 0; attempt < 2; ++attempt) {
      bool reused = conn_ != nullptr;
      if (!ensureConnected(found.error)) return found;
      std::string sha(sha256);
      const char* params[] = {sha.c_str()};
      PgResult r(PQexecPrepared(conn_.get(), "find", 1, params, nullptr, nullptr, 0));
      if (!hasStatus(r, PGRES_TUPLES_OK)) {
        found.error = errorText(r.get(), conn_.get());
        if (dropIfLost() && reused && attempt == 0) {
          found.error.clear();
          continue;
        }
        return found;
      }
      if (PQntuples(r.get()) == 1) {
        Row row;
        if (!readRow(r.get(), 0, row)) {
          found.error = "PostgreSQL: unexpected row in submissions";
          return found;
        }
        found.row = std::move(row);
      }
      return found;
    }
    return found;
  }

  bool forEachRow(const std::function<void(const Row&)>& visit, std::string& error) override {
    if (!opened_) {
      error = notOpenError();
      return false;
    }
    std::lock_guard lock(mutex_);
    if (!ensureConnected(error)) return false;
    // One snapshot for the whole listing, read through a cursor a thousand
    // rows at a time. With several collectors the ids are drawn from one
    // sequence in the order transactions reach it, so the order of arrival
    // is the arrival time, ids breaking ties.
    std::string declare = std::string("DECLARE kelvra_rows NO SCROLL CURSOR FOR SELECT ") +
                          rowColumns + " FROM submissions ORDER BY received_at_ms, id";
    std::string fetch = "FETCH " + std::to_string(fetchRows) + " FROM kelvra_rows";
    if (!command("BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY", error) ||
        !command(declare.c_str(), error)) {
      abandonTransaction();
      return false;
    }
    for (;;) {
      PgResult r(PQexec(conn_.get(), fetch.c_str()));
      if (!hasStatus(r, PGRES_TUPLES_OK)) {
        error = errorText(r.get(), conn_.get());
        abandonTransaction();
        return false;
      }
      int count = PQntuples(r.get());
      for (int i = 0; i < count; ++i) {
        Row row;
        if (!readRow(r.get(), i, row)) {
          error = "PostgreSQL: unexpected row in submissions";
          abandonTransaction();
          return false;
        }
        visit(row);
      }
      if (count < fetchRows) break;
    }
    if (!command("COMMIT", error)) {
      abandonTransaction();
      return false;
    }
    return true;
  }

  // -- The public log ---------------------------------------------------
  //
  // The log's thread works on a session of its own (logConn_), never the
  // writer's: a group commit never waits for the log, nor the log for a
  // commit. A server's session is on a read-write host, as the writer's, so
  // that it reads what the sequencer placed there; every statement has the
  // writer's limits, and a session that failed in any way is dropped, so
  // that the next call connects anew across the URI's hosts.

  bool keepsPublicLog() const override { return true; }

  /// Places every committed row that has none yet, in order of id, after
  /// the last place: in steps of placeStep rows, each a transaction of its
  /// own that holds the sequencer's lock. Another collector's session
  /// holding it is placing them: this one leaves the work to it. A place is
  /// given once, by UPDATE of a row that has none, and never changed. A
  /// store opened for reading places nothing (the servers do) and reads the
  /// rows placed so far.
  bool sequenceLog(std::string& error) override {
    if (!writer_) return true;
    if (!opened_) {
      error = notOpenError();
      return false;
    }
    std::lock_guard lock(logMutex_);
    for (;;) {
      std::int64_t placed = 0;
      bool elsewhere = false;
      bool done = onLogSession(error, [&](PGconn* conn, std::string& why) {
        placed = 0;
        if (!exec(conn, "BEGIN ISOLATION LEVEL READ COMMITTED", why)) return false;
        PgResult locked(PQexec(conn, sequencerLockSql));
        if (!hasStatus(locked, PGRES_TUPLES_OK) || PQntuples(locked.get()) != 1) {
          why = errorText(locked.get(), conn);
          return false;
        }
        elsewhere = std::string_view(PQgetvalue(locked.get(), 0, 0)) != "t";
        if (elsewhere) return exec(conn, "ROLLBACK", why);
        std::string step = std::to_string(placeStep);
        PgResult updated = execParams(conn, placeSql, {step.c_str()}, why);
        if (!updated) return false;
        if (!parseInt64(PQcmdTuples(updated.get()), placed)) {
          why = "PostgreSQL: the sequencer's UPDATE gave no row count";
          return false;
        }
        // The places become visible to every session together, at this
        // commit, which comes after every commit of the rows they place:
        // with a synchronous standby, a commit that returns without a
        // warning has those rows' commits on the standby too.
        return commitOn(conn, logWarning_, why);
      });
      if (!done) return false;
      if (elsewhere || placed < placeStep) return true;
    }
  }

  /// At most `limit` placed rows after place `after`, in order, in one
  /// statement: one snapshot, which holds every place up to the last one it
  /// sees (the sequencer's transactions commit one after the other, each
  /// after every place it follows), so nothing is passed over.
  bool forEachLogRow(std::int64_t after, std::size_t limit,
                     const std::function<void(const LogRow&)>& visit,
                     std::string& error) override {
    if (!opened_) {
      error = notOpenError();
      return false;
    }
    if (limit == 0) return true;
    std::lock_guard lock(logMutex_);
    std::string afterText = std::to_string(after);
    std::string limitText = std::to_string(
        std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max()));
    PgResult rows;
    bool done = onLogSession(error, [&](PGconn* conn, std::string& why) {
      rows = execParams(conn, logRowsSql, {afterText.c_str(), limitText.c_str()}, why);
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
      if (!valid || !parseInt64(PQgetvalue(rows.get(), i, 0), row.position) ||
          !parseInt64(PQgetvalue(rows.get(), i, 2), row.receivedAtMs)) {
        error = "PostgreSQL: unexpected row in submissions";
        return false;
      }
      row.sha256 = PQgetvalue(rows.get(), i, 1);
      row.late = std::string_view(PQgetvalue(rows.get(), i, 3)) == "t";
      visit(row);
    }
    return true;
  }

  /// The database's clock decides lateness here, and any collector's
  /// transaction may hold rows that arrived in time until its statement
  /// limit or, frozen, its idle-in-transaction limit ends it: only past the
  /// deadline by the longest of those (and the caller's budget) on the
  /// database's clock, with every committed row placed, is the set of
  /// on-time entries final.
  bool settledAfter(std::int64_t deadlineMs, std::chrono::milliseconds budget,
                    std::string& error) override {
    if (!opened_) {
      error = notOpenError();
      return false;
    }
    auto longest = std::max({budget, options_.statementTimeout, options_.idleInTransactionTimeout});
    std::string until = std::to_string(deadlineMs + longest.count() + 1000);
    std::lock_guard lock(logMutex_);
    bool settled = false;
    bool done = onLogSession(error, [&](PGconn* conn, std::string& why) {
      PgResult r = execParams(conn,
                              "SELECT clock_timestamp() >= to_timestamp($1::bigint / 1000.0)"
                              " AND NOT EXISTS (SELECT 1 FROM submissions"
                              " WHERE log_position IS NULL)",
                              {until.c_str()}, why);
      if (!r) return false;
      if (PQntuples(r.get()) != 1) {
        why = "PostgreSQL: no answer to the deadline's question";
        return false;
      }
      settled = std::string_view(PQgetvalue(r.get(), 0, 0)) == "t";
      return true;
    });
    return done && settled;
  }

  bool readLogNote(std::string_view name, std::optional<std::string>& note,
                   std::string& error) override {
    note.reset();
    if (!opened_) {
      error = notOpenError();
      return false;
    }
    std::lock_guard lock(logMutex_);
    std::string key(name);
    return onLogSession(error, [&](PGconn* conn, std::string& why) {
      return readNote(conn, key, note, why);
    });
  }

  /// INSERT ... ON CONFLICT DO NOTHING, then the note stored under `name`
  /// read back in the same transaction (a statement of its own, so that it
  /// sees another collector's note that the insert waited for), committed
  /// durably before it is given.
  bool keepLogNote(std::string_view name, std::string& note, std::string& error) override {
    if (!writer_) {
      error = "PostgreSQL: the store was opened for reading";
      return false;
    }
    if (!opened_) {
      error = notOpenError();
      return false;
    }
    std::lock_guard lock(logMutex_);
    std::string key(name);
    std::optional<std::string> stored;
    bool done = onLogSession(error, [&](PGconn* conn, std::string& why) {
      if (!exec(conn, "BEGIN ISOLATION LEVEL READ COMMITTED", why) ||
          !execParams(conn, keepNoteSql, {key.c_str(), note.c_str()}, why) ||
          !readNote(conn, key, stored, why)) {
        return false;
      }
      if (!stored) {
        why = "PostgreSQL: the log's note " + key + " could not be read back";
        return false;
      }
      return commitOn(conn, logWarning_, why);
    });
    if (!done) return false;
    note = std::move(*stored);
    return true;
  }

  /// Answers at once from the last check, never waiting for the network:
  /// the caller is the server's event loop. A check older than a second
  /// wakes the checker thread, so the answer follows the database within
  /// about a second (plus the check's own time while it is unreachable).
  bool healthy() override {
    if (!opened_) return false;  // no usable host reached since the start
    std::lock_guard lock(healthMutex_);
    if (!checker_.joinable()) {
      try {
        checker_ = std::thread([this] { checkHealthLoop(); });
      } catch (const std::system_error&) {
        return false;  // no thread, no check: say so rather than guess
      }
    }
    auto now = std::chrono::steady_clock::now();
    if (!checkWanted_ && now - healthCheckedAt_ >= healthCacheTime) {
      checkWanted_ = true;
      checkAskedAt_ = now;
      healthWake_.notify_one();
    }
    // A check that hangs says as much as a failed one.
    if (checkWanted_ && now - checkAskedAt_ >= healthCheckLimit) return false;
    return healthyCached_;
  }

  /// Sends the server a cancel request for the statement the writer's
  /// session runs. Sending it opens a connection of its own, which may take
  /// as long as the network does, so a detached thread sends it, owning its
  /// copy of the cancel key: the store may be gone when it finishes.
  void interrupt() override {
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

  ~PgStore() override {
    {
      std::lock_guard lock(openerMutex_);
      openerStopping_ = true;
      openerWake_.notify_one();
    }
    if (opener_.joinable()) opener_.join();
    {
      std::lock_guard lock(healthMutex_);
      stopping_ = true;
      healthWake_.notify_one();
    }
    if (checker_.joinable()) checker_.join();
  }

 private:
  void log(const std::string& line) const {
    if (options_.log) options_.log(line);
  }

  std::string notOpenError() {
    std::lock_guard lock(openerMutex_);
    return "no database reached yet: " + openError_;
  }

  void keepOpening() {
    std::unique_lock lock(openerMutex_);
    for (int attempt = 2;; ++attempt) {
      if (openerWake_.wait_for(lock, openRetryInterval, [this] { return openerStopping_; }))
        return;
      lock.unlock();
      // A look first without the store's lock, so that requests meanwhile
      // get their error at once instead of waiting for connect timeouts.
      std::string error;
      bool unreachable = true;
      PgConn probe = connectTo(uri_, writer_, /*connectTimeout=*/"5", error);
      bool done = probe != nullptr;
      if (done) {
        probe.reset();
        done = open(error, unreachable);
      }
      lock.lock();
      if (done) {
        openError_.clear();
        return;
      }
      openError_ = error;
      log("cannot reach the database yet (try " + std::to_string(attempt) + "): " + error);
    }
  }

  /// Says which host this connection reached and how far this machine's
  /// clock is from the database's: arrival times and lateness follow the
  /// database, so a large difference is only worth a warning, but it shows
  /// a machine whose clock is not kept.
  void reportConnection() {
    if (!options_.log) return;
    auto before = std::chrono::system_clock::now();
    PgResult r(PQexec(conn_.get(),
                      "SELECT floor(extract(epoch FROM clock_timestamp()) * 1000)::bigint"));
    auto after = std::chrono::system_clock::now();
    std::int64_t databaseMs = 0;
    if (!hasStatus(r, PGRES_TUPLES_OK) || PQntuples(r.get()) != 1 ||
        !parseInt64(PQgetvalue(r.get(), 0, 0), databaseMs))
      return;
    auto middle = before + (after - before) / 2;
    std::int64_t ownMs =
        std::chrono::floor<std::chrono::milliseconds>(middle.time_since_epoch()).count();
    std::int64_t ahead = ownMs - databaseMs;
    std::int64_t size = ahead < 0 ? -ahead : ahead;
    char seconds[48];
    std::snprintf(seconds, sizeof seconds, "%.3f s %s", static_cast<double>(size) / 1000.0,
                  ahead < 0 ? "behind" : "ahead of");
    std::string line = std::string("PostgreSQL: connected to ") + PQhost(conn_.get()) + ":" +
                       PQport(conn_.get()) + (writer_ ? " (read-write)" : "") +
                       "; this machine's clock is " + seconds + " the database's";
    if (size > maxClockDifferenceMs)
      line = "warning: " + line + " (arrival times and lateness follow the database's clock)";
    log(line);
  }

  void checkHealthLoop() {
    PgConn conn;  // the checker's own connection, kept between checks
    std::unique_lock lock(healthMutex_);
    for (;;) {
      healthWake_.wait(lock, [this] { return stopping_ || checkWanted_; });
      if (stopping_) return;
      lock.unlock();
      bool answers = false;
      for (int attempt = 0; attempt < 2 && !answers; ++attempt) {
        bool reused = conn != nullptr;
        if (!conn) {
          std::string error;
          // As the writer connects: to a host of the list that takes writes.
          conn = connectTo(uri_, /*writer=*/writer_, /*connectTimeout=*/"2", error);
          if (!conn) break;
          std::string limit = std::string("SET statement_timeout = ") + healthStatementTimeout;
          PgResult set(PQexec(conn.get(), limit.c_str()));
          if (!hasStatus(set, PGRES_COMMAND_OK)) {
            conn.reset();
            break;
          }
        }
        PgResult r(PQexec(conn.get(), writer_ ? canWriteSql : "SELECT true"));
        answers = hasStatus(r, PGRES_TUPLES_OK) && PQntuples(r.get()) == 1 &&
                  std::string_view(PQgetvalue(r.get(), 0, 0)) == "t";
        if (!answers && hasStatus(r, PGRES_TUPLES_OK)) {
          // It answers but cannot write (a standby now, or fenced): the next
          // check connects anew, which finds the primary of a list of hosts.
          conn.reset();
          break;
        }
        if (!answers) {
          conn.reset();
          if (!reused) break;  // a fresh connection failed: no second try
        }
      }
      lock.lock();
      healthyCached_ = answers;
      healthCheckedAt_ = std::chrono::steady_clock::now();
      checkWanted_ = false;
    }
  }

  /// Marks the span of a commitBatch, the only work interrupt() cancels.
  class ActiveCommit {
   public:
    explicit ActiveCommit(PgStore& store) : store_(store) { set(true); }
    ~ActiveCommit() { set(false); }
    ActiveCommit(const ActiveCommit&) = delete;
    ActiveCommit& operator=(const ActiveCommit&) = delete;

   private:
    void set(bool on) {
      std::lock_guard lock(store_.cancelMutex_);
      store_.committing_ = on;
    }
    PgStore& store_;
  };

  /// Runs `work(conn, error)` on the public log's session, opening one if
  /// needed; the caller holds logMutex_. Any failure drops the session (the
  /// server rolls back what it left open). A session that had been idle and
  /// turns out lost is replaced once at once: every work here may run again.
  template <typename Work>
  bool onLogSession(std::string& error, Work&& work) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      bool reused = logConn_ != nullptr;
      if (!openLogSession(error)) return false;
      logWarning_.clear();
      if (work(logConn_.get(), error)) return true;
      bool lost = PQstatus(logConn_.get()) != CONNECTION_OK;
      logConn_.reset();
      if (!lost || !reused || attempt > 0) return false;
      error.clear();
    }
    return false;
  }

  bool openLogSession(std::string& error) {
    if (logConn_ && PQstatus(logConn_.get()) == CONNECTION_OK &&
        PQtransactionStatus(logConn_.get()) == PQTRANS_IDLE)
      return true;
    logConn_.reset();
    // A short bound, as the health check's: the log's thread tries again
    // within a second anyway, and its last round at a stop must not wait
    // long for a host that does not answer.
    PgConn conn = connectTo(uri_, writer_, /*connectTimeout=*/"2", error);
    if (!conn || !setUpSession(conn.get(), /*limits=*/true, error)) return false;
    PQsetNoticeReceiver(conn.get(), receiveNotice, &logWarning_);
    logConn_ = std::move(conn);
    return true;
  }

  static bool readNote(PGconn* conn, const std::string& name, std::optional<std::string>& note,
                       std::string& error) {
    note.reset();
    PgResult r = execParams(conn, readNoteSql, {name.c_str()}, error);
    if (!r) return false;
    if (PQntuples(r.get()) > 0 && !PQgetisnull(r.get(), 0, 0)) note = PQgetvalue(r.get(), 0, 0);
    return true;
  }

  /// Keeps the first warning the server sends during a COMMIT in the
  /// string `target` (the session's: warning_ or logWarning_); other
  /// notices (e.g. of a table that exists) are not ours to print.
  static void receiveNotice(void* target, const PGresult* result) {
    auto* warning = static_cast<std::string*>(target);
    if (field(result, PG_DIAG_SEVERITY_NONLOCALIZED) != "WARNING" || !warning->empty()) return;
    std::string_view message = field(result, PG_DIAG_MESSAGE_PRIMARY);
    *warning = message.empty() ? "a warning without a message" : std::string(message);
  }

  /// The writer session's limits: see PgOptions.
  std::string limitsSql() const {
    auto ms = [](std::chrono::milliseconds d) { return "'" + std::to_string(d.count()) + "'"; };
    return "SELECT set_config('lock_timeout', " + ms(options_.lockTimeout) +
           ", false), set_config('statement_timeout', " + ms(options_.statementTimeout) +
           ", false), set_config('idle_in_transaction_session_timeout', " +
           ms(options_.idleInTransactionTimeout) + ", false)";
  }

  enum class Try { committed, retry, lostBeforeCommit, failed };

  /// One transaction for the group. `retry`: a receipt collided or the
  /// server asked for a retry, nothing stored; `lostBeforeCommit`: the
  /// connection broke before COMMIT was sent, nothing stored; `failed`:
  /// anything else, including a COMMIT whose answer never came (it may or
  /// may not have been applied, so no receipt may be given for it).
  Try tryCommit(std::span<const Submission> batch, const std::vector<std::string_view>& distinct,
                const std::unordered_map<std::string_view, std::size_t>& firstIndex,
                std::unordered_map<std::string, Row>& rows, std::set<std::string>& created,
                std::string& error) {
    rows.clear();
    created.clear();
    failure_ = BatchFailure::storage;
    if (!ensureConnected(error)) return Try::failed;

    std::string shas = "{", receipts = "{", deadlines = "{", addresses = "{";
    std::set<std::string> drawn;
    for (std::size_t k = 0; k < distinct.size(); ++k) {
      const Submission& s = batch[firstIndex.find(distinct[k])->second];
      // Distinct within the group too (the constraint would refuse the
      // whole group otherwise); a few draws, then a source this poor is an error.
      std::string receipt;
      for (int draw = 0; receipt.empty(); ++draw) {
        if (draw == maxCommitTries) {
          error = "PostgreSQL: the random source repeats receipt codes";
          return Try::failed;
        }
        std::optional<std::uint64_t> bits = options_.drawBits(error);
        if (!bits) return Try::failed;
        if (std::string code = formatReceipt(*bits); drawn.insert(code).second) receipt = code;
      }
      const char* sep = k == 0 ? "" : ",";
      shas += sep;
      appendQuoted(shas, s.sha256);
      receipts += sep;
      appendQuoted(receipts, receipt);
      deadlines += sep;
      deadlines += s.deadlineSeconds ? std::to_string(*s.deadlineSeconds) : "NULL";
      addresses += sep;
      appendQuoted(addresses, storableAddress(s.remoteAddr));
    }
    for (std::string* a : {&shas, &receipts, &deadlines, &addresses}) *a += '}';

    // No READ WRITE here: a database an organiser set read-only
    // (default_transaction_read_only) refuses the group, as it refuses a new
    // connection (target_session_attrs=read-write) and the health check.
    if (!command("BEGIN ISOLATION LEVEL READ COMMITTED", error)) return lostOrFailed();

    const char* insertParams[] = {shas.c_str(), receipts.c_str(), deadlines.c_str(),
                                  addresses.c_str()};
    PgResult inserted(
        PQexecPrepared(conn_.get(), "insert", 4, insertParams, nullptr, nullptr, 0));
    if (!hasStatus(inserted, PGRES_TUPLES_OK)) {
      error = errorText(inserted.get(), conn_.get());
      std::string_view state = field(inserted.get(), PG_DIAG_SQLSTATE);
      bool collided = state == "23505" &&
                      field(inserted.get(), PG_DIAG_CONSTRAINT_NAME) == receiptConstraint;
      // 40001 serialization_failure, 40P01 deadlock_detected: the server
      // rolled back and asks for the transaction again.
      bool again = collided || state == "40001" || state == "40P01";
      if (!again && isRowFailure(state)) failure_ = BatchFailure::rows;
      Try after = lostOrFailed();
      // 25006 read_only_sql_transaction: this host takes no writes now; a
      // new connection looks for one that does.
      if (state == "25006") conn_.reset();
      if (after == Try::lostBeforeCommit) return after;
      return again ? Try::retry : Try::failed;
    }
    for (int i = 0; i < PQntuples(inserted.get()); ++i)
      created.insert(PQgetvalue(inserted.get(), i, 0));

    // Read the row that stands for each checksum: ours, or the one stored
    // first by an earlier group or by another collector.
    const char* selectParams[] = {shas.c_str()};
    PgResult selected(
        PQexecPrepared(conn_.get(), "select", 1, selectParams, nullptr, nullptr, 0));
    if (!hasStatus(selected, PGRES_TUPLES_OK)) {
      error = errorText(selected.get(), conn_.get());
      return lostOrFailed();
    }
    for (int i = 0; i < PQntuples(selected.get()); ++i) {
      Row row;
      if (!readRow(selected.get(), i, row)) {
        error = "PostgreSQL: unexpected row in submissions";
        abandonTransaction();
        return Try::failed;
      }
      std::string sha = row.sha256;
      rows.emplace(std::move(sha), std::move(row));
    }
    bool complete = rows.size() == distinct.size() &&
                    std::all_of(distinct.begin(), distinct.end(), [&rows](std::string_view sha) {
                      return rows.count(std::string(sha)) != 0;
                    });
    if (!complete) {
      error = "PostgreSQL: a stored checksum could not be read back";
      abandonTransaction();
      return Try::failed;
    }

    warning_.clear();
    PgResult committed(PQexec(conn_.get(), "COMMIT"));
    // A COMMIT of a transaction that failed answers ROLLBACK: check the tag.
    if (!hasStatus(committed, PGRES_COMMAND_OK) ||
        std::string_view(PQcmdStatus(committed.get())) != "COMMIT") {
      error = errorText(committed.get(), conn_.get());
      if (!dropIfLost()) abandonTransaction();
      return Try::failed;
    }
    // A COMMIT that says COMMIT with a warning was cut short after the local
    // commit: a wait for a synchronous standby cancelled (by the statement
    // limit, or by interrupt()) leaves the rows maybe not replicated. Its
    // outcome is unknown to us, so it is a failure; a repeat finds the rows.
    // The session is dropped: the next commit looks for the primary anew.
    if (!warning_.empty()) {
      error = "PostgreSQL: the commit's outcome is unknown: " + warning_;
      conn_.reset();
      return Try::failed;
    }
    return Try::committed;
  }

  /// After a failed step before COMMIT: a lost connection is dropped (the
  /// server rolls the transaction back), otherwise the transaction is.
  Try lostOrFailed() {
    if (dropIfLost()) return Try::lostBeforeCommit;
    abandonTransaction();
    return conn_ ? Try::failed : Try::lostBeforeCommit;
  }

  /// Drops a connection that libpq reports broken; true if it did.
  bool dropIfLost() {
    if (conn_ && PQstatus(conn_.get()) == CONNECTION_OK) return false;
    conn_.reset();
    return true;
  }

  /// Rolls back whatever transaction is open; drops the connection if even
  /// that fails, so the next call starts clean.
  void abandonTransaction() {
    if (dropIfLost()) return;
    if (PQtransactionStatus(conn_.get()) == PQTRANS_IDLE) return;
    PgResult r(PQexec(conn_.get(), "ROLLBACK"));
    if (!hasStatus(r, PGRES_COMMAND_OK)) conn_.reset();
  }

  bool command(const char* sql, std::string& error) { return exec(conn_.get(), sql, error); }

  /// A usable connection with the session set up, opening one if needed.
  /// The writer keeps trying for a moment: a planned switchover leaves no
  /// read-write host for a fraction of a second, which a group can wait out
  /// instead of every request in it getting a 503.
  bool ensureConnected(std::string& error) {
    if (conn_ && PQstatus(conn_.get()) == CONNECTION_OK &&
        PQtransactionStatus(conn_.get()) == PQTRANS_IDLE)
      return true;
    conn_.reset();
    auto until = std::chrono::steady_clock::now() + writerReconnectTime;
    while (!connect(error)) {
      if (!writer_ || std::chrono::steady_clock::now() + reconnectStep > until) return false;
      std::this_thread::sleep_for(reconnectStep);
    }
    return true;
  }

  bool connect(std::string& error) {
    PgConn conn = connectTo(uri_, writer_, /*connectTimeout=*/"5", error);
    if (!conn || !setUpSession(conn.get(), /*limits=*/writer_, error)) return false;
    conn_ = std::move(conn);
    if (writer_) PQsetNoticeReceiver(conn_.get(), receiveNotice, &warning_);
    {
      std::lock_guard lock(cancelMutex_);
      PGcancel* cancel = PQgetCancel(conn_.get());
      cancel_ = cancel ? std::shared_ptr<PGcancel>(cancel, PgCancelDeleter()) : nullptr;
    }
    if (schemaReady_) reportConnection();
    std::string select = std::string("SELECT ") + rowColumns +
                         " FROM submissions WHERE sha256 = ANY($1::text[])";
    std::string find = std::string("SELECT ") + rowColumns + " FROM submissions WHERE sha256 = $1";
    return (!writer_ || prepare("insert", insertSql, error)) &&
           (!writer_ || prepare("select", select.c_str(), error)) &&
           prepare("find", find.c_str(), error);
  }

  /// What every session of this store is, on a new connection: a server
  /// recent enough; for a writer an answer leaves only after its commit is
  /// durable: synchronous_commit at least "on" whatever the role's or
  /// database's default ("remote_apply", stricter, is kept), while a
  /// reader's sessions never write by mistake; and, with `limits`, the
  /// writer's limits (PgOptions).
  bool setUpSession(PGconn* conn, bool limits, std::string& error) {
    if (int version = PQserverVersion(conn); version < minServerVersion) {
      error = "PostgreSQL: the server is version " + std::to_string(version / 10000) +
              "; the collector needs " + std::to_string(minServerVersion / 10000) + " or later";
      return false;
    }
    const char* setup =
        writer_ ? "SELECT set_config('synchronous_commit', 'on', false)"
                  " WHERE current_setting('synchronous_commit') <> 'remote_apply'"
                : "SET default_transaction_read_only = on";
    // Plans for the statements' actual arrays: a generic plan made while
    // the table was small keeps scanning all of it as it grows (until the
    // next ANALYZE), which made the read-back of a group the slowest step.
    return exec(conn, setup, error) &&
           exec(conn, "SET plan_cache_mode = force_custom_plan", error) &&
           (!limits || exec(conn, limitsSql().c_str(), error));
  }

  // Statements are prepared when the schema may not exist yet (first
  // start); the server checks their tables only then, so preparing is
  // deferred to after migrate() on the first connection.
  bool prepare(const char* name, const char* sql, std::string& error) {
    if (!schemaReady_) return true;
    PgResult r(PQprepare(conn_.get(), name, sql, 0, nullptr));
    if (hasStatus(r, PGRES_COMMAND_OK)) return true;
    error = errorText(r.get(), conn_.get());
    conn_.reset();
    return false;
  }

  /// The schema's version: -1 when there is no version table, and whether a
  /// table named submissions exists; false on error.
  bool readSchemaVersion(int& version, bool& hasSubmissions, std::string& error) {
    PgResult r(PQexec(conn_.get(),
                      "SELECT to_regclass('schema_version') IS NOT NULL,"
                      " to_regclass('submissions') IS NOT NULL"));
    if (!hasStatus(r, PGRES_TUPLES_OK) || PQntuples(r.get()) != 1) {
      error = errorText(r.get(), conn_.get());
      return false;
    }
    bool hasVersion = std::string_view(PQgetvalue(r.get(), 0, 0)) == "t";
    hasSubmissions = std::string_view(PQgetvalue(r.get(), 0, 1)) == "t";
    version = -1;
    if (!hasVersion) return true;
    PgResult v(PQexec(conn_.get(), "SELECT max(version) FROM schema_version"));
    std::int64_t value = 0;
    if (!hasStatus(v, PGRES_TUPLES_OK) || PQntuples(v.get()) != 1 ||
        !parseInt64(PQgetvalue(v.get(), 0, 0), value)) {
      error = hasStatus(v, PGRES_TUPLES_OK) ? "PostgreSQL: the table schema_version is empty"
                                            : errorText(v.get(), conn_.get());
      return false;
    }
    version = static_cast<int>(std::clamp<std::int64_t>(value, 0, 1 << 30));
    return true;
  }

  bool refuseNewer(int version, std::string& error) {
    if (version <= currentSchemaVersion) return false;
    error = "PostgreSQL: the database's schema is version " + std::to_string(version) +
            ", newer than this program knows (" + std::to_string(currentSchemaVersion) + ")";
    return true;
  }

  bool migrate(std::string& error) {
    int version = -1;
    bool hasSubmissions = false;
    bool ok = command("BEGIN", error) && command(migrationLockSql, error) &&
              readSchemaVersion(version, hasSubmissions, error);
    if (ok && version < currentSchemaVersion) ok = command(migrationLimitSql, error);
    if (ok && version < 0 && hasSubmissions) {
      error = "PostgreSQL: the database has a table submissions but no schema_version;"
              " it was not made by this program";
      ok = false;
    }
    if (ok && refuseNewer(version, error)) ok = false;
    if (ok && version < 0) {
      ok = command("CREATE TABLE schema_version (version integer NOT NULL)", error) &&
           command("INSERT INTO schema_version VALUES (0)", error);
      version = 0;
    }
    for (; ok && version < currentSchemaVersion; ++version) {
      std::string bump = "UPDATE schema_version SET version = " + std::to_string(version + 1);
      ok = command(migrations[version], error) && command(bump.c_str(), error);
    }
    if (ok) ok = command("COMMIT", error);
    if (!ok) {
      abandonTransaction();
      return false;
    }
    return finishOpen(error);
  }

  bool checkSchema(std::string& error) {
    int version = -1;
    bool hasSubmissions = false;
    if (!readSchemaVersion(version, hasSubmissions, error)) return false;
    if (version < 0) {
      error = hasSubmissions ? "PostgreSQL: the table submissions was not made by this program"
                             : "PostgreSQL: the database holds no collector data (no table "
                               "schema_version)";
      return false;
    }
    if (refuseNewer(version, error)) return false;
    if (version < currentSchemaVersion) {
      error = "PostgreSQL: the database's schema is version " + std::to_string(version) +
              "; start the collector once to migrate it";
      return false;
    }
    return finishOpen(error);
  }

  /// Prepares the statements on the connection opened before the schema
  /// was known to exist; later connections prepare them as they open.
  bool finishOpen(std::string& error) {
    schemaReady_ = true;
    conn_.reset();
    return connect(error);
  }

  const std::string uri_;
  const bool writer_;
  PgOptions options_;
  bool schemaReady_ = false;
  std::mutex mutex_;  // guards conn_: the writer thread, or verify/export
  PgConn conn_;
  BatchFailure failure_ = BatchFailure::storage;  // of the last failed try
  std::string warning_;  // the first warning of the COMMIT under way

  // interrupt() runs on another thread: it reads only these.
  std::mutex cancelMutex_;
  std::shared_ptr<PGcancel> cancel_;  // the cancel key of conn_'s session
  bool committing_ = false;

  // Until the first open succeeds, a thread of its own tries again.
  std::atomic<bool> opened_ = false;
  std::mutex openerMutex_;
  std::condition_variable openerWake_;
  std::string openError_;
  bool openerStopping_ = false;
  std::thread opener_;

  // The public log's session (see keepsPublicLog) and the first warning of
  // its COMMIT under way.
  std::mutex logMutex_;
  PgConn logConn_;
  std::string logWarning_;

  // Health checks run on a thread of their own, on a connection of their own.
  std::mutex healthMutex_;
  std::condition_variable healthWake_;
  bool checkWanted_ = false;
  bool stopping_ = false;
  bool healthyCached_ = true;  // open() has just reached the database (opened_ guards)
  std::chrono::steady_clock::time_point healthCheckedAt_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point checkAskedAt_;
  std::thread checker_;  // last: stopped and joined before the members above go
};

}  // namespace

bool isPostgresLocation(std::string_view location) {
  return location.starts_with("postgresql://") || location.starts_with("postgres://");
}

std::unique_ptr<Store> openPgStore(const std::string& uri, bool create, std::string& error,
                                   PgOptions options) {
  PgConninfo parsed = parseUri(uri, error);
  if (!parsed) return nullptr;
  auto store = std::make_unique<PgStore>(uri, create, std::move(options));
  bool unreachable = false;
  if (store->open(error, unreachable)) return store;
  // A server starts before its database, or while none of its hosts takes
  // writes (a failover under way): it answers 503 meanwhile.
  if (create && unreachable && store->keepOpeningInBackground(error)) {
    error.clear();
    return store;
  }
  return nullptr;
}

}  // namespace kelvra::collector
