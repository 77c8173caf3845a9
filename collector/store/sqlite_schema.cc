#include "store/sqlite_schema.h"

#include <string_view>
#include <vector>

#include "random.h"
#include "store/receipt.h"
#include "store/sqlite_handles.h"

namespace kelvra::collector::sqlite {

namespace {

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
// SqliteStore::writeBatch and ReceiptIssuer::assign.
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

// Version 4: the last id ever issued, raised in each batch's write
// transaction, so that ids (and so receipts) continue after it even when
// the last rows were deleted by hand: a new checksum never gets an id, or a
// receipt, that an earlier one was given. A database of an earlier version
// starts from its largest id. SQLite keeps the table's text as ADD COLUMN
// leaves it, the same for a database made new (every step runs).
constexpr std::string_view issuedThroughVersion4 =
    "ALTER TABLE receipt_key ADD COLUMN issued_through INTEGER NOT NULL DEFAULT 0;"
    "UPDATE receipt_key SET issued_through = (SELECT coalesce(max(id), 0) FROM submissions)";
constexpr std::string_view receiptKeyVersion4 =
    "CREATE TABLE receipt_key ("
    " id INTEGER PRIMARY KEY CHECK (id = 1),"
    " key BLOB NOT NULL CHECK (length(key) = 16),"
    " drawn_through INTEGER NOT NULL,"
    " issued_through INTEGER NOT NULL DEFAULT 0)";

// Version 5: the deadline the rows are judged against, recorded with the
// first row stored late or when the deadline is closed for the deadline
// checkpoint, with the key that signs it and when it closed. At most one
// row; it never changes once closed. A batch reads it in its write
// transaction and stores no row on time once the deadline is closed.
constexpr std::string_view logDeadlineVersion5 =
    "CREATE TABLE log_deadline ("
    " id INTEGER PRIMARY KEY CHECK (id = 1),"
    " deadline_ms INTEGER NOT NULL,"
    " key_name TEXT,"
    " key_id TEXT,"
    " closed_at_ms INTEGER)";

// The schema, one step per version: step i takes user_version i to i + 1.
// A later version appends a step and never changes an earlier one. A step
// that creates receipt_key leaves it empty; its row is written with a key
// drawn in the same transaction (writeReceiptKey).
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
    std::string(issuedThroughVersion4),
    std::string(logDeadlineVersion5),
};
static_assert(std::size(migrations) == sqliteSchemaVersion);

/// The CREATE TABLE texts a database of `version` holds, as SQLite keeps
/// them in sqlite_schema, in order of name. A database is taken for ours
/// only when its tables are exactly these; a user_version alone proves
/// nothing (other programs set it too).
std::vector<std::string_view> tablesOfVersion(std::int64_t version) {
  if (version == 1) return {submissionsVersion1};
  if (version == 2) return {receiptKeyVersion2, submissionsVersion2};
  if (version == 3) return {logNotesVersion3, receiptKeyVersion2, submissionsVersion2};
  if (version == 4) return {logNotesVersion3, receiptKeyVersion4, submissionsVersion2};
  return {logDeadlineVersion5, logNotesVersion3, receiptKeyVersion4, submissionsVersion2};
}

/// The CREATE TABLE texts of the database's tables, in order of name.
bool tablesOf(sqlite3* db, std::vector<std::string>& tables, std::string& error) {
  Statement s;
  if (!prepare(db, s,
               "SELECT sql FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"
               " ORDER BY name",
               error)) {
    return false;
  }
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) tables.push_back(columnText(s.get(), 0));
  if (rc != SQLITE_DONE) {
    error = describe(db, "sqlite_schema");
    return false;
  }
  return true;
}

/// Draws the receipt permutation's key into receipt_key (of the current
/// version), with every row stored so far counted as one whose receipt was
/// drawn at random and whose id was issued.
bool writeReceiptKey(sqlite3* db, const SqliteOptions& options, std::string& error) {
  ReceiptPermutation::Key key{};
  if (options.drawKey ? !options.drawKey(key, error) : !fillRandom(key, error)) {
    error = "drawing the receipt key: " + error;
    return false;
  }
  Statement s;
  if (!prepare(db, s,
               "INSERT INTO receipt_key (id, key, drawn_through, issued_through)"
               " SELECT 1, ?1, coalesce(max(id), 0), coalesce(max(id), 0) FROM submissions",
               error)) {
    return false;
  }
  if (sqlite3_bind_blob(s.get(), 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT) !=
          SQLITE_OK ||
      sqlite3_step(s.get()) != SQLITE_DONE) {
    error = describe(db, "receipt_key");
    return false;
  }
  return true;
}

/// The migration's write transaction: rolled back unless committed,
/// whichever way the migration ends.
class MigrationTransaction {
 public:
  explicit MigrationTransaction(sqlite3* db) : db_(db) {}
  MigrationTransaction(const MigrationTransaction&) = delete;
  MigrationTransaction& operator=(const MigrationTransaction&) = delete;
  ~MigrationTransaction() {
    std::string ignored;
    if (!sqlite3_get_autocommit(db_)) exec(db_, "ROLLBACK", ignored);
  }
  bool begin(std::string& error) { return exec(db_, "BEGIN IMMEDIATE", error); }
  bool commit(std::string& error) { return exec(db_, "COMMIT", error); }

 private:
  sqlite3* db_;
};

}  // namespace

std::optional<std::int64_t> checkSchema(sqlite3* db, const std::string& path, bool allowEmpty,
                                        std::string& error) {
  std::string cause;
  auto version = queryInt(db, "PRAGMA user_version", cause);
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
  if (!tablesOf(db, tables, cause)) {
    error = path + ": not a readable database: " + cause;
    return std::nullopt;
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

bool migrateSchema(sqlite3* db, const std::string& path, std::int64_t version,
                   const SqliteOptions& options, std::string& error) {
  if (version == sqliteSchemaVersion) return true;
  MigrationTransaction transaction(db);
  if (!transaction.begin(error)) return false;
  auto now = queryInt(db, "PRAGMA user_version", error);
  bool done = now.has_value();
  for (auto v = now.value_or(0); done && v < sqliteSchemaVersion; ++v) {
    done = exec(db, migrations[v], error);
  }
  if (done && now.value_or(0) < 2) done = writeReceiptKey(db, options, error);
  done = done && exec(db, "PRAGMA user_version = " + std::to_string(sqliteSchemaVersion), error) &&
         transaction.commit(error);
  if (!done) error = path + ": creating the schema failed: " + error;
  return done;
}

}  // namespace kelvra::collector::sqlite
