#include "store/sqlite_store.h"

#include <fcntl.h>
#include <nettle/aes.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <limits>
#include <span>
#include <array>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "store/checkpointer.h"
#include "store/checksum_index.h"
#include "file_check.h"

namespace kelvra::collector {

namespace {

struct DatabaseCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, DatabaseCloser>;

struct StatementFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

/// Resets a prepared statement and its bindings when one use of it ends,
/// whichever way it ends, so the next use starts clean and no read
/// transaction stays open behind a half-stepped SELECT.
class StatementUse {
 public:
  explicit StatementUse(const Statement& s) : s_(s.get()) {}
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;
  ~StatementUse() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_;
};

// The table of version 1: both the checksum and the receipt carried a
// unique index, so every row added a random key to two B-trees and rewrote
// a page of each. Kept verbatim: it is what a database of version 1 holds.
constexpr std::string_view submissionsVersion1 =
    "CREATE TABLE submissions ("
    " id INTEGER PRIMARY KEY,"
    " sha256 TEXT NOT NULL UNIQUE CHECK (length(sha256) = 64),"
    " received_at_ms INTEGER NOT NULL,"
    " receipt TEXT NOT NULL UNIQUE CHECK (length(receipt) = 9),"
    " late INTEGER NOT NULL CHECK (late IN (0, 1)),"
    " remote_addr TEXT NOT NULL)";

// Version 2: rows are appended in id order and nothing else is indexed, so
// a batch rewrites only the table's last page or two. One row per checksum
// and unique receipts hold by construction instead of by index: see
// SqliteStore::writeBatch and SqliteStore::assignReceipt.
constexpr std::string_view submissionsVersion2 =
    "CREATE TABLE submissions ("
    " id INTEGER PRIMARY KEY,"
    " sha256 TEXT NOT NULL CHECK (length(sha256) = 64),"
    " received_at_ms INTEGER NOT NULL,"
    " receipt TEXT NOT NULL CHECK (length(receipt) = 9),"
    " late INTEGER NOT NULL CHECK (late IN (0, 1)),"
    " remote_addr TEXT NOT NULL)";

// The key of the receipt permutation, drawn once when the table is made.
// Rows up to drawn_through kept the random codes of version 1; later rows
// get the permutation of their id. Anyone who can read this key can read
// every receipt from the table beside it anyway.
constexpr std::string_view receiptKeyVersion2 =
    "CREATE TABLE receipt_key ("
    " id INTEGER PRIMARY KEY CHECK (id = 1),"
    " key BLOB NOT NULL CHECK (length(key) = 16),"
    " drawn_through INTEGER NOT NULL)";

// Version 3: the public log's signed notes that must never change once
// published (the deadline checkpoint), one per name. The log's entries are
// the submissions themselves, in order of id.
constexpr std::string_view logNotesVersion3 =
    "CREATE TABLE log_notes ("
    " name TEXT PRIMARY KEY,"
    " note TEXT NOT NULL) WITHOUT ROWID";

// The schema, one step per version: step i takes user_version i to i + 1.
// A later version appends a step and never changes an earlier one. A step
// that creates receipt_key leaves it empty; its row is written with a key
// drawn in the same transaction (see Connection::setUpForWriting).
const std::string migrations[] = {
    std::string(submissionsVersion1),
    // The table is built anew, as SQLite cannot drop a UNIQUE constraint;
    // ids, and so the order of arrival and the receipts, are kept.
    "ALTER TABLE submissions RENAME TO submissions_version1;" + std::string(submissionsVersion2) +
        ";"
        "INSERT INTO submissions (id, sha256, received_at_ms, receipt, late, remote_addr)"
        " SELECT id, sha256, received_at_ms, receipt, late, remote_addr"
        " FROM submissions_version1 ORDER BY id;"
        "DROP TABLE submissions_version1;" +
        std::string(receiptKeyVersion2),
    std::string(logNotesVersion3),
};
static_assert(std::size(migrations) == sqliteSchemaVersion);

/// The CREATE TABLE texts a database of `version` holds, as SQLite keeps
/// them in sqlite_schema, in order of name. A database is taken for ours
/// only when its tables are exactly these; a user_version alone proves
/// nothing (other programs set it too).
std::vector<std::string_view> tablesOfVersion(std::int64_t version) {
  if (version == 1) return {submissionsVersion1};
  if (version == 2) return {receiptKeyVersion2, submissionsVersion2};
  return {logNotesVersion3, receiptKeyVersion2, submissionsVersion2};
}

constexpr std::string_view rowColumns =
    "id, sha256, received_at_ms, receipt, late, remote_addr";

// The sequence numbers a receipt can be made of: the permutation's domain.
constexpr std::int64_t lastReceiptId = static_cast<std::int64_t>(ReceiptPermutation::domain) - 1;

std::string describe(sqlite3* db, std::string_view what) {
  std::string text(what);
  text += ": ";
  text += db ? sqlite3_errmsg(db) : "out of memory";
  if (db) text += " (" + std::to_string(sqlite3_extended_errcode(db)) + ")";
  return text;
}

/// The text of a column, valid until the statement steps or is reset.
std::string_view columnView(sqlite3_stmt* s, int col) {
  const unsigned char* text = sqlite3_column_text(s, col);
  if (!text) return {};
  return std::string_view(reinterpret_cast<const char*>(text),
                          static_cast<std::size_t>(sqlite3_column_bytes(s, col)));
}

std::string columnText(sqlite3_stmt* s, int col) { return std::string(columnView(s, col)); }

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

// The bound texts outlive every step: statements are reset before they go.
int bindText(sqlite3_stmt* s, int index, std::string_view text) {
  return sqlite3_bind_text64(s, index, text.data(), text.size(), /*SQLITE_STATIC*/ nullptr,
                             SQLITE_UTF8);
}

/// How the database file at a path looked before anything opened it.
enum class FileKind { missing, present };

std::string fileTypeName(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

/// Looks at `path` before SQLite is given it, and refuses what must never
/// become a database: anything but a regular file. SQLite would put a
/// "-journal" beside a device (/dev/null), block for good opening a FIFO,
/// and give a bare I/O error for a directory. A missing path is fine only
/// when the database is to be created. Only stat(2): nothing is opened, so
/// no lock of another connection to the file in this process is disturbed.
bool inspectFile(const std::string& path, bool create, FileKind& kind, std::string& error) {
  struct stat statFi {};
  if (::stat(path.c_str(), &statFi) != 0) {
    int err = errno;
    if (err == ENOENT && create) {
      kind = FileKind::missing;
      return true;
    }
    error = path + ": " + describeErrno(err);
    return false;
  }
  if (!S_ISREG(statFi.st_mode)) {
    error = path + ": " + fileTypeName(statFi.st_mode) + ", not a database file";
    return false;
  }
  kind = FileKind::present;
  return true;
}

/// True when `path` has a hot rollback journal of a transaction that began
/// on an empty file: the first start of a database, cut short (by a power
/// cut, say) while it switched the new file to WAL mode. A read-only
/// connection cannot roll that back, and rolling it back only empties the
/// file again, whoever made it: nothing stored is lost. A database in WAL
/// mode never has such a journal.
bool isInterruptedFirstStart(const std::string& path) {
  int fd = ::open((path + "-journal").c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  unsigned char header[20] = {};
  struct stat statFi {};
  bool regular = ::fstat(fd, &statFi) == 0 && S_ISREG(statFi.st_mode);
  bool read = regular && ::pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
  ::close(fd);
  static constexpr unsigned char magic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
  // Bytes 16..19: the database's size in pages when the transaction began.
  return read && std::memcmp(header, magic, sizeof magic) == 0 && header[16] == 0 &&
         header[17] == 0 && header[18] == 0 && header[19] == 0;
}

/// Lets SQLite roll back such a journal: a read through a connection that
/// may write does it.
void rollBackFirstStart(const std::string& path, const SqliteOptions& options) {
  sqlite3* raw = nullptr;
  sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE,
                  options.vfs.empty() ? nullptr : options.vfs.c_str());
  Database db(raw);
  if (db) sqlite3_exec(db.get(), "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr);
}

/// The directory that holds `path`, where SQLite creates the log beside it.
std::string directoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

/// The identity of the file at `path` (device and inode), or nothing.
std::optional<std::pair<dev_t, ino_t>> identityOf(const std::string& path) {
  struct stat statFi {};
  if (::stat(path.c_str(), &statFi) != 0) return std::nullopt;
  return std::pair{statFi.st_dev, statFi.st_ino};
}

/// Refuses a database this process cannot write: SQLite creates the log and
/// its index beside the file, and silently opens a file it may not write for
/// reading only. Found out at start, not at the first commit. access(2)
/// also reports a read-only file system to root.
bool checkWritable(const std::string& path, std::string& error) {
  std::string directory = directoryOf(path);
  if (::faccessat(AT_FDCWD, directory.c_str(), W_OK, AT_EACCESS) != 0) {
    error = path + ": cannot write in its directory " + directory + ": " + describeErrno(errno);
    return false;
  }
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT) {
    error = path + ": cannot write the database: " + describeErrno(errno);
    return false;
  }
  return true;
}

/// One open database connection with its prepared statements.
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
    return queryInt("PRAGMA page_size", error);
  }
  /// The smallest id in the table (1 when it is empty).
  std::optional<std::int64_t> smallestId(std::string& error) {
    return queryInt("SELECT coalesce(min(id), 1) FROM submissions", error);
  }
  /// Appends `row` with its own id; fails on an id already used.
  bool insert(const Row& row, std::string& error);
  /// The row with `id`, or nothing.
  FindResult rowById(std::int64_t id);
  /// Calls `visit(id, sha256, receipt)` for every row after `id`, in order of id.
  bool forEachRowAfter(std::int64_t id, const RowKeyVisit& visit, std::string& error);
  /// The receipt permutation's key and the last id with a drawn receipt.
  bool readReceiptKey(ReceiptPermutation::Key& key, std::int64_t& drawnThrough, std::string& error);
  bool forEachRow(const std::function<void(const Row&)>& visit, std::string& error);
  /// The public log's rows after `id`, at most `limit`, in order of id.
  bool forEachLogRow(std::int64_t id, std::size_t limit,
                     const std::function<void(const LogRow&)>& visit, std::string& error);
  /// The note stored under `name`, or nothing.
  bool readNote(std::string_view name, std::optional<std::string>& note, std::string& error);
  /// Stores `note` under `name` unless a note is stored there, in a write
  /// transaction of its own; `note` becomes the one stored.
  bool keepNote(std::string_view name, std::string& note, std::string& error);
  bool ping();
  /// Copies the log into the database file and empties the log.
  bool checkpointTruncate(std::string& error);
  sqlite3* handle() const { return db_.get(); }

 private:
  explicit Connection(Database db) : db_(std::move(db)) {}

  static Database openRaw(const std::string& path, int flags, const SqliteOptions& options,
                          std::string& error);
  bool prepare(Statement& s, std::string_view sql, std::string& error);
  /// Steps `s`, a statement that gives no rows, once.
  bool stepOnce(const Statement& s, std::string_view what, std::string& error);
  /// Runs every statement of `sql`.
  bool exec(const std::string& sql, std::string& error);
  /// Reads one integer from `sql`; nothing on failure.
  std::optional<std::int64_t> queryInt(std::string_view sql, std::string& error);
  /// The schema version after checking that the database is ours (reads only).
  std::optional<std::int64_t> checkSchema(const std::string& path, bool allowEmpty,
                                          std::string& error);
  bool setUpForWriting(const std::string& path, const SqliteOptions& options,
                       std::string& error);
  bool prepareAll(bool forWriting, std::string& error);
  /// Draws the receipt permutation's key into receipt_key (in the
  /// migration's transaction).
  bool writeReceiptKey(const SqliteOptions& options, std::string& error);

  Database db_;  // declared first: the statements below are finalized before it closes
  Statement byId_;
  Statement after_;
  Statement all_;
  Statement ping_;
  Statement key_;
  Statement insert_;
  Statement begin_;
  Statement commit_;
  Statement rollback_;
  Statement logRows_;  // prepared on first use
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

bool Connection::prepare(Statement& s, std::string_view sql, std::string& error) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  s.reset(raw);
  if (rc != SQLITE_OK) {
    error = describe(db_.get(), "prepare");
    return false;
  }
  return true;
}

bool Connection::exec(const std::string& sql, std::string& error) {
  // Every statement of `sql`: a migration step holds several.
  if (sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    error = describe(db_.get(), sql);
    return false;
  }
  return true;
}

std::optional<std::int64_t> Connection::queryInt(std::string_view sql, std::string& error) {
  Statement s;
  if (!prepare(s, sql, error)) return std::nullopt;
  int rc = sqlite3_step(s.get());
  if (rc != SQLITE_ROW) {
    error = describe(db_.get(), sql);
    return std::nullopt;
  }
  return sqlite3_column_int64(s.get(), 0);
}

std::optional<std::int64_t> Connection::checkSchema(const std::string& path, bool allowEmpty,
                                                    std::string& error) {
  std::string cause;
  auto version = queryInt("PRAGMA user_version", cause);
  if (!version) {
    error = path + ": not a readable database: " + cause;
    return std::nullopt;
  }
  if (*version > sqliteSchemaVersion) {
    error = path + ": database schema version " + std::to_string(*version) +
            " is newer than this program knows (" + std::to_string(sqliteSchemaVersion) +
            "); use a later kelvra-collector";
    return std::nullopt;
  }
  std::vector<std::string> tables;
  {
    Statement s;
    if (!prepare(s,
                 "SELECT sql FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"
                 " ORDER BY name",
                 cause)) {
      error = path + ": not a readable database: " + cause;
      return std::nullopt;
    }
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) tables.push_back(columnText(s.get(), 0));
    if (rc != SQLITE_DONE) {
      error = path + ": not a readable database: " + describe(db_.get(), "sqlite_schema");
      return std::nullopt;
    }
  }
  if (*version == 0) {
    if (!tables.empty()) {
      error = path + ": a database of another program (tables but no collector schema)";
      return std::nullopt;
    }
    if (!allowEmpty) {
      error = path + ": holds no collector database";
      return std::nullopt;
    }
    return version;
  }
  const auto expected = tablesOfVersion(*version);
  bool same = tables.size() == expected.size();
  for (std::size_t i = 0; same && i < tables.size(); ++i) same = tables[i] == expected[i];
  if (!same) {
    error = path + ": a database of another program (user_version " + std::to_string(*version) +
            " but not the collector's tables)";
    return std::nullopt;
  }
  return version;
}

Database Connection::openRaw(const std::string& path, int flags, const SqliteOptions& options,
                             std::string& error) {
  sqlite3* raw = nullptr;
  std::string name = path;
  if (options.immutable && (flags & SQLITE_OPEN_READONLY)) {
    // file:PATH?immutable=1, the path's own '?', '#' and '%' escaped.
    name = "file:";
    for (char c : path) {
      if (c == '?' || c == '#' || c == '%') {
        char escaped[4];
        std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
        name += escaped;
      } else {
        name += c;
      }
    }
    name += "?immutable=1";
    flags |= SQLITE_OPEN_URI;
  }
  int rc = sqlite3_open_v2(name.c_str(), &raw, flags | SQLITE_OPEN_EXRESCODE,
                           options.vfs.empty() ? nullptr : options.vfs.c_str());
  Database db(raw);
  if (rc != SQLITE_OK) {
    error = path + ": " + describe(db.get(), "open");
    return nullptr;
  }
  return db;
}

std::unique_ptr<Connection> Connection::openForReading(const std::string& path, bool allowEmpty,
                                                       int busyTimeoutMs,
                                                       const SqliteOptions& options,
                                                       std::string& error) {
  Database db = openRaw(path, SQLITE_OPEN_READONLY, options, error);
  if (!db) return nullptr;
  sqlite3_busy_timeout(db.get(), busyTimeoutMs);
  std::unique_ptr<Connection> c(new Connection(std::move(db)));
  if (!c->checkSchema(path, allowEmpty, error)) return nullptr;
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
  Database db = openRaw(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, options, error);
  if (!db) return nullptr;
  if (sqlite3_db_readonly(db.get(), "main") != 0) {
    int err = ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 ? errno : EACCES;
    error = path + ": cannot write the database: " + describeErrno(err);
    return nullptr;
  }
  sqlite3_busy_timeout(db.get(), options.busyTimeoutMs);
  std::unique_ptr<Connection> c(new Connection(std::move(db)));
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
  auto version = checkSchema(path, /*allowEmpty=*/true, error);
  if (!version) return false;

  std::string mode;
  {
    Statement s;
    if (!prepare(s, "PRAGMA journal_mode = WAL", error)) return false;
    if (sqlite3_step(s.get()) != SQLITE_ROW) {
      error = path + ": " + describe(db_.get(), "PRAGMA journal_mode = WAL");
      return false;
    }
    mode = columnText(s.get(), 0);
  }
  if (mode != "wal") {
    error = path + ": the database cannot use write-ahead logging (journal mode " + mode + ")";
    return false;
  }
  if (!exec(options.fullSync ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL",
            error)) {
    return false;
  }

  // A current schema needs no write: reopening after a failed commit (a
  // full disk, say) must not report the commit's cause as a schema failure.
  if (*version == sqliteSchemaVersion) return true;

  // Migrate inside one write transaction, reading the version again there:
  // another process may have migrated since the check above.
  if (!exec("BEGIN IMMEDIATE", error)) return false;
  version = queryInt("PRAGMA user_version", error);
  bool done = version.has_value();
  for (auto v = version.value_or(0); done && v < sqliteSchemaVersion; ++v) {
    done = exec(migrations[v], error);
  }
  if (done && version.value_or(0) < 2) done = writeReceiptKey(options, error);
  done = done && exec("PRAGMA user_version = " + std::to_string(sqliteSchemaVersion), error) &&
         exec("COMMIT", error);
  if (!done) {
    std::string ignored;
    if (!sqlite3_get_autocommit(db_.get())) exec("ROLLBACK", ignored);
    error = path + ": creating the schema failed: " + error;
    return false;
  }
  // The new schema into the file itself: a copy of the file alone is a
  // database of ours from the start.
  if (!checkpointTruncate(error)) {
    error = path + ": " + error;
    return false;
  }
  return true;
}

bool Connection::writeReceiptKey(const SqliteOptions& options, std::string& error) {
  ReceiptPermutation::Key key{};
  if (options.drawKey ? !options.drawKey(key, error) : !fillRandom(key, error)) {
    error = "drawing the receipt key: " + error;
    return false;
  }
  Statement s;
  if (!prepare(s,
               "INSERT INTO receipt_key (id, key, drawn_through)"
               " SELECT 1, ?1, coalesce(max(id), 0) FROM submissions",
               error)) {
    return false;
  }
  if (sqlite3_bind_blob(s.get(), 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT) !=
          SQLITE_OK ||
      sqlite3_step(s.get()) != SQLITE_DONE) {
    error = describe(db_.get(), "receipt_key");
    return false;
  }
  return true;
}

bool Connection::checkpointTruncate(std::string& error) {
  if (sqlite3_wal_checkpoint_v2(db_.get(), "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr,
                                nullptr) != SQLITE_OK) {
    error = describe(db_.get(), "checkpoint");
    return false;
  }
  return true;
}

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
  return prepare(key_, "SELECT key, drawn_through FROM receipt_key WHERE id = 1", error) &&
         prepare(insert_,
                 "INSERT INTO submissions (id, sha256, received_at_ms, receipt, late, remote_addr)"
                 " VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                 error) &&
         prepare(begin_, "BEGIN IMMEDIATE", error) && prepare(commit_, "COMMIT", error) &&
         prepare(rollback_, "ROLLBACK", error);
}

bool Connection::stepOnce(const Statement& s, std::string_view what, std::string& error) {
  StatementUse use(s);
  if (sqlite3_step(use.get()) != SQLITE_DONE) {
    error = describe(db_.get(), what);
    return false;
  }
  return true;
}

bool Connection::begin(std::string& error) {
  if (!begin_) {
    error = "the database is open for reading only";
    return false;
  }
  return stepOnce(begin_, "BEGIN", error);
}

bool Connection::commit(std::string& error) { return stepOnce(commit_, "COMMIT", error); }

void Connection::rollback() {
  // A failed statement or COMMIT may leave the transaction open; end it so
  // that nothing of the batch stays.
  if (rollback_ && !sqlite3_get_autocommit(db_.get())) {
    StatementUse use(rollback_);
    sqlite3_step(use.get());
  }
}

bool Connection::insert(const Row& row, std::string& error) {
  StatementUse use(insert_);
  sqlite3_stmt* s = use.get();
  if (sqlite3_bind_int64(s, 1, row.id) != SQLITE_OK || bindText(s, 2, row.sha256) != SQLITE_OK ||
      sqlite3_bind_int64(s, 3, row.receivedAtMs) != SQLITE_OK ||
      bindText(s, 4, row.receipt) != SQLITE_OK || sqlite3_bind_int(s, 5, row.late ? 1 : 0) != SQLITE_OK ||
      bindText(s, 6, row.remoteAddr) != SQLITE_OK) {
    error = describe(db_.get(), "bind");
    return false;
  }
  if (sqlite3_step(s) != SQLITE_DONE) {
    error = describe(db_.get(), "INSERT");
    return false;
  }
  return true;
}

FindResult Connection::rowById(std::int64_t id) {
  StatementUse use(byId_);
  if (sqlite3_bind_int64(use.get(), 1, id) != SQLITE_OK) return {{}, describe(db_.get(), "bind")};
  int rc = sqlite3_step(use.get());
  if (rc == SQLITE_ROW) return {readRow(use.get()), {}};
  if (rc == SQLITE_DONE) return {};
  return {{}, describe(db_.get(), "SELECT")};
}

bool Connection::forEachRowAfter(std::int64_t id, const RowKeyVisit& visit, std::string& error) {
  StatementUse use(after_);
  sqlite3_stmt* s = use.get();
  if (sqlite3_bind_int64(s, 1, id) != SQLITE_OK) {
    error = describe(db_.get(), "bind");
    return false;
  }
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    visit(sqlite3_column_int64(s, 0), columnView(s, 1), columnView(s, 2));
  }
  if (rc != SQLITE_DONE) {
    error = describe(db_.get(), "SELECT");
    return false;
  }
  return true;
}

bool Connection::readReceiptKey(ReceiptPermutation::Key& key, std::int64_t& drawnThrough,
                                std::string& error) {
  StatementUse use(key_);
  if (sqlite3_step(use.get()) != SQLITE_ROW ||
      sqlite3_column_bytes(use.get(), 0) != static_cast<int>(key.size())) {
    error = "the receipt key is missing or damaged";
    return false;
  }
  std::memcpy(key.data(), sqlite3_column_blob(use.get(), 0), key.size());
  drawnThrough = sqlite3_column_int64(use.get(), 1);
  return true;
}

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

bool Connection::readNote(std::string_view name, std::optional<std::string>& note,
                          std::string& error) {
  Statement s;
  if (!prepare(s, "SELECT note FROM log_notes WHERE name = ?1", error)) return false;
  if (bindText(s.get(), 1, name) != SQLITE_OK) {
    error = describe(db_.get(), "bind");
    return false;
  }
  int rc = sqlite3_step(s.get());
  note.reset();
  if (rc == SQLITE_ROW) note = columnText(s.get(), 0);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    error = describe(db_.get(), "SELECT");
    return false;
  }
  return true;
}

bool Connection::keepNote(std::string_view name, std::string& note, std::string& error) {
  WriteTransaction transaction(*this);
  if (!transaction.begin(error)) return false;
  Statement s;
  if (!prepare(s, "INSERT OR IGNORE INTO log_notes (name, note) VALUES (?1, ?2)", error)) {
    return false;
  }
  if (bindText(s.get(), 1, name) != SQLITE_OK || bindText(s.get(), 2, note) != SQLITE_OK ||
      sqlite3_step(s.get()) != SQLITE_DONE) {
    error = describe(db_.get(), "INSERT");
    return false;
  }
  std::optional<std::string> stored;
  if (!readNote(name, stored, error) || !transaction.commit(error)) return false;
  if (stored) note = *stored;
  return true;
}

bool Connection::ping() {
  StatementUse use(ping_);
  return sqlite3_step(use.get()) == SQLITE_ROW;
}


/// The rows after an id, as the index reads them, through `c`.
RowReader rowsAfter(Connection& c) {
  return [&c](std::int64_t id, const RowKeyVisit& visit, std::string& error) {
    return c.forEachRowAfter(id, visit, error);
  };
}

class SqliteStore final : public Store {
 public:
  SqliteStore(std::string path, bool create, SqliteOptions options,
              std::unique_ptr<Connection> reader, std::unique_ptr<Connection> writer)
      : path_(std::move(path)),
        create_(create),
        options_(std::move(options)),
        identity_(identityOf(path_)),
        reader_(std::move(reader)),
        writer_(std::move(writer)) {
    if (writer_) {
      checkpointer_ = std::make_unique<Checkpointer>(path_, options_, [this] {
        std::string ignored;
        return stillAtItsPath(ignored);
      });
      checkpointer_->watch(writer_->handle());
    }
  }

  /// Reads what writing needs: the receipt key, and every stored row into
  /// the index (keeping the receipts drawn at random by an earlier layout,
  /// which new codes must avoid). Called once, before the store is used.
  bool load(std::string& error) {
    if (!writer_) return true;
    ReceiptPermutation::Key key{};
    if (!writer_->readReceiptKey(key, drawnThrough_, error)) {
      error = path_ + ": " + error;
      return false;
    }
    permutation_.emplace(key);
    if (auto pageSize = writer_->pageSize(error)) pageSize_ = *pageSize;
    // A row with an id the index never reads would let its checksum be
    // stored a second time.
    auto smallest = writer_->smallestId(error);
    if (!smallest) {
      error = path_ + ": " + error;
      return false;
    }
    if (*smallest < 1) {
      error = path_ + ": a row with id " + std::to_string(*smallest) +
              " (ids start at 1): the table was changed by hand; refusing it";
      return false;
    }
    // The last rows' receipts, to check them against the key below.
    std::vector<std::pair<std::int64_t, std::string>> last;
    if (!index_.catchUp(rowsAfter(*writer_), error, [&](std::int64_t id, std::string_view,
                                                        std::string_view receipt) {
          if (id <= drawnThrough_) {
            drawnReceipts_.emplace(receipt);
            return;
          }
          if (last.size() == receiptsChecked) last.erase(last.begin());
          last.emplace_back(id, receipt);
        })) {
      error = path_ + ": reading the stored checksums: " + error;
      return false;
    }
    // A key replaced while the store was stopped would make new codes that
    // may repeat old ones: the last codes must be the key's.
    for (const auto& [id, receipt] : last) {
      if (formatReceipt(permutation_->permute(static_cast<std::uint64_t>(id))) != receipt) {
        error = path_ + ": the receipt of row " + std::to_string(id) +
                " is not the receipt key's: receipt_key was replaced or the rows were changed "
                "by hand; new receipts could repeat old ones, so the database is refused";
        return false;
      }
    }
    return true;
  }

  /// Leaves one file: the reader closes first, as a read-only connection
  /// cannot checkpoint and the last connection to close decides what stays
  /// on disk; the writer then copies the log into the file and empties it,
  /// and closing it removes the log and its index.
  ~SqliteStore() override {
    if (writer_) sqlite3_wal_hook(writer_->handle(), nullptr, nullptr);
    checkpointer_.reset();
    logReader_.reset();
    reader_.reset();
    if (!create_ || lost_) return;
    std::string ignored;
    if (!writer_) writer_ = Connection::openForWriting(path_, options_, ignored);
    if (writer_) writer_->checkpointTruncate(ignored);
    writer_.reset();
  }

  BatchResult commitBatch(std::span<const Submission> batch) override {
    if (!create_) return {{}, "the database is open for reading only"};
    std::string error;
    if (!stillAtItsPath(error)) return {{}, error};
    if (!writer_) {
      // The connection of a failed batch was dropped: an I/O error may have
      // left it in a state that nobody should trust. Open a fresh one.
      writer_ = Connection::openForWriting(path_, options_, error);
      if (!writer_) return {{}, error};
      checkpointer_->watch(writer_->handle());
    }
    BatchResult result = writeBatch(*writer_, batch);
    if (!result.ok()) {
      writer_->rollback();
      writer_.reset();
      return result;
    }
    index_.add(result.outcomes);
    // Replaced or removed during the commit: its rows went where nobody
    // will look, so they are not acknowledged.
    if (!stillAtItsPath(error)) return {{}, error};
    return result;
  }

  FindResult find(std::string_view sha256) override {
    std::lock_guard lock(readerMutex_);
    return lookUp(*reader_, sha256);
  }

  /// The reader beside the writer: in WAL mode it sees every committed
  /// transaction (a commit becomes visible only after its fsync) and never
  /// waits for the writer; a checkpoint's brief lock it waits for at most
  /// lookupBusyTimeoutMs. A reader busy on another thread is not waited for.
  ///
  /// Most submissions are new: for a checksum the index does not know, no
  /// query runs at all. It is new, or committed a moment ago by this store
  /// (the writer adds its rows as soon as they are committed) or by another
  /// process; in each case the writer, which catches up first, decides.
  std::optional<Row> findWithoutWaiting(std::string_view sha256) override {
    if (!create_) return std::nullopt;
    std::vector<std::int64_t> ids = index_.candidates(sha256);
    if (ids.empty()) return std::nullopt;
    // A receipt from a file that is no longer at its path would be lost to
    // everyone who opens the path: the writer then answers, with an error.
    // Checked only for a receipt about to be given: a new checksum costs no
    // system call here.
    std::string ignored;
    if (!stillAtItsPath(ignored)) return std::nullopt;
    std::unique_lock lock(readerMutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    FindResult found = confirm(*reader_, ids, sha256);
    return found.ok() ? std::move(found.row) : std::nullopt;
  }

  bool forEachRow(const std::function<void(const Row&)>& visit, std::string& error) override {
    std::lock_guard lock(readerMutex_);
    return reader_->forEachRow(visit, error);
  }

  /// The log reads on a connection of its own, so that it never holds up
  /// the event loop's lookups; rows in order of id are rows in order of
  /// commit (ids continue from the last committed row inside SQLite's one
  /// write transaction), and a reader sees only committed, so durable, rows.
  bool forEachLogRow(std::int64_t after, std::size_t limit,
                     const std::function<void(const LogRow&)>& visit,
                     std::string& error) override {
    std::lock_guard lock(logMutex_);
    if (!logReader_) {
      logReader_ = Connection::openForReading(path_, /*allowEmpty=*/false, options_.busyTimeoutMs,
                                              options_, error);
      if (!logReader_) return false;
    }
    if (!logReader_->forEachLogRow(after, limit, visit, error)) {
      logReader_.reset();
      return false;
    }
    return true;
  }

  bool keepsPublicLog() const override { return true; }

  std::optional<std::uint64_t> writeAheadLogBytes() const override {
    if (!checkpointer_) return std::nullopt;
    // A frame is a page and its 24-byte header.
    return checkpointer_->counts().logFrames.load(std::memory_order_relaxed) *
           (static_cast<std::uint64_t>(pageSize_) + 24);
  }

  bool readLogNote(std::string_view name, std::optional<std::string>& note,
                   std::string& error) override {
    std::lock_guard lock(readerMutex_);
    return reader_->readNote(name, note, error);
  }

  bool keepLogNote(std::string_view name, std::string& note, std::string& error) override {
    if (!create_) {
      error = "the database is open for reading only";
      return false;
    }
    if (!stillAtItsPath(error)) return false;
    // A connection of its own: the writer belongs to the group commit's
    // thread. Its write transaction waits for a batch's like any other.
    auto c = Connection::openForWriting(path_, options_, error);
    return c && c->keepNote(name, note, error);
  }

  bool healthy() override {
    std::string ignored;
    if (create_ && !stillAtItsPath(ignored)) return false;
    std::lock_guard lock(readerMutex_);
    return reader_->ping();
  }

 private:
  /// The row of `sha256` as `c` sees the database: the index, brought up
  /// to `c`'s view first, names the candidates, and the table confirms.
  FindResult lookUp(Connection& c, std::string_view sha256) {
    std::string error;
    if (!index_.catchUp(rowsAfter(c), error)) return {{}, error};
    return confirm(c, index_.candidates(sha256), sha256);
  }

  /// The first of the rows `ids` whose checksum is `sha256`, read through `c`.
  static FindResult confirm(Connection& c, const std::vector<std::int64_t>& ids,
                            std::string_view sha256) {
    for (std::int64_t id : ids) {
      FindResult found = c.rowById(id);
      if (!found.ok() || (found.row && found.row->sha256 == sha256)) return found;
    }
    return {};
  }

  /// Stores a batch in one transaction. One row per checksum holds by
  /// construction: the transaction is SQLite's one write transaction (BEGIN
  /// IMMEDIATE: no other connection, of this process or another, writes
  /// until it ends); inside it the index first takes in every row committed
  /// before, and a checksum is inserted only when neither the index nor an
  /// earlier member of the batch has it. Rows are never changed or removed.
  /// Ids continue from the last one, so they follow the order of commits as
  /// the index needs, and the id (primary key) makes the receipt.
  BatchResult writeBatch(Connection& c, std::span<const Submission> batch) {
    std::string error;
    WriteTransaction transaction(c);
    if (!transaction.begin(error)) return {{}, error};
    if (options_.inBatch) options_.inBatch();
    if (!index_.catchUp(rowsAfter(c), error)) return {{}, error};
    std::int64_t nextId = index_.lastId() + 1;
    std::unordered_map<std::string_view, std::size_t> firstInBatch;
    BatchResult result;
    result.outcomes.reserve(batch.size());
    for (const Submission& sub : batch) {
      if (auto it = firstInBatch.find(sub.sha256); it != firstInBatch.end()) {
        Row row = result.outcomes[it->second].row;
        result.outcomes.push_back({std::move(row), false});
        continue;
      }
      // No catching up here: the rows this transaction inserted must not
      // enter the index before they are committed.
      FindResult earlier = confirm(c, index_.candidates(sub.sha256), sub.sha256);
      if (!earlier.ok()) return {{}, earlier.error};
      if (earlier.row) {
        result.outcomes.push_back({std::move(*earlier.row), false});
        continue;
      }
      Row row{0, sub.sha256, sub.receivedAtMs, {}, sub.late, sub.remoteAddr};
      if (!assignReceipt(nextId, row, error)) return {{}, error};
      if (!c.insert(row, error)) return {{}, error};
      nextId = row.id + 1;
      firstInBatch.emplace(sub.sha256, result.outcomes.size());
      result.outcomes.push_back({std::move(row), true});
    }
    if (!transaction.commit(error)) return {{}, error};
    return result;
  }

  /// Gives `row` the first id from `id` on whose receipt no row has: the
  /// permutation of the id, unique among the permuted ones as ids are, and
  /// checked against the codes drawn at random for rows of an earlier
  /// layout (those ids are skipped for good; the skip is the same in every
  /// process, as key and drawn codes are the database's).
  bool assignReceipt(std::int64_t id, Row& row, std::string& error) {
    for (; id <= lastReceiptId; ++id) {
      std::string code = formatReceipt(permutation_->permute(static_cast<std::uint64_t>(id)));
      if (drawnReceipts_.count(code) != 0) continue;
      row.id = id;
      row.receipt = std::move(code);
      return true;
    }
    error = "no receipt code left: ids have reached 2^40";
    return false;
  }

  /// False, for good, once the file this store writes is no longer the one
  /// at its path (removed, or another file moved there): whatever it stored
  /// from then on would be lost to everyone who opens the path.
  bool stillAtItsPath(std::string& error) {
    if (!lost_) {
      auto now = identityOf(path_);
      if (identity_ && now == identity_) return true;
      lost_ = true;
    }
    error = path_ + ": the database file was removed or replaced while in use; nothing more is "
                    "stored (restart the collector on the right file)";
    return false;
  }

  std::int64_t pageSize_ = 4096;  // PRAGMA page_size, read at start

  /// How many of the last rows load() checks against the receipt key.
  static constexpr std::size_t receiptsChecked = 16;

  std::string path_;
  bool create_;
  SqliteOptions options_;
  const std::optional<std::pair<dev_t, ino_t>> identity_;  // of the file the writer opened
  std::atomic<bool> lost_{false};
  ChecksumIndex index_;
  // Receipts, on the writer's thread only.
  std::optional<ReceiptPermutation> permutation_;
  std::int64_t drawnThrough_ = 0;
  std::unordered_set<std::string> drawnReceipts_;
  std::mutex readerMutex_;
  std::unique_ptr<Connection> reader_;  // find, forEachRow, healthy
  std::unique_ptr<Connection> writer_;  // commitBatch only, on one thread
  std::mutex logMutex_;
  std::unique_ptr<Connection> logReader_;  // forEachLogRow, opened on first use
  std::unique_ptr<Checkpointer> checkpointer_;  // with a writer
};

}  // namespace

std::unique_ptr<Store> openSqliteStore(const std::string& path, bool create,
                                       std::string& error, SqliteOptions options) {
  FileKind kind;
  if (!inspectFile(path, create, kind, error)) return nullptr;
  if (create && !checkWritable(path, error)) return nullptr;
  if (!create) {
    // A database no server holds (a stopped one leaves no log beside it)
    // is read as a file that cannot change: no log or shared-memory file
    // is made beside it, and a directory the reader cannot write is no
    // obstacle. One with a log is read as SQLite reads a live database.
    struct stat statFi {};
    bool stopped = ::stat((path + "-wal").c_str(), &statFi) != 0 && errno == ENOENT;
    SqliteOptions readOptions = options;
    readOptions.immutable = stopped;
    auto reader = Connection::openForReading(path, /*allowEmpty=*/false, options.busyTimeoutMs,
                                             readOptions, error);
    if (!reader) return nullptr;
    return std::make_unique<SqliteStore>(path, false, std::move(options), std::move(reader),
                                         nullptr);
  }
  if (kind == FileKind::present) {
    // Looked at through a read-only connection first: a file that is not
    // ours (another program's database, one with a hot journal) is refused
    // before any connection that could write to it exists.
    auto probe = Connection::openForReading(path, /*allowEmpty=*/true, options.busyTimeoutMs,
                                            options, error);
    if (!probe && isInterruptedFirstStart(path)) {
      rollBackFirstStart(path, options);
      probe = Connection::openForReading(path, /*allowEmpty=*/true, options.busyTimeoutMs, options,
                                         error);
    }
    if (!probe) return nullptr;
  }
  auto writer = Connection::openForWriting(path, options, error);
  if (!writer) return nullptr;
  // The reader answers lookups on the server's event loop: it waits for a
  // lock only briefly (a checkpoint's), never for the writer.
  auto reader = Connection::openForReading(path, /*allowEmpty=*/false, options.lookupBusyTimeoutMs,
                                           options, error);
  if (!reader) return nullptr;
  auto store = std::make_unique<SqliteStore>(path, true, std::move(options), std::move(reader),
                                             std::move(writer));
  if (!store->load(error)) return nullptr;
  return store;
}

}  // namespace kelvra::collector
