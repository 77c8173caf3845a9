#include "sqlite_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "file_check.h"
#include "receipt.h"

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

// Codes drawn for one new row before the batch gives up. With 2^40 codes a
// second draw is already rare; many in a row mean the random source is broken.
constexpr int maxReceiptDraws = 16;

// The schema, one entry per version: entry i takes user_version i to i + 1.
// A later version appends an entry and never changes an earlier one.
constexpr std::string_view migrations[] = {
    "CREATE TABLE submissions ("
    " id INTEGER PRIMARY KEY,"
    " sha256 TEXT NOT NULL UNIQUE CHECK (length(sha256) = 64),"
    " received_at_ms INTEGER NOT NULL,"
    " receipt TEXT NOT NULL UNIQUE CHECK (length(receipt) = 9),"
    " late INTEGER NOT NULL CHECK (late IN (0, 1)),"
    " remote_addr TEXT NOT NULL)",
};
static_assert(std::size(migrations) == sqliteSchemaVersion);

// The CREATE TABLE texts a database of each version holds, as SQLite keeps
// them in sqlite_schema: entry i for user_version i + 1. A database is taken
// for ours only when its tables are exactly these; a user_version alone
// proves nothing (other programs set it too).
constexpr std::string_view tablesOfVersion[][1] = {
    {migrations[0]},
};
static_assert(std::size(tablesOfVersion) == sqliteSchemaVersion);

constexpr std::string_view rowColumns =
    "id, sha256, received_at_ms, receipt, late, remote_addr";

std::string describe(sqlite3* db, std::string_view what) {
  std::string text(what);
  text += ": ";
  text += db ? sqlite3_errmsg(db) : "out of memory";
  if (db) text += " (" + std::to_string(sqlite3_extended_errcode(db)) + ")";
  return text;
}

std::string columnText(sqlite3_stmt* s, int col) {
  const unsigned char* text = sqlite3_column_text(s, col);
  if (!text) return {};
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(s, col)));
}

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

  BatchResult commit(std::span<const Submission> batch, const SqliteOptions& options);
  FindResult find(std::string_view sha256);
  bool forEachRow(const std::function<void(const Row&)>& visit, std::string& error);
  bool ping();
  /// Copies the log into the database file and empties the log.
  bool checkpointTruncate(std::string& error);
  sqlite3* handle() const { return db_.get(); }

 private:
  explicit Connection(Database db) : db_(std::move(db)) {}

  static Database openRaw(const std::string& path, int flags, const SqliteOptions& options,
                          std::string& error);
  bool prepare(Statement& s, std::string_view sql, std::string& error);
  bool exec(std::string_view sql, std::string& error);
  /// Reads one integer from `sql`; nothing on failure.
  std::optional<std::int64_t> queryInt(std::string_view sql, std::string& error);
  /// The schema version after checking that the database is ours (reads only).
  std::optional<std::int64_t> checkSchema(const std::string& path, bool allowEmpty,
                                          std::string& error);
  bool setUpForWriting(const std::string& path, const SqliteOptions& options,
                       std::string& error);
  bool prepareAll(bool forWriting, std::string& error);
  BatchResult fail(std::string error);

  Database db_;  // declared first: the statements below are finalized before it closes
  Statement find_;
  Statement all_;
  Statement ping_;
  Statement insert_;
  Statement begin_;
  Statement commit_;
  Statement rollback_;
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

bool Connection::exec(std::string_view sql, std::string& error) {
  Statement s;
  if (!prepare(s, sql, error)) return false;
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) {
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
  const auto& expected = tablesOfVersion[*version - 1];
  bool same = tables.size() == std::size(expected);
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
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_EXRESCODE,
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
  if (!prepare(find_, select + " WHERE sha256 = ?1", error) ||
      !prepare(all_, select + " ORDER BY received_at_ms, id", error) ||
      !prepare(ping_, "SELECT max(id) FROM submissions", error)) {
    return false;
  }
  if (!forWriting) return true;
  return prepare(insert_,
                 "INSERT INTO submissions (sha256, received_at_ms, receipt, late, remote_addr)"
                 " VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (receipt) DO NOTHING",
                 error) &&
         prepare(begin_, "BEGIN IMMEDIATE", error) && prepare(commit_, "COMMIT", error) &&
         prepare(rollback_, "ROLLBACK", error);
}
BatchResult Connection::fail(std::string error) {
  // A failed statement or COMMIT may leave the transaction open; end it so
  // that nothing of the batch stays.
  if (!sqlite3_get_autocommit(db_.get())) {
    StatementUse use(rollback_);
    sqlite3_step(use.get());
  }
  return {{}, std::move(error)};
}

BatchResult Connection::commit(std::span<const Submission> batch,
                               const SqliteOptions& options) {
  if (!insert_) return {{}, "the database is open for reading only"};
  {
    StatementUse use(begin_);
    if (sqlite3_step(use.get()) != SQLITE_DONE) return fail(describe(db_.get(), "BEGIN"));
  }
  BatchResult result;
  result.outcomes.reserve(batch.size());
  for (const Submission& sub : batch) {
    // Rows inserted earlier in this transaction are visible here, so a
    // checksum repeated inside the batch finds its first copy.
    FindResult earlier = find(sub.sha256);
    if (!earlier.ok()) return fail(earlier.error);
    if (earlier.row) {
      result.outcomes.push_back({std::move(*earlier.row), false});
      continue;
    }
    bool inserted = false;
    for (int draw = 0; draw < maxReceiptDraws && !inserted; ++draw) {
      std::string error;
      auto bits = options.drawBits ? options.drawBits(error) : drawReceiptBits(error);
      if (!bits) return fail("drawing a receipt code: " + error);
      std::string code = formatReceipt(*bits);
      StatementUse use(insert_);
      sqlite3_stmt* s = use.get();
      if (bindText(s, 1, sub.sha256) != SQLITE_OK ||
          sqlite3_bind_int64(s, 2, sub.receivedAtMs) != SQLITE_OK ||
          bindText(s, 3, code) != SQLITE_OK || sqlite3_bind_int(s, 4, sub.late ? 1 : 0) != SQLITE_OK ||
          bindText(s, 5, sub.remoteAddr) != SQLITE_OK) {
        return fail(describe(db_.get(), "bind"));
      }
      if (sqlite3_step(s) != SQLITE_DONE) return fail(describe(db_.get(), "INSERT"));
      // No change: the code belongs to another row already; draw again.
      if (sqlite3_changes(db_.get()) != 1) continue;
      inserted = true;
      Row row{sqlite3_last_insert_rowid(db_.get()), sub.sha256, sub.receivedAtMs, std::move(code),
              sub.late, sub.remoteAddr};
      result.outcomes.push_back({std::move(row), true});
    }
    if (!inserted) {
      return fail("no unused receipt code after " + std::to_string(maxReceiptDraws) + " draws");
    }
  }
  {
    StatementUse use(commit_);
    if (sqlite3_step(use.get()) != SQLITE_DONE) return fail(describe(db_.get(), "COMMIT"));
  }
  return result;
}

FindResult Connection::find(std::string_view sha256) {
  StatementUse use(find_);
  if (bindText(use.get(), 1, sha256) != SQLITE_OK) return {{}, describe(db_.get(), "bind")};
  int rc = sqlite3_step(use.get());
  if (rc == SQLITE_ROW) return {readRow(use.get()), {}};
  if (rc == SQLITE_DONE) return {};
  return {{}, describe(db_.get(), "SELECT")};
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

bool Connection::ping() {
  StatementUse use(ping_);
  return sqlite3_step(use.get()) == SQLITE_ROW;
}

/// Copies the write-ahead log into the database file on a thread of its own,
/// so that no commit carries a checkpoint. The writer's automatic checkpoint
/// is replaced by a hook that only tells this thread how long the log has
/// grown. From `checkpointFrames` frames on: a PASSIVE checkpoint, which
/// waits for nobody; then, when it copied everything, a RESTART, so that the
/// next commit writes the log from its start instead of growing it. RESTART
/// holds the write lock while it waits for readers, so it waits at most
/// `checkpointBusyMs` and is tried again after later commits otherwise.
/// Each checkpoint syncs the file before the log may be reused, as SQLite
/// does in the commit path.
class Checkpointer {
 public:
  /// `stillOurs` tells whether the file at `path` is still the store's: a
  /// connection is (re)opened only then, never onto a file put in its place.
  Checkpointer(std::string path, const SqliteOptions& options, std::function<bool()> stillOurs)
      : path_(std::move(path)),
        options_(options),
        stillOurs_(std::move(stillOurs)),
        thread_([this] { run(); }) {}
  ~Checkpointer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  /// Hooks the writer's commits to this thread (instead of checkpointing).
  void watch(sqlite3* writer) { sqlite3_wal_hook(writer, &Checkpointer::onCommit, this); }

 private:
  static int onCommit(void* self, sqlite3*, const char*, int frames) {
    auto* me = static_cast<Checkpointer*>(self);
    bool due;
    {
      std::lock_guard lock(me->mutex_);
      me->logFrames_ = frames;
      due = frames >= me->options_.checkpointFrames;
    }
    if (due) me->wake_.notify_one();
    return SQLITE_OK;
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || logFrames_ >= options_.checkpointFrames; });
      if (stopping_) return;
      logFrames_ = 0;  // until a later commit reports the log again
      lock.unlock();
      checkpoint();
      lock.lock();
    }
  }

  void checkpoint() {
    if (!db_) {
      if (!stillOurs_()) return;
      std::string ignored;
      sqlite3* raw = nullptr;
      int rc = sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_EXRESCODE,
                               options_.vfs.empty() ? nullptr : options_.vfs.c_str());
      db_.reset(raw);
      if (rc != SQLITE_OK) {
        db_.reset();
        return;
      }
      sqlite3_busy_timeout(db_.get(), options_.checkpointBusyMs);
    }
    int logged = 0;
    int copied = 0;
    int rc = sqlite3_wal_checkpoint_v2(db_.get(), "main", SQLITE_CHECKPOINT_PASSIVE, &logged,
                                       &copied);
    if (rc == SQLITE_OK && logged == copied) {
      rc = sqlite3_wal_checkpoint_v2(db_.get(), "main", SQLITE_CHECKPOINT_RESTART, nullptr,
                                     nullptr);
    }
    // Busy: tried again after later commits. Anything else: a fresh
    // connection next time (an I/O error may have left this one unsure).
    if (rc != SQLITE_OK && (rc & 0xFF) != SQLITE_BUSY) db_.reset();
  }

  const std::string path_;
  const SqliteOptions options_;
  const std::function<bool()> stillOurs_;
  Database db_;  // only on the thread
  std::mutex mutex_;
  std::condition_variable wake_;
  int logFrames_ = 0;
  bool stopping_ = false;
  std::thread thread_;  // last: started once everything above exists
};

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

  /// Leaves one file: the reader closes first, as a read-only connection
  /// cannot checkpoint and the last connection to close decides what stays
  /// on disk; the writer then copies the log into the file and empties it,
  /// and closing it removes the log and its index.
  ~SqliteStore() override {
    if (writer_) sqlite3_wal_hook(writer_->handle(), nullptr, nullptr);
    checkpointer_.reset();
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
    BatchResult result = writer_->commit(batch, options_);
    if (!result.ok()) {
      writer_.reset();
      return result;
    }
    // Replaced or removed during the commit: its rows went where nobody
    // will look, so they are not acknowledged.
    if (!stillAtItsPath(error)) return {{}, error};
    return result;
  }

  FindResult find(std::string_view sha256) override {
    std::lock_guard lock(readerMutex_);
    return reader_->find(sha256);
  }

  /// The reader beside the writer: in WAL mode it sees every committed
  /// transaction (a commit becomes visible only after its fsync) and never
  /// waits for the writer; a checkpoint's brief lock it waits for at most
  /// lookupBusyTimeoutMs. A reader busy on another thread is not waited for.
  std::optional<Row> findWithoutWaiting(std::string_view sha256) override {
    if (!create_) return std::nullopt;
    std::unique_lock lock(readerMutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    FindResult found = reader_->find(sha256);
    return found.ok() ? std::move(found.row) : std::nullopt;
  }

  bool forEachRow(const std::function<void(const Row&)>& visit, std::string& error) override {
    std::lock_guard lock(readerMutex_);
    return reader_->forEachRow(visit, error);
  }

  bool healthy() override {
    std::string ignored;
    if (create_ && !stillAtItsPath(ignored)) return false;
    std::lock_guard lock(readerMutex_);
    return reader_->ping();
  }

 private:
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

  std::string path_;
  bool create_;
  SqliteOptions options_;
  const std::optional<std::pair<dev_t, ino_t>> identity_;  // of the file the writer opened
  std::atomic<bool> lost_{false};
  std::mutex readerMutex_;
  std::unique_ptr<Connection> reader_;  // find, forEachRow, healthy
  std::unique_ptr<Connection> writer_;  // commitBatch only, on one thread
  std::unique_ptr<Checkpointer> checkpointer_;  // with a writer
};

}  // namespace

std::unique_ptr<Store> openSqliteStore(const std::string& path, bool create,
                                       std::string& error, SqliteOptions options) {
  FileKind kind;
  if (!inspectFile(path, create, kind, error)) return nullptr;
  if (create && !checkWritable(path, error)) return nullptr;
  if (!create) {
    auto reader = Connection::openForReading(path, /*allowEmpty=*/false, options.busyTimeoutMs,
                                             options, error);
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
  return std::make_unique<SqliteStore>(path, true, std::move(options), std::move(reader),
                                       std::move(writer));
}

}  // namespace kelvra::collector
