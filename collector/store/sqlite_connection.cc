/*
 * Opens the database for reading or for batches of writes and runs its queries through statements
 * prepared at open or on first use. Opening goes from file to busy timeout to schema check, for a
 * writer then on to WAL mode and migration, and last to preparing, since a statement compiles only
 * against tables that exist. Failures come back as false, null or an error text, worded from the
 * connection's last SQLite error in most cases. keepNote, raiseSignedSize and closeDeadline each
 * begin a write transaction, so call them with none open on that connection: SQLite does not nest
 * BEGIN.
 */
#include "store/sqlite_connection.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "file_check.h"
#include "store/sqlite_file.h"
#include "store/sqlite_schema.h"
#include "store/store.h"
#include "text.h"

namespace kelvra::collector::sqlite {

namespace {

// The order is a contract with readRow, which fetches by position: id is column 0, remote_addr
// column 5. SQLite converts types silently, so a reordering here alone would give wrong fields,
// not an error.
constexpr std::string_view rowColumns =
    "id, sha256, received_at_ms, receipt, late, remote_addr";

// Call it only while the statement stands on a row, after SQLITE_ROW and before the next step.
Row readRow(sqlite3_stmt* s) {
  Row row;
  row.id = sqlite3_column_int64(s, 0);
  row.sha256 = columnText(s, 1);
  row.receivedAtMs = sqlite3_column_int64(s, 2);
  row.receipt = columnText(s, 3);
  row.late = sqlite3_column_int(s, 4) != 0;
  row.remoteAddr = columnText(s, 5);
  return row;
}

}  // namespace

std::unique_ptr<Connection> Connection::openForReading(const std::string& path, bool allowEmpty,
                                                       int busyTimeoutMs,
                                                       const SqliteOptions& options,
                                                       std::string& error) {
  Database db = openDatabase(path, SQLITE_OPEN_READONLY, options, error);
  if (!db) return nullptr;
  // Set before the schema check, so that a lock held by another process makes the first read wait
  // rather than fail at once.
  sqlite3_busy_timeout(db.get(), busyTimeoutMs);
  std::unique_ptr<Connection> c(new Connection(std::move(db)));
  if (!checkSchema(c->db_.get(), path, allowEmpty, error)) return nullptr;
  // The returned pointer tells success, not the error text: with allowEmpty a connection can come
  // back whose statements are not prepared.
  if (!c->prepareAll(/*forWriting=*/false, error)) {
    // An empty database has no table to prepare against; it is only looked at.
    if (allowEmpty) return c;
    error = path + ": " + error;
    return nullptr;
  }
  return c;
}

std::unique_ptr<Connection> Connection::openForWriting(const std::string& path,
                                                       const SqliteOptions& options,
                                                       std::string& error) {
  if (!checkWritable(path, error)) return nullptr;
  Database db = openDatabase(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, options, error);
  if (!db) return nullptr;
  // SQLite may grant a read-write request as read-only, so the connection itself is asked. A
  // nonzero answer covers both read-only (1) and an unknown database name (-1).
  if (sqlite3_db_readonly(db.get(), "main") != 0) {
    // Asks the system again for the reason, such as a read-only file system. If access is granted
    // after all, errno holds nothing useful and EACCES stands in.
    int err = ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 ? errno : EACCES;
    error = path + ": cannot write the database: " + describeErrno(err);
    return nullptr;
  }
  sqlite3_busy_timeout(db.get(), options.busyTimeoutMs);
  std::unique_ptr<Connection> c(new Connection(std::move(db)));
  // Must precede prepareAll: in a new file the tables named by the statements exist only after the
  // migration.
  if (!c->setUpForWriting(path, options, error)) return nullptr;
  if (!c->prepareAll(/*forWriting=*/true, error)) {
    error = path + ": " + error;
    return nullptr;
  }
  return c;
}

bool Connection::setUpForWriting(const std::string& path, const SqliteOptions& options,
                                 std::string& error) {
  // Only reads until the file is known to be ours (checked again here: the
  // file may have changed since it was looked at for reading).
  auto version = checkSchema(db_.get(), path, /*allowEmpty=*/true, error);
  // Tests whether a version came back, not its value, so a version of 0 would pass too.
  if (!version) return false;

  // Comes before the migration so that the schema's writes go through the log, which the
  // checkpoint below then empties. SQLite refuses to change into WAL mode inside a transaction.
  if (!useWriteAheadLog(db_.get(), path, options.fullSync, error)) return false;

  // A current schema needs no write: reopening after a failed commit (a
  // full disk, say) must not report the commit's cause as a schema failure.
  if (*version == sqliteSchemaVersion) return true;
  if (!migrateSchema(db_.get(), path, *version, options, error)) return false;
  // The new schema into the file itself: a copy of the file alone is a
  // database of ours from the start.
  if (!checkpointTruncate(error)) {
    error = path + ": " + error;
    return false;
  }
  return true;
}

// Call it outside a transaction: SQLite refuses a checkpoint on a connection that has one open.
// TRUNCATE waits for other readers and writers within the busy timeout, and a wait that runs out
// is reported as a failure.
bool Connection::checkpointTruncate(std::string& error) {
  if (sqlite3_wal_checkpoint_v2(db_.get(), "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr,
                                nullptr) != SQLITE_OK) {
    error = describe(db_.get(), "checkpoint");
    return false;
  }
  return true;
}

// Stops at the first statement that fails and leaves those after it unprepared. The reading
// statements come first because both kinds of connection need them.
bool Connection::prepareAll(bool forWriting, std::string& error) {
  const std::string select = "SELECT " + std::string(rowColumns) + " FROM submissions";
  if (!prepare(byId_, select + " WHERE id = ?1", error) ||
      !prepare(after_, "SELECT id, sha256, receipt FROM submissions WHERE id > ?1 ORDER BY id",
               error) ||
      !prepare(all_, select + " ORDER BY received_at_ms, id", error) ||
      !prepare(ping_, "SELECT max(id) FROM submissions", error)) {
    return false;
  }
  // A reader takes a database of an earlier version as it is; only writing
  // needs the current one.
  if (!forWriting) return true;
  // For a reader these stay null, and begin() and rollback() test for that. The receipt_key and
  // log_deadline tables are addressed by the fixed id 1, so each statement meets at most one row.
  return prepare(key_, "SELECT key, drawn_through FROM receipt_key WHERE id = 1", error) &&
         prepare(insert_,
                 "INSERT INTO submissions (id, sha256, received_at_ms, receipt, late, remote_addr)"
                 " VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                 error) &&
         prepare(issuedThrough_, "SELECT issued_through FROM receipt_key WHERE id = 1", error) &&
         prepare(setIssuedThrough_, "UPDATE receipt_key SET issued_through = ?1 WHERE id = 1",
                 error) &&
         prepare(recordDeadline_,
                 "INSERT INTO log_deadline (id, deadline_ms) VALUES (1, ?1)"
                 " ON CONFLICT (id) DO NOTHING",
                 error) &&
         prepare(begin_, "BEGIN IMMEDIATE", error) && prepare(commit_, "COMMIT", error) &&
         prepare(rollback_, "ROLLBACK", error);
}

// Only SQLITE_DONE counts as success; a row would be a failure too. The message is taken while the
// statement is still in use, because a later call on the connection can replace it.
bool Connection::stepOnce(const Statement& s, std::string_view what, std::string& error) {
  StatementUse use(s);
  if (sqlite3_step(use.get()) != SQLITE_DONE) {
    error = describe(db_.get(), what);
    return false;
  }
  return true;
}

// BEGIN IMMEDIATE takes the write lock at once, waiting up to the busy timeout. A batch therefore
// meets a rival writer here and not halfway, when a read lock would have to be upgraded.
bool Connection::begin(std::string& error) {
  if (!begin_) {
    error = "the database is open for reading only";
    return false;
  }
  return stepOnce(begin_, "BEGIN", error);
}

// On failure the transaction may still be open. WriteTransaction keeps its flag set in that case,
// and its destructor calls rollback().
bool Connection::commit(std::string& error) { return stepOnce(commit_, "COMMIT", error); }

// SQLite ends the transaction itself after some errors, a full disk for one, and is then back in
// autocommit mode, where ROLLBACK would be an error. The autocommit test makes a second call
// harmless.
void Connection::rollback() {
  // A failed statement or COMMIT may leave the transaction open; end it so
  // that nothing of the batch stays.
  if (rollback_ && !sqlite3_get_autocommit(db_.get())) {
    StatementUse use(rollback_);
    sqlite3_step(use.get());
  }
}

// Needs an open transaction if the row is to belong to a batch; otherwise SQLite commits it by
// itself.
bool Connection::insert(const Row& row, std::string& error) {
  StatementUse use(insert_);
  sqlite3_stmt* s = use.get();
  // The positions follow the column list of insert_: ?1 is id, ?6 is remote_addr. The flag is
  // stored as 1 or 0, and readRow takes any nonzero value as true.
  if (sqlite3_bind_int64(s, 1, row.id) != SQLITE_OK || bindText(s, 2, row.sha256) != SQLITE_OK ||
      sqlite3_bind_int64(s, 3, row.receivedAtMs) != SQLITE_OK ||
      bindText(s, 4, row.receipt) != SQLITE_OK || sqlite3_bind_int(s, 5, row.late ? 1 : 0) != SQLITE_OK ||
      bindText(s, 6, row.remoteAddr) != SQLITE_OK) {
    error = describe(db_.get(), "bind");
    return false;
  }
  // A constraint failure, such as a repeated id, undoes this statement alone. Earlier rows of the
  // batch stay in the open transaction until the caller commits or rolls back.
  if (sqlite3_step(s) != SQLITE_DONE) {
    error = describe(db_.get(), "INSERT");
    return false;
  }
  return true;
}

// Has three outcomes: true with a record, true with none when the table has no row, and false on
// an error. The reset comes first so that a failed call never leaves an older record behind.
bool Connection::readDeadline(std::optional<DeadlineRecord>& record, std::string& error) {
  record.reset();
  // Prepared on first use: a reader also asks, and only of a current schema.
  if (!deadline_ &&
      !prepare(deadline_,
               "SELECT deadline_ms, key_name, key_id, closed_at_ms FROM log_deadline WHERE id = 1",
               error)) {
    return false;
  }
  StatementUse use(deadline_);
  sqlite3_stmt* s = use.get();
  int rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) return true;
  if (rc != SQLITE_ROW) {
    error = describe(db_.get(), "log_deadline");
    return false;
  }
  DeadlineRecord r;
  r.deadlineMs = sqlite3_column_int64(s, 0);
  r.keyName = columnText(s, 1);
  r.keyId = columnText(s, 2);
  // SQLite reads NULL as 0, so without this test a deadline still open would seem closed at time
  // 0.
  if (sqlite3_column_type(s, 3) != SQLITE_NULL) r.closedAtMs = sqlite3_column_int64(s, 3);
  record = std::move(r);
  return true;
}

// True does not mean that this value was stored. With 5000 on record, a call with 6000 succeeds
// and 5000 stays; readDeadline tells which one holds.
bool Connection::recordDeadline(std::int64_t deadlineMs, std::string& error) {
  StatementUse use(recordDeadline_);
  if (sqlite3_bind_int64(use.get(), 1, deadlineMs) != SQLITE_OK ||
      sqlite3_step(use.get()) != SQLITE_DONE) {
    error = describe(db_.get(), "log_deadline");
    return false;
  }
  return true;
}

// A missing row is a failure and not an id of 0, which would look as if nothing had been issued
// yet.
std::optional<std::int64_t> Connection::issuedThrough(std::string& error) {
  StatementUse use(issuedThrough_);
  if (sqlite3_step(use.get()) != SQLITE_ROW) {
    error = describe(db_.get(), "receipt_key");
    return std::nullopt;
  }
  return sqlite3_column_int64(use.get(), 0);
}

// Overwrites the stored value without comparing, so the caller must not pass an id below
// issuedThrough(), or ids already given out would count as free.
bool Connection::setIssuedThrough(std::int64_t id, std::string& error) {
  StatementUse use(setIssuedThrough_);
  if (sqlite3_bind_int64(use.get(), 1, id) != SQLITE_OK || sqlite3_step(use.get()) != SQLITE_DONE) {
    error = describe(db_.get(), "receipt_key");
    return false;
  }
  return true;
}

// A row comes with an empty error, an unknown id with neither row nor error, and a failure with
// the error alone. Check the error before taking a missing row for an unknown id.
FindResult Connection::rowById(std::int64_t id) {
  StatementUse use(byId_);
  if (sqlite3_bind_int64(use.get(), 1, id) != SQLITE_OK) return {{}, describe(db_.get(), "bind")};
  int rc = sqlite3_step(use.get());
  if (rc == SQLITE_ROW) return {readRow(use.get()), {}};
  if (rc == SQLITE_DONE) return {};
  return {{}, describe(db_.get(), "SELECT")};
}

// The bound is exclusive: with id 5 the first row visited is 6 or later.
bool Connection::forEachRowAfter(std::int64_t id, const RowKeyVisit& visit, std::string& error) {
  StatementUse use(after_);
  sqlite3_stmt* s = use.get();
  if (sqlite3_bind_int64(s, 1, id) != SQLITE_OK) {
    error = describe(db_.get(), "bind");
    return false;
  }
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    // SQLite keeps a column's text only until the next step, so the visitor should copy whatever
    // it wants to keep.
    visit(sqlite3_column_int64(s, 0), columnView(s, 1), columnView(s, 2));
  }
  // The loop also ends on an error, perhaps after some rows were visited; on false the caller must
  // treat what it gathered as incomplete.
  if (rc != SQLITE_DONE) {
    error = describe(db_.get(), "SELECT");
    return false;
  }
  return true;
}

// A failed step, a missing row and a key of the wrong length all give the same error.
bool Connection::readReceiptKey(ReceiptPermutation::Key& key, std::int64_t& drawnThrough,
                                std::string& error) {
  StatementUse use(key_);
  // The length must match exactly before the copy below: a shorter blob would be read past its
  // end, and a NULL has 0 bytes and no memory at all.
  if (sqlite3_step(use.get()) != SQLITE_ROW ||
      sqlite3_column_bytes(use.get(), 0) != static_cast<int>(key.size())) {
    error = "the receipt key is missing or damaged";
    return false;
  }
  std::memcpy(key.data(), sqlite3_column_blob(use.get(), 0), key.size());
  drawnThrough = sqlite3_column_int64(use.get(), 1);
  return true;
}

// Rows of the same millisecond come in order of id. The read stays open while the visitor runs, so
// a slow visitor holds back a truncating checkpoint.
bool Connection::forEachRow(const std::function<void(const Row&)>& visit, std::string& error) {
  StatementUse use(all_);
  int rc;
  while ((rc = sqlite3_step(use.get())) == SQLITE_ROW) visit(readRow(use.get()));
  if (rc != SQLITE_DONE) {
    error = describe(db_.get(), "SELECT");
    return false;
  }
  return true;
}

bool Connection::countRowsByAddress(
    const std::function<void(const std::string& address, std::uint64_t rows)>& visit,
    std::string& error) {
  if (!addressCounts_ &&
      !prepare(addressCounts_,
               "SELECT remote_addr, count(*) FROM submissions GROUP BY remote_addr", error)) {
    return false;
  }
  // Collected first and visited after the block below has ended the statement's use, so no read is
  // open during the visits. An error returns before the first visit: the caller gets all the
  // counts or none.
  std::vector<std::pair<std::string, std::uint64_t>> counts;
  {
    StatementUse use(addressCounts_);
    sqlite3_stmt* s = use.get();
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      counts.emplace_back(columnText(s, 0), static_cast<std::uint64_t>(sqlite3_column_int64(s, 1)));
    }
    if (rc != SQLITE_DONE) {
      error = describe(db_.get(), "SELECT");
      return false;
    }
  }
  // Rows from a, b and a give (a, 2) and (b, 1); the query sets no order among addresses.
  for (const auto& [address, rows] : counts) visit(address, rows);
  return true;
}

// To read in pages, pass the last id visited as the next id. With ids 1, 2, 4, 5 and a limit of 2,
// starting from 0 gives 1 and 2, from 2 gives 4 and 5, and from 5 nothing, still with true. Gaps
// neither repeat nor skip a row.
bool Connection::forEachLogRow(std::int64_t id, std::size_t limit,
                               const std::function<void(const LogRow&)>& visit,
                               std::string& error) {
  if (!logRows_ &&
      !prepare(logRows_,
               "SELECT id, sha256, received_at_ms, late FROM submissions WHERE id > ?1"
               " ORDER BY id LIMIT ?2",
               error)) {
    return false;
  }
  StatementUse use(logRows_);
  sqlite3_stmt* s = use.get();
  // A limit of 0 gives no rows. One too large for a signed 64-bit value turns negative, which
  // SQLite takes as no limit.
  if (sqlite3_bind_int64(s, 1, id) != SQLITE_OK ||
      sqlite3_bind_int64(s, 2, static_cast<std::int64_t>(limit)) != SQLITE_OK) {
    error = describe(db_.get(), "bind");
    return false;
  }
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    visit(LogRow{sqlite3_column_int64(s, 0), columnText(s, 1), sqlite3_column_int64(s, 2),
                 sqlite3_column_int(s, 3) != 0});
  }
  if (rc != SQLITE_DONE) {
    error = describe(db_.get(), "SELECT");
    return false;
  }
  return true;
}

// An aggregate without GROUP BY gives one row even for an empty table, so a row shows that the
// table could be read, not that it holds anything.
bool Connection::ping() {
  StatementUse use(ping_);
  return sqlite3_step(use.get()) == SQLITE_ROW;
}

// Begins no transaction, so inside a caller's transaction it sees that transaction's own writes;
// keepNote and raiseSignedSize rely on this.
bool readNote(Connection& c, std::string_view name, std::optional<std::string>& note,
              std::string& error) {
  sqlite3* db = c.handle();
  Statement s;
  if (!prepare(db, s, "SELECT note FROM log_notes WHERE name = ?1", error)) return false;
  if (bindText(s.get(), 1, name) != SQLITE_OK) {
    error = describe(db, "bind");
    return false;
  }
  int rc = sqlite3_step(s.get());
  note.reset();
  if (rc == SQLITE_ROW) note = columnText(s.get(), 0);
  // No row is a success with an empty note; only other results are errors.
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    error = describe(db, "SELECT");
    return false;
  }
  return true;
}

bool keepNote(Connection& c, std::string_view name, std::string& note, std::string& error) {
  sqlite3* db = c.handle();
  WriteTransaction transaction(c);
  if (!transaction.begin(error)) return false;
  // Declared after the transaction and so destroyed before it: the statement is finalized by the
  // time a rollback runs.
  Statement s;
  // With "a" stored and "b" offered, the insert is ignored and still ends in SQLITE_DONE, and the
  // read below finds "a".
  if (!prepare(db, s, "INSERT OR IGNORE INTO log_notes (name, note) VALUES (?1, ?2)", error)) {
    return false;
  }
  if (bindText(s.get(), 1, name) != SQLITE_OK || bindText(s.get(), 2, note) != SQLITE_OK ||
      sqlite3_step(s.get()) != SQLITE_DONE) {
    error = describe(db, "INSERT");
    return false;
  }
  std::optional<std::string> stored;
  // Read before the commit, so no other writer can come between the insert and the read. The
  // caller's note changes only after the commit has succeeded.
  if (!readNote(c, name, stored, error) || !transaction.commit(error)) return false;
  if (stored) note = *stored;
  return true;
}

bool raiseSignedSize(Connection& c, std::uint64_t size, std::uint64_t& largest,
                     std::string& error) {
  sqlite3* db = c.handle();
  // Begun before the read, so that two callers cannot both see 40 and then let a write of 45
  // replace one of 50.
  WriteTransaction transaction(c);
  if (!transaction.begin(error)) return false;
  std::optional<std::string> stored;
  if (!readNote(c, signedSizeNoteName, stored, error)) return false;
  largest = 0;
  // A note that does not parse stops the call rather than being overwritten. Without a note,
  // largest stays 0.
  if (stored && !parseSignedSize(*stored, largest)) {
    error = "the log's note " + std::string(signedSizeNoteName) + " is not a size: " +
            printableLine(*stored);
    return false;
  }
  // With 40 stored, a size of 50 is written and becomes the largest; a size of 30 writes nothing
  // and 40 is returned. Either way the commit below ends the transaction, and largest counts only
  // if that succeeds.
  if (size > largest) {
    Statement s;
    if (!prepare(db, s, "INSERT OR REPLACE INTO log_notes (name, note) VALUES (?1, ?2)", error)) {
      return false;
    }
    std::string text = std::to_string(size);
    if (bindText(s.get(), 1, signedSizeNoteName) != SQLITE_OK ||
        bindText(s.get(), 2, text) != SQLITE_OK || sqlite3_step(s.get()) != SQLITE_DONE) {
      error = describe(db, "INSERT");
      return false;
    }
    largest = size;
  }
  return transaction.commit(error);
}

bool closeDeadline(Connection& c, const DeadlineClosing& closing,
                   std::optional<DeadlineRecord>& record, std::string& error) {
  sqlite3* db = c.handle();
  // The write transaction is SQLite's one: no batch runs meanwhile, and
  // every batch after it reads the closed record in its own.
  WriteTransaction transaction(c);
  if (!transaction.begin(error) || !c.readDeadline(record, error)) return false;
  // Already closed: the first closing stands, and the destructor ends the transaction with nothing
  // written.
  if (record && record->closed()) return true;
  // The caller's clock judges lateness here (one process writes the file):
  // past the deadline by the margin, and nothing of its own that arrived
  // in time still waiting for its commit.
  const bool due = closing.adopt ||
                   (closing.nowMs >= closing.notBeforeMs &&
                    (!closing.pendingArrivalMs || *closing.pendingArrivalMs >= closing.firstLateMs));
  // Not due is a success as well, so the caller must look at the record to see whether it is
  // closed. With notBeforeMs 1000, firstLateMs 900 and nowMs 1000, a pending arrival at 899 holds
  // the closing back, while one at 900, or none, lets it go on. With adopt neither test applies.
  if (!due) return true;
  Statement s;
  // Inserts a closed record when none exists, and otherwise closes the open one if its deadline is
  // the same. With 900 on record and 950 asked for, the WHERE fails, nothing changes, and the step
  // still ends in SQLITE_DONE.
  if (!prepare(db, s,
               "INSERT INTO log_deadline (id, deadline_ms, key_name, key_id, closed_at_ms)"
               " VALUES (1, ?1, ?2, ?3, ?4)"
               " ON CONFLICT (id) DO UPDATE SET key_name = excluded.key_name,"
               " key_id = excluded.key_id, closed_at_ms = excluded.closed_at_ms"
               " WHERE closed_at_ms IS NULL AND deadline_ms = excluded.deadline_ms",
               error)) {
    return false;
  }
  if (sqlite3_bind_int64(s.get(), 1, closing.deadlineMs) != SQLITE_OK ||
      bindText(s.get(), 2, closing.keyName) != SQLITE_OK ||
      bindText(s.get(), 3, closing.keyId) != SQLITE_OK ||
      sqlite3_bind_int64(s.get(), 4, closing.nowMs) != SQLITE_OK ||
      sqlite3_step(s.get()) != SQLITE_DONE) {
    error = describe(db, "log_deadline");
    return false;
  }
  // Reads back what is really stored, since the statement does not say whether it changed
  // anything. The record counts only when the commit succeeds too.
  return c.readDeadline(record, error) && transaction.commit(error);
}

}  // namespace kelvra::collector::sqlite
