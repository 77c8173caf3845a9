#include "store/pg_store.h"

#include <libpq-fe.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>

#include "store/pg_batch.h"
#include "store/pg_connector.h"
#include "store/pg_handles.h"
#include "store/pg_health.h"
#include "store/pg_opener.h"
#include "store/pg_public_log.h"
#include "store/pg_session.h"
#include "store/pg_sql.h"
#include "store/receipt.h"

namespace kelvra::collector {

namespace {

// Rows fetched from the export cursor at a time.
constexpr int fetchRows = 1000;

const std::string findSql =
    std::string("SELECT ") + pg::rowColumns + " FROM submissions WHERE sha256 = $1";

std::vector<PgSession::Statement> sessionStatements(bool writer) {
  std::vector<PgSession::Statement> statements;
  if (writer) statements = pgBatchStatements();
  statements.emplace_back("find", findSql);
  return statements;
}

/// The store: its own session for groups and reads, the public log's, the
/// health check's, and until the database is first reached, the opener's.
class PgStore final : public Store {
 public:
  PgStore(const PQconninfoOption* parsed, bool writer, PgOptions options)
      : writer_(writer),
        options_(withDefaults(std::move(options))),
        connector_(parsed, writer),
        session_(connector_, options_, sessionStatements(writer)),
        log_(connector_, options_),
        health_(connector_),
        opener_([this](std::string& error) { return openInBackground(error); }, options_.events) {}

  /// Connects and creates, migrates or checks the schema; see PgSession::open.
  bool open(std::string& error, bool& unreachable) {
    std::lock_guard lock(mutex_);
    bool done = session_.open(error, unreachable);
    opened_ = done;
    return done;
  }

  /// After a start that reached no host: the opener tries again.
  bool keepOpeningInBackground(const std::string& firstError) { return opener_.start(firstError); }

  BatchResult commitBatch(std::span<const Submission> batch) override {
    BatchResult result;
    if (!writer_) {
      result.error = "PostgreSQL: the store was opened for reading";
      return result;
    }
    if (batch.empty() || !isOpen(result.error)) return result;
    std::lock_guard lock(mutex_);
    PgSession::Committing committing(session_);
    return commitPgBatch(session_, options_, batch);
  }

  FindResult find(std::string_view sha256) override {
    FindResult found;
    if (!isOpen(found.error)) return found;
    std::lock_guard lock(mutex_);
    std::string sha(sha256);
    for (int attempt = 0; attempt < 2; ++attempt) {
      bool reused = session_.conn() != nullptr;
      if (!session_.ensureConnected(found.error)) return found;
      const char* params[] = {sha.c_str()};
      PgResult r(PQexecPrepared(session_.conn(), "find", 1, params, nullptr, nullptr, 0));
      if (!pg::hasStatus(r, PGRES_TUPLES_OK)) {
        found.error = pg::errorText(r.get(), session_.conn());
        if (session_.dropIfLost() && reused && attempt == 0) {
          found.error.clear();
          continue;
        }
        return found;
      }
      if (PQntuples(r.get()) == 1) {
        Row row;
        if (!pg::readRow(r.get(), 0, row)) {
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
    if (!isOpen(error)) return false;
    std::lock_guard lock(mutex_);
    if (!session_.ensureConnected(error)) return false;
    bool done = listRows(session_.conn(), visit, error);
    if (!done) session_.abandonTransaction();
    return done;
  }

  bool keepsPublicLog() const override { return true; }

  /// A store opened for reading places nothing (the servers do) and reads
  /// the rows placed so far.
  bool sequenceLog(std::string& error) override {
    return !writer_ || (isOpen(error) && log_.sequence(error));
  }

  bool forEachLogRow(std::int64_t after, std::size_t limit,
                     const std::function<void(const LogRow&)>& visit,
                     std::string& error) override {
    return isOpen(error) && log_.forEachRow(after, limit, visit, error);
  }

  bool logSettled(std::string& error) override { return isOpen(error) && log_.settled(error); }

  bool readDeadline(std::optional<DeadlineRecord>& record, std::string& error) override {
    record.reset();
    return isOpen(error) && log_.readDeadline(record, error);
  }

  bool closeDeadline(const DeadlineClosing& closing, std::optional<DeadlineRecord>& record,
                     std::string& error) override {
    record.reset();
    if (!writer_) {
      error = "PostgreSQL: the store was opened for reading";
      return false;
    }
    return isOpen(error) && log_.closeDeadline(closing, record, error);
  }

  /// Another collector's transaction may hold rows that arrived in time
  /// until its statement limit ends a statement, or, frozen between two
  /// statements, its idle-in-transaction limit ends the session: the worst
  /// case is both, one after the other.
  std::chrono::milliseconds longestForeignTransaction() const override {
    return options_.statementTimeout + options_.idleInTransactionTimeout;
  }

  bool readLogNote(std::string_view name, std::optional<std::string>& note,
                   std::string& error) override {
    note.reset();
    return isOpen(error) && log_.readNote(name, note, error);
  }

  bool keepLogNote(std::string_view name, std::string& note, std::string& error) override {
    if (!writer_) {
      error = "PostgreSQL: the store was opened for reading";
      return false;
    }
    return isOpen(error) && log_.keepNote(name, note, error);
  }

  bool raiseSignedSize(std::uint64_t size, std::uint64_t& largest, std::string& error) override {
    largest = 0;
    if (!writer_) {
      error = "PostgreSQL: the store was opened for reading";
      return false;
    }
    return isOpen(error) && log_.raiseSignedSize(size, largest, error);
  }

  /// Never waits for the network: the caller is the server's event loop.
  bool healthy() override {
    return opened_ && health_.healthy();  // not opened_: no usable host reached since the start
  }

  void interrupt() override { session_.interrupt(); }

 private:
  static PgOptions withDefaults(PgOptions options) {
    if (!options.drawBits) options.drawBits = drawReceiptBits;
    return options;
  }

  /// True once the store has reached its database; else the reason in `error`.
  bool isOpen(std::string& error) {
    if (opened_) return true;
    error = "no database reached yet: " + opener_.error();
    return false;
  }

  /// The opener's try: a look first without the store's lock, so that
  /// requests meanwhile get their error at once instead of waiting for
  /// connect timeouts.
  bool openInBackground(std::string& error) {
    if (!connector_.connect(PgSession::connectTime, error)) return false;
    bool unreachable = true;
    return open(error, unreachable);
  }

  /// One snapshot for the whole listing, read through a cursor a thousand
  /// rows at a time. With several collectors the ids are drawn from one
  /// sequence in the order transactions reach it, so the order of arrival is
  /// the arrival time, ids breaking ties.
  static bool listRows(PGconn* conn, const std::function<void(const Row&)>& visit,
                       std::string& error) {
    std::string declare = std::string("DECLARE kelvra_rows NO SCROLL CURSOR FOR SELECT ") +
                          pg::rowColumns + " FROM submissions ORDER BY received_at_ms, id";
    std::string fetch = "FETCH " + std::to_string(fetchRows) + " FROM kelvra_rows";
    if (!pg::exec(conn, "BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY", error) ||
        !pg::exec(conn, declare.c_str(), error))
      return false;
    for (;;) {
      PgResult r(PQexec(conn, fetch.c_str()));
      if (!pg::hasStatus(r, PGRES_TUPLES_OK)) {
        error = pg::errorText(r.get(), conn);
        return false;
      }
      int count = PQntuples(r.get());
      for (int i = 0; i < count; ++i) {
        Row row;
        if (!pg::readRow(r.get(), i, row)) {
          error = "PostgreSQL: unexpected row in submissions";
          return false;
        }
        visit(row);
      }
      if (count < fetchRows) break;
    }
    return pg::exec(conn, "COMMIT", error);
  }

  const bool writer_;
  const PgOptions options_;
  const PgConnector connector_;
  std::mutex mutex_;  // guards session_: the writer thread, or verify/export
  PgSession session_;
  std::atomic<bool> opened_ = false;
  PgPublicLog log_;
  // Threads of their own, stopped first when the store goes.
  PgHealth health_;
  PgOpener opener_;
};

}  // namespace

bool isPostgresLocation(std::string_view location) {
  return location.starts_with("postgresql://") || location.starts_with("postgres://");
}

std::unique_ptr<Store> openPgStore(const std::string& uri, bool create, std::string& error,
                                   PgOptions options) {
  PgConninfo parsed = parsePgUri(uri, error);
  if (!parsed) return nullptr;
  auto store = std::make_unique<PgStore>(parsed.get(), create, std::move(options));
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
