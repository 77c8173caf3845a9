#include "store/pg_batch.h"

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "store/pg_sql.h"
#include "store/receipt.h"

namespace kelvra::collector {

namespace {

// The group goes in as one statement whatever its size: five arrays,
// unnested in order. Rows whose checksum is stored already (by an earlier
// group, or by another collector's transaction, which this one then waits
// for) are skipped; RETURNING names the ones this transaction created.
//
// The arrival time and lateness come from the database's clock, so that
// every collector on this database judges by one clock whatever its own
// says: the clock read once in the statement that stores the rows, less
// each submission's age in microseconds ($5: how long ago it arrived, by
// the collector's monotonic clock, when the statement was sent), so that a
// submission that waited in the queue, for a reconnect or for a row lock
// keeps the instant it arrived. $4 holds each submission's deadline in
// seconds (NULL: none); like the contestants' rule, an arrival is late once
// its whole second is past the deadline.
//
// The transaction writes to the WAL even when every checksum is stored
// already (a transactional logical message, which also gives it an id), so
// that its COMMIT is a real commit, which waits for a synchronous standby
// as far as the WAL has come: a group of repeats only would otherwise
// commit at once, and answer with a row that a commit whose wait for the
// standby was cancelled left on this host alone.
constexpr const char* insertSql =
    "WITH clock AS MATERIALIZED (SELECT clock_timestamp() AS at,"
    "  pg_logical_emit_message(true, 'kelvra-collector', '') AS written)"
    " INSERT INTO submissions (sha256, received_at_ms, receipt, late, remote_addr)"
    " SELECT s, floor(extract(epoch FROM arrival.at) * 1000)::bigint, c,"
    " coalesce(floor(extract(epoch FROM arrival.at)) > d, false), a"
    " FROM clock, unnest($1::text[], $2::text[], $3::bigint[], $4::text[], $5::bigint[])"
    " WITH ORDINALITY AS t(s, c, d, a, age, n),"
    " LATERAL (SELECT clock.at - age * interval '1 microsecond' AS at) AS arrival"
    " WHERE clock.written IS NOT NULL ORDER BY n"
    " ON CONFLICT (sha256) DO NOTHING RETURNING sha256, late,"
    " (SELECT deadline_ms FROM log_deadline), (SELECT closed_at_ms FROM log_deadline)";

// The group's transaction holds the deadline's lock shared from its start:
// the deadline closes (pg_public_log.cc) only between groups, and the
// INSERT, whose snapshot is taken after the lock, sees whether it closed.
// Sent as one query string: one round trip for both.
constexpr const char* beginSql =
    "BEGIN ISOLATION LEVEL READ COMMITTED;"
    " SELECT pg_advisory_xact_lock_shared(" KELVRA_DEADLINE_LOCK_KEY ")";
// The first row judged late records the deadline it was judged against.
constexpr const char* recordDeadlineSql =
    "INSERT INTO log_deadline (id, deadline_ms) VALUES (1, $1::bigint)"
    " ON CONFLICT (id) DO NOTHING";
constexpr const char* readDeadlineSql = "SELECT deadline_ms FROM log_deadline";

constexpr const char* receiptConstraint = "submissions_receipt_key";

// Tries of one group before giving up: a receipt drawn twice, a deadlock or
// serialisation failure reported by the server. Each is rare; several in a
// row mean something else is wrong.
constexpr int maxCommitTries = 8;

/// Failures of a group that come from some of its rows, not from the
/// database as a whole: a row lock that did not come free in time
/// (55P03 lock_not_available), a value a constraint or a type refuses
/// (classes 23 and 22).
bool isRowFailure(std::string_view state) {
  return state == "55P03" || state.starts_with("23") || state.starts_with("22");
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

/// One group on its way in: its checksums, each once, and what its
/// transactions found.
class Group {
 public:
  Group(PgSession& session, const PgOptions& options, std::span<const Submission> batch)
      : session_(session), options_(options), batch_(batch) {
    // Each checksum once, sorted: every collector then takes the row locks
    // of a group in the same order, and two groups sharing checksums wait
    // for one another instead of deadlocking.
    for (std::size_t i = 0; i < batch.size(); ++i)
      if (firstIndex_.emplace(batch[i].sha256, i).second) distinct_.push_back(batch[i].sha256);
    std::sort(distinct_.begin(), distinct_.end());
  }

  BatchResult commit() {
    BatchResult result;
    for (int attempt = 0;; ++attempt) {
      // A connection that was idle may have died unseen (a restarted
      // server): if it fails before COMMIT is sent, one fresh connection
      // tries again at once; nothing was stored by the lost transaction.
      bool reused = session_.conn() != nullptr;
      Try outcome = tryCommit(result.error);
      if (outcome == Try::committed) break;
      bool again = outcome == Try::retry ||
                   (outcome == Try::lostBeforeCommit && reused && attempt == 0);
      if (!again || attempt + 1 >= maxCommitTries) {
        result.failure = failure_;
        return result;
      }
      result.error.clear();
    }
    result.outcomes.reserve(batch_.size());
    for (std::size_t i = 0; i < batch_.size(); ++i) {
      const std::string& sha = batch_[i].sha256;
      Outcome outcome{rows_.find(sha)->second, false};
      outcome.created = firstIndex_.find(sha)->second == i && created_.count(sha) != 0;
      result.outcomes.push_back(std::move(outcome));
    }
    return result;
  }

 private:
  enum class Try { committed, retry, lostBeforeCommit, failed };

  Try tryCommit(std::string& error);
  bool arrays(std::string (&values)[4], std::string& error);
  std::string agesNow() const;
  Try lostOrFailed();
  bool checkDeadline(const PGresult* inserted, std::string& error);

  PgSession& session_;
  const PgOptions& options_;
  std::span<const Submission> batch_;
  std::vector<std::string_view> distinct_;
  std::unordered_map<std::string_view, std::size_t> firstIndex_;
  std::unordered_map<std::string, Row> rows_;
  std::set<std::string> created_;
  BatchFailure failure_ = BatchFailure::storage;  // of the last failed try
};

/// The group's four arrays, in the order of distinct_: checksums, fresh
/// receipt codes, deadlines, addresses.
bool Group::arrays(std::string (&values)[4], std::string& error) {
  for (std::string& a : values) a = "{";
  auto& [shas, receipts, deadlines, addresses] = values;
  std::set<std::string> drawn;
  for (std::size_t k = 0; k < distinct_.size(); ++k) {
    const Submission& s = batch_[firstIndex_.find(distinct_[k])->second];
    // Distinct within the group too (the constraint would refuse the whole
    // group otherwise); a few draws, then a source this poor is an error.
    std::string receipt;
    for (int draw = 0; receipt.empty(); ++draw) {
      if (draw == maxCommitTries) {
        error = "PostgreSQL: the random source repeats receipt codes";
        return false;
      }
      std::optional<std::uint64_t> bits = options_.drawBits(error);
      if (!bits) return false;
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
  for (std::string& a : values) a += '}';
  return true;
}

/// The age of each submission of distinct_ at this moment, in microseconds,
/// as an array literal: 0 for one that says nothing of its arrival, or
/// whose arrival the monotonic clock puts ahead (it never is).
std::string Group::agesNow() const {
  const auto now = std::chrono::steady_clock::now();
  std::string ages = "{";
  for (std::size_t k = 0; k < distinct_.size(); ++k) {
    const Submission& s = batch_[firstIndex_.find(distinct_[k])->second];
    using std::chrono::microseconds;
    auto age = microseconds::zero();
    if (s.arrivedAt) age = std::chrono::duration_cast<microseconds>(now - *s.arrivedAt);
    if (k != 0) ages += ',';
    ages += std::to_string(std::max(age.count(), std::int64_t{0}));
  }
  ages += '}';
  return ages;
}

/// One transaction for the group. `retry`: a receipt collided or the server
/// asked for a retry, nothing stored; `lostBeforeCommit`: the connection
/// broke before COMMIT was sent, nothing stored; `failed`: anything else,
/// including a COMMIT whose answer never came (it may or may not have been
/// applied, so no receipt may be given for it).
Group::Try Group::tryCommit(std::string& error) {
  rows_.clear();
  created_.clear();
  failure_ = BatchFailure::storage;
  if (!session_.ensureConnected(error)) return Try::failed;
  std::string values[4];
  if (!arrays(values, error)) return Try::failed;
  PGconn* conn = session_.conn();

  // No READ WRITE here: a database an organiser set read-only
  // (default_transaction_read_only) refuses the group, as it refuses a new
  // connection (target_session_attrs=read-write) and the health check.
  {
    PgResult begun(PQexec(conn, beginSql));
    if (!pg::hasStatus(begun, PGRES_TUPLES_OK)) {
      error = pg::errorText(begun.get(), conn);
      // The deadline's lock not granted in time (lock_timeout): it is
      // closing; the group's members may then be stored late one by one.
      if (pg::field(begun.get(), PG_DIAG_SQLSTATE) == "55P03") failure_ = BatchFailure::rows;
      return lostOrFailed();
    }
  }

  std::string ages = agesNow();
  const char* insertParams[] = {values[0].c_str(), values[1].c_str(), values[2].c_str(),
                                values[3].c_str(), ages.c_str()};
  PgResult inserted(PQexecPrepared(conn, "insert", 5, insertParams, nullptr, nullptr, 0));
  if (!pg::hasStatus(inserted, PGRES_TUPLES_OK)) {
    error = pg::errorText(inserted.get(), conn);
    std::string_view state = pg::field(inserted.get(), PG_DIAG_SQLSTATE);
    bool collided = state == "23505" &&
                    pg::field(inserted.get(), PG_DIAG_CONSTRAINT_NAME) == receiptConstraint;
    // 40001 serialization_failure, 40P01 deadlock_detected: the server
    // rolled back and asks for the transaction again.
    bool again = collided || state == "40001" || state == "40P01";
    if (!again && isRowFailure(state)) failure_ = BatchFailure::rows;
    // 25006 read_only_sql_transaction: this host takes no writes now; a new
    // connection looks for one that does.
    bool readOnly = state == "25006";
    Try after = lostOrFailed();
    if (readOnly) session_.drop();
    if (after == Try::lostBeforeCommit) return after;
    return again ? Try::retry : Try::failed;
  }
  for (int i = 0; i < PQntuples(inserted.get()); ++i)
    created_.insert(PQgetvalue(inserted.get(), i, 0));
  if (!checkDeadline(inserted.get(), error)) return Try::failed;

  // Read the row that stands for each checksum: ours, or the one stored
  // first by an earlier group or by another collector.
  const char* selectParams[] = {values[0].c_str()};
  PgResult selected(PQexecPrepared(conn, "select", 1, selectParams, nullptr, nullptr, 0));
  if (!pg::hasStatus(selected, PGRES_TUPLES_OK)) {
    error = pg::errorText(selected.get(), conn);
    return lostOrFailed();
  }
  for (int i = 0; i < PQntuples(selected.get()); ++i) {
    Row row;
    if (!pg::readRow(selected.get(), i, row)) {
      error = "PostgreSQL: unexpected row in submissions";
      session_.abandonTransaction();
      return Try::failed;
    }
    std::string sha = row.sha256;
    rows_.emplace(std::move(sha), std::move(row));
  }
  bool complete = rows_.size() == distinct_.size() &&
                  std::all_of(distinct_.begin(), distinct_.end(), [this](std::string_view sha) {
                    return rows_.count(std::string(sha)) != 0;
                  });
  if (!complete) {
    error = "PostgreSQL: a stored checksum could not be read back";
    session_.abandonTransaction();
    return Try::failed;
  }

  session_.clearWarning();
  PgResult committed(PQexec(conn, "COMMIT"));
  // A COMMIT of a transaction that failed answers ROLLBACK: check the tag.
  if (!pg::hasStatus(committed, PGRES_COMMAND_OK) ||
      std::string_view(PQcmdStatus(committed.get())) != "COMMIT") {
    error = pg::errorText(committed.get(), conn);
    if (!session_.dropIfLost()) session_.abandonTransaction();
    return Try::failed;
  }
  // A COMMIT that says COMMIT with a warning was cut short after the local
  // commit: a wait for a synchronous standby cancelled (by interrupt(): the
  // server's statement limit does not reach that wait) leaves the rows
  // maybe not replicated. Its
  // outcome is unknown to us, so it is a failure; a repeat finds the rows,
  // and is answered once its own COMMIT has waited for the standby without
  // a warning. The session is dropped: the next commit looks for the
  // primary anew.
  if (!session_.warning().empty()) {
    error = "PostgreSQL: the commit's outcome is unknown: " + session_.warning();
    session_.drop();
    return Try::failed;
  }
  return Try::committed;
}

/// Whether the rows this transaction created may stay, as the database
/// records its deadline (the INSERT's RETURNING: each created row's
/// lateness, and the record as the INSERT saw it, under the deadline's
/// lock): never a row on time once the deadline is closed, whatever the
/// clocks said, and never a row judged against another deadline. The
/// first late row records the deadline. False, with the transaction
/// abandoned, when the group must fail.
bool Group::checkDeadline(const PGresult* inserted, std::string& error) {
  const int rows = PQntuples(inserted);
  if (rows == 0) return true;
  std::optional<std::int64_t> recorded;
  std::int64_t value = 0;
  if (!PQgetisnull(inserted, 0, 2) && pg::parseInt64(PQgetvalue(inserted, 0, 2), value)) {
    recorded = value;
  }
  const bool closed = !PQgetisnull(inserted, 0, 3);
  auto refuse = [&](std::string why, BatchFailure failure) {
    error = "PostgreSQL: " + std::move(why);
    failure_ = failure;
    session_.abandonTransaction();
    return false;
  };
  std::optional<std::int64_t> toRecord;
  for (int i = 0; i < rows; ++i) {
    const bool late = std::string_view(PQgetvalue(inserted, i, 1)) == "t";
    auto index = firstIndex_.find(std::string_view(PQgetvalue(inserted, i, 0)));
    std::optional<std::int64_t> deadlineMs;
    if (index != firstIndex_.end() && batch_[index->second].deadlineSeconds) {
      deadlineMs = *batch_[index->second].deadlineSeconds * 1000;
    }
    if (recorded && deadlineMs && *recorded != *deadlineMs) {
      return refuse(otherDeadlineError(*recorded, *deadlineMs), BatchFailure::storage);
    }
    if (closed && !late) return refuse(deadlineClosedError, BatchFailure::rows);
    if (!recorded && late && deadlineMs) recorded = toRecord = deadlineMs;
  }
  if (!toRecord) return true;
  std::string text = std::to_string(*toRecord);
  PGconn* conn = session_.conn();
  if (!pg::execParams(conn, recordDeadlineSql, {text.c_str()}, error)) {
    lostOrFailed();
    return false;
  }
  // Another collector's group may have recorded one first (its insert was
  // waited for): the one recorded decides.
  PgResult read = pg::execParams(conn, readDeadlineSql, {}, error);
  if (!read || PQntuples(read.get()) != 1 || !pg::parseInt64(PQgetvalue(read.get(), 0, 0), value)) {
    if (read) error = "PostgreSQL: the deadline recorded could not be read back";
    lostOrFailed();
    return false;
  }
  if (value != *toRecord) return refuse(otherDeadlineError(value, *toRecord), BatchFailure::storage);
  return true;
}

/// After a failed step before COMMIT: a lost connection is dropped (the
/// server rolls the transaction back), otherwise the transaction is.
Group::Try Group::lostOrFailed() {
  if (session_.dropIfLost()) return Try::lostBeforeCommit;
  session_.abandonTransaction();
  return session_.conn() ? Try::failed : Try::lostBeforeCommit;
}

}  // namespace

std::vector<PgSession::Statement> pgBatchStatements() {
  return {{"insert", insertSql},
          {"select", std::string("SELECT ") + pg::rowColumns +
                         " FROM submissions WHERE sha256 = ANY($1::text[])"}};
}

BatchResult commitPgBatch(PgSession& session, const PgOptions& options,
                          std::span<const Submission> batch) {
  return Group(session, options, batch).commit();
}

}  // namespace kelvra::collector
