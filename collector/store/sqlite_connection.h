// One connection of the SQLite store to its database, with its prepared
// statements, and the write transaction of a batch.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "store/checksum_index.h"
#include "store/receipt.h"
#include "store/sqlite_handles.h"
#include "store/sqlite_store.h"

namespace kelvra::collector::sqlite {

class Connection {
 public:
  /// Opens the existing database `path` for reading only, after checking
  /// that it is ours; with `allowEmpty` a database without any table (a new
  /// or empty file) passes too. Writes nothing, whatever the file holds.
  static std::unique_ptr<Connection> openForReading(const std::string& path, bool allowEmpty,
                                                    int busyTimeoutMs,
                                                    const SqliteOptions& options,
                                                    std::string& error);
  /// Opens `path` for writing, creating the file as needed: refuses a file
  /// or directory this process cannot write, checks that the database is
  /// ours before anything is written, then sets WAL mode and creates or
  /// migrates the schema (checkpointed at once, so the file alone holds it).
  static std::unique_ptr<Connection> openForWriting(const std::string& path,
                                                    const SqliteOptions& options,
                                                    std::string& error);

  /// Starts the write transaction of a batch: SQLite lets one connection
  /// at a time, of any process, hold it until commit or rollback.
  bool begin(std::string& error);
  bool commit(std::string& error);
  /// Ends an open transaction, keeping nothing of it.
  void rollback();
  std::optional<std::int64_t> pageSize(std::string& error) {
    return queryInt(db_.get(), "PRAGMA page_size", error);
  }
  /// The smallest id in the table (1 when it is empty).
  std::optional<std::int64_t> smallestId(std::string& error) {
    return queryInt(db_.get(), "SELECT coalesce(min(id), 1) FROM submissions", error);
  }
  /// The last id that may have been issued, reserved ids included
  /// (receipt_key.issued_through); ids after it are free even when rows
  /// were deleted by hand.
  std::optional<std::int64_t> issuedThrough(std::string& error);
  /// Records `id` as the last id that may be issued, in the transaction.
  bool setIssuedThrough(std::int64_t id, std::string& error);
  /// The deadline record (log_deadline), inside the transaction when one
  /// is open; nothing when none is kept.
  bool readDeadline(std::optional<DeadlineRecord>& record, std::string& error);
  /// Records `deadlineMs` as the deadline the rows are judged against,
  /// unless one is recorded already, in the batch's transaction.
  bool recordDeadline(std::int64_t deadlineMs, std::string& error);
  /// Appends `row` with its own id; fails on an id already used.
  bool insert(const Row& row, std::string& error);
  /// The row with `id`, or nothing.
  FindResult rowById(std::int64_t id);
  /// Calls `visit(id, sha256, receipt)` for every row after `id`, in order of id.
  bool forEachRowAfter(std::int64_t id, const RowKeyVisit& visit, std::string& error);
  /// The receipt permutation's key and the last id with a drawn receipt.
  bool readReceiptKey(ReceiptPermutation::Key& key, std::int64_t& drawnThrough, std::string& error);
  bool forEachRow(const std::function<void(const Row&)>& visit, std::string& error);
  /// The rows per remote address, counted by SQLite in one pass over the
  /// table (no Row made of each); `visit` runs once the statement is done.
  bool countRowsByAddress(
      const std::function<void(const std::string& address, std::uint64_t rows)>& visit,
      std::string& error);
  /// The public log's rows after `id`, at most `limit`, in order of id.
  bool forEachLogRow(std::int64_t id, std::size_t limit,
                     const std::function<void(const LogRow&)>& visit, std::string& error);
  bool ping();
  /// Copies the log into the database file and empties the log.
  bool checkpointTruncate(std::string& error);
  sqlite3* handle() const { return db_.get(); }

 private:
  explicit Connection(Database db) : db_(std::move(db)) {}

  bool prepare(Statement& s, std::string_view sql, std::string& error) {
    return sqlite::prepare(db_.get(), s, sql, error);
  }
  /// Steps `s`, a statement that gives no rows, once.
  bool stepOnce(const Statement& s, std::string_view what, std::string& error);
  /// WAL mode, the sync level, and the current schema.
  bool setUpForWriting(const std::string& path, const SqliteOptions& options,
                       std::string& error);
  bool prepareAll(bool forWriting, std::string& error);

  Database db_;  // declared first: the statements below are finalized before it closes
  Statement byId_;
  Statement after_;
  Statement all_;
  Statement ping_;
  Statement key_;
  Statement insert_;
  Statement issuedThrough_;
  Statement setIssuedThrough_;
  Statement deadline_;
  Statement recordDeadline_;
  Statement begin_;
  Statement commit_;
  Statement rollback_;
  Statement logRows_;  // prepared on first use
  Statement addressCounts_;  // prepared on first use
};

/// A write transaction of a connection: rolled back when it ends without
/// commit(), whichever way it ends (an error, an exception), so that a
/// batch that failed never leaves BEGIN IMMEDIATE open for the next.
class WriteTransaction {
 public:
  explicit WriteTransaction(Connection& c) : c_(c) {}
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  ~WriteTransaction() {
    if (open_) c_.rollback();
  }
  bool begin(std::string& error) { return open_ = c_.begin(error); }
  bool commit(std::string& error) {
    if (!c_.commit(error)) return false;
    open_ = false;
    return true;
  }

 private:
  Connection& c_;
  bool open_ = false;
};

/// The public log's note stored under `name`, or nothing, read through `c`.
bool readNote(Connection& c, std::string_view name, std::optional<std::string>& note,
              std::string& error);
/// Stores `note` under `name` unless a note is stored there, in a write
/// transaction of its own on `c`; `note` becomes the one stored.
bool keepNote(Connection& c, std::string_view name, std::string& note, std::string& error);

/// Store::raiseSignedSize in a write transaction of its own on `c`.
bool raiseSignedSize(Connection& c, std::uint64_t size, std::uint64_t& largest,
                     std::string& error);

/// Store::closeDeadline on `c`, in a write transaction of its own, judged
/// by the caller's clock as `closing` gives it.
bool closeDeadline(Connection& c, const DeadlineClosing& closing,
                   std::optional<DeadlineRecord>& record, std::string& error);

/// The rows after an id, as the index reads them, through `c`.
inline RowReader rowsAfter(Connection& c) {
  return [&c](std::int64_t id, const RowKeyVisit& visit, std::string& error) {
    return c.forEachRowAfter(id, visit, error);
  };
}

}  // namespace kelvra::collector::sqlite
