#include "store/sqlite_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <thread>
#include <new>
#include <utility>

#include "store/receipt.h"
#include "store_contract.h"
#include "test_support.h"

namespace kelvra::collector {
namespace {

using testing::FaultyVfs;
using testing::ScopedTempDir;
using testing::allRows;
using testing::checksumOf;
using testing::StoreContractTest;

// A checksum that looks like a real one: no order among them, unlike
// checksumOf's, whose keys an index would only append.
std::string scatteredChecksumOf(int n) {
  std::string text;
  std::uint64_t x = static_cast<std::uint64_t>(n);
  for (int part = 0; part < 4; ++part) {
    x += 0x9e3779b97f4a7c15ULL;  // splitmix64
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    char chunk[17];
    std::snprintf(chunk, sizeof chunk, "%016llx", static_cast<unsigned long long>(z));
    text += chunk;
  }
  return text;
}

Submission submission(int n, bool late = false) {
  return {checksumOf(n), 1763681467000 + n, late, "192.0.2." + std::to_string(n % 250)};
}

// Runs one SQL statement on `path` through a separate connection.
void execOn(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "");
  sqlite3_free(message);
  sqlite3_close(db);
}

/// Options that open the database through the VFS that fails on demand.
SqliteOptions throughFaultyVfs() {
  FaultyVfs::instance();  // registered before the first open
  SqliteOptions options;
  options.vfs = FaultyVfs::name;
  return options;
}

/// Each case's database: c.db in a directory of its own.
class SqliteStoreTest : public ::testing::Test {
 protected:
  /// A store on path_, open for writing (`create`) or reading; null, and
  /// the case failed with the reason, when it does not open.
  std::unique_ptr<Store> open(bool create = true, SqliteOptions options = {}) {
    std::string error;
    auto store = openSqliteStore(path_, create, error, std::move(options));
    EXPECT_TRUE(store) << error;
    return store;
  }

  ScopedTempDir dir_;
  const std::string path_ = dir_.file("c.db");
};

TEST_F(SqliteStoreTest, ReceiptsAreCrockfordPairsOfFourAndUnique) {
  auto store = open();
  ASSERT_TRUE(store);
  std::vector<Submission> batch;
  for (int n = 0; n < 500; ++n) batch.push_back(submission(n));
  auto result = store->commitBatch(batch);
  ASSERT_TRUE(result.ok()) << result.error;
  const std::regex format("[0-9A-HJKMNP-TV-Z]{4}-[0-9A-HJKMNP-TV-Z]{4}");
  std::set<std::string> seen;
  for (const Outcome& o : result.outcomes) {
    EXPECT_TRUE(std::regex_match(o.row.receipt, format)) << o.row.receipt;
    seen.insert(o.row.receipt);
  }
  EXPECT_EQ(seen.size(), batch.size());
}

TEST_F(SqliteStoreTest, ReceiptFormatBitByBit) {
  EXPECT_EQ(formatReceipt(0), "0000-0000");
  EXPECT_EQ(formatReceipt((std::uint64_t{1} << 40) - 1), "ZZZZ-ZZZZ");
  EXPECT_EQ(formatReceipt(std::uint64_t{1} << 40), "0000-0000");  // only 40 bits count
  // Digits 0..31 in order, most significant first: 1 = "1", 18 = "J", 21 = "N", 27 = "V".
  std::uint64_t bits = 0;
  for (std::uint64_t d : {1U, 18U, 21U, 27U, 10U, 31U, 0U, 9U}) bits = (bits << 5) | d;
  EXPECT_EQ(formatReceipt(bits), "1JNV-AZ09");
  std::string error;
  auto a = drawReceiptBits(error);
  auto b = drawReceiptBits(error);
  ASSERT_TRUE(a && b) << error;
  EXPECT_LT(*a, std::uint64_t{1} << 40);
  EXPECT_NE(*a, *b);  // 2^-40 to fail by chance
}

TEST_F(SqliteStoreTest, ReceiptPermutationIsABijectionThatDependsOnItsKey) {
  ReceiptPermutation::Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
  ReceiptPermutation p(key);
  constexpr std::uint64_t top = ReceiptPermutation::domain - 1;
  for (std::uint64_t n : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{1} << 20,
                          std::uint64_t{123456789}, top - 1, top}) {
    EXPECT_LE(p.permute(n), top) << n;
    EXPECT_EQ(p.invert(p.permute(n)), n) << n;
  }
  // Sequence numbers as the store hands them out: every code distinct, and
  // neighbours far apart (no visible order).
  std::set<std::uint64_t> codes;
  std::uint64_t previous = p.permute(0);
  int close = 0;
  for (std::uint64_t n = 1; n <= 100000; ++n) {
    std::uint64_t code = p.permute(n);
    codes.insert(code);
    std::uint64_t gap = code > previous ? code - previous : previous - code;
    if (gap < (std::uint64_t{1} << 30)) ++close;
    previous = code;
  }
  EXPECT_EQ(codes.size(), 100000u);
  EXPECT_LT(close, 1000);  // about 1 in 512 by chance
  // Known answers: the codes of a fixed key never change from one build to
  // the next, or receipts handed out before an upgrade would not be the
  // key's after it.
  EXPECT_EQ(formatReceipt(p.permute(1)), "Q57G-2DKG");
  EXPECT_EQ(formatReceipt(p.permute(2)), "RFB6-7WNF");
  EXPECT_EQ(formatReceipt(p.permute(top)), "HZ7S-5CWM");
  key[0] ^= 1;
  ReceiptPermutation other(key);
  int same = 0;
  for (std::uint64_t n = 1; n <= 1000; ++n) same += other.permute(n) == p.permute(n) ? 1 : 0;
  EXPECT_LE(same, 1);
}

// What a database changed by hand while the store was stopped must not do:
// make a receipt that repeats an old one, or store a checksum twice.
TEST_F(SqliteStoreTest, RefusesAFileWhoseIdsOrReceiptKeyWereChangedByHand) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"UPDATE receipt_key SET key = zeroblob(16)", "receipt key"},
      {"UPDATE submissions SET id = 0 WHERE id = 1", "id 0"},
      {"UPDATE submissions SET id = -5 WHERE id = 2", "id -5"},
  };
  for (const auto& [change, expected] : cases) {
    ScopedTempDir dir;
    std::string path = dir.file("c.db");
    std::string error;
    {
      auto store = openSqliteStore(path, true, error);
      ASSERT_TRUE(store) << error;
      std::vector<Submission> batch = {submission(1), submission(2), submission(3)};
      ASSERT_TRUE(store->commitBatch(batch).ok());
    }
    execOn(path, change);
    EXPECT_FALSE(openSqliteStore(path, true, error)) << change;
    EXPECT_NE(error.find(expected), std::string::npos) << change << ": " << error;
  }
}

// verify and export on a stopped database (a copy, a file in a directory
// they cannot write) read it as it is: no log or shared-memory file beside
// it, whatever its name holds.
TEST_F(SqliteStoreTest, ReadingAStoppedDatabaseMakesNoFileBesideIt) {
  std::string path = dir_.file("kopia ?#%.db");
  std::string error;
  {
    auto store = openSqliteStore(path, true, error);
    ASSERT_TRUE(store) << error;
    std::vector<Submission> batch = {submission(1)};
    ASSERT_TRUE(store->commitBatch(batch).ok());
  }
  auto reader = openSqliteStore(path, false, error);
  ASSERT_TRUE(reader) << error;
  EXPECT_EQ(allRows(*reader).size(), 1u);
  EXPECT_TRUE(reader->find(checksumOf(1)).row);
  reader.reset();
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    files.push_back(e.path().filename().string());
  }
  EXPECT_EQ(files, std::vector<std::string>{"kopia ?#%.db"});
}

// An exception inside a batch (here from the test's hook, in life from an
// allocation) must not leave the write transaction open: the next batch,
// which has nothing to do with it, commits.
TEST_F(SqliteStoreTest, AnExceptionInsideABatchLeavesNoTransactionOpen) {
  SqliteOptions options;
  bool throwOnce = true;
  options.inBatch = [&throwOnce] {
    if (std::exchange(throwOnce, false)) throw std::bad_alloc();
  };
  auto store = open(true, options);
  ASSERT_TRUE(store);
  std::vector<Submission> first = {submission(1)};
  EXPECT_THROW(store->commitBatch(first), std::bad_alloc);
  std::vector<Submission> second = {submission(2)};
  BatchResult next = store->commitBatch(second);
  EXPECT_TRUE(next.ok()) << next.error;
  EXPECT_EQ(allRows(*store).size(), 1u);
}

// A repeat is answered from the stored row only while the file is the one
// at its path: after it was moved away, every answer with a receipt waits
// for the writer, which refuses (503), as a new checksum gets.
TEST_F(SqliteStoreTest, NoRepeatIsAnsweredFromAFileMovedAway) {
  auto store = open();
  ASSERT_TRUE(store);
  std::vector<Submission> batch = {submission(1)};
  ASSERT_TRUE(store->commitBatch(batch).ok());
  ASSERT_TRUE(store->findWithoutWaiting(checksumOf(1)));
  ASSERT_EQ(::rename(path_.c_str(), dir_.file("moved.db").c_str()), 0);
  EXPECT_FALSE(store->findWithoutWaiting(checksumOf(1)));
  EXPECT_FALSE(store->commitBatch(batch).ok());
}

// A database of schema version 1 as that version made it: unique indexes on
// the checksum and the receipt, receipts drawn at random.
void makeVersion1(const std::string& path, const std::vector<std::string>& receipts) {
  std::string sql =
      "CREATE TABLE submissions ("
      " id INTEGER PRIMARY KEY,"
      " sha256 TEXT NOT NULL UNIQUE CHECK (length(sha256) = 64),"
      " received_at_ms INTEGER NOT NULL,"
      " receipt TEXT NOT NULL UNIQUE CHECK (length(receipt) = 9),"
      " late INTEGER NOT NULL CHECK (late IN (0, 1)),"
      " remote_addr TEXT NOT NULL);"
      "PRAGMA user_version = 1;";
  for (std::size_t i = 0; i < receipts.size(); ++i) {
    int n = static_cast<int>(i) + 1;
    sql += "INSERT INTO submissions (sha256, received_at_ms, receipt, late, remote_addr) VALUES ('" +
           checksumOf(n) + "', " + std::to_string(1763681467000 + n) + ", '" + receipts[i] + "', " +
           (n == 2 ? "1" : "0") + ", '192.0.2." + std::to_string(n) + "');";
  }
  execOn(path, sql);
}

TEST_F(SqliteStoreTest, Version1IsMigratedKeepingRowsAndNewReceiptsAvoidTheDrawnOnes) {
  ReceiptPermutation::Key key{};
  key.fill(0x5a);
  ReceiptPermutation permutation(key);
  auto code = [&](std::uint64_t id) { return formatReceipt(permutation.permute(id)); };
  // Three rows whose drawn receipts happen to be the codes of ids 4 and 5,
  // the next ones to be handed out.
  makeVersion1(path_, {code(5), "AAAA-AAAA", code(4)});

  SqliteOptions options;
  options.drawKey = [&key](ReceiptPermutation::Key& k, std::string&) {
    k = key;
    return true;
  };
  {
    auto store = open(true, options);
    ASSERT_TRUE(store);
    auto rows = allRows(*store);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].receipt, code(5));
    EXPECT_TRUE(rows[1].late);
    EXPECT_EQ(rows[2].remoteAddr, "192.0.2.3");

    // A repeat of a migrated checksum gets its old receipt; new ones skip
    // the ids whose codes were drawn already.
    auto result = store->commitBatch(std::vector{submission(2), submission(10), submission(11)});
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_FALSE(result.outcomes[0].created);
    EXPECT_EQ(result.outcomes[0].row.receipt, "AAAA-AAAA");
    EXPECT_EQ(result.outcomes[1].row.id, 6);
    EXPECT_EQ(result.outcomes[1].row.receipt, code(6));
    EXPECT_EQ(result.outcomes[2].row.receipt, code(7));
  }
  // Reopened: the key is the database's own, and the skip stays.
  auto store = open();
  ASSERT_TRUE(store);
  auto result = store->commitBatch(std::vector{submission(12)});
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(result.outcomes[0].row.receipt, code(8));

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT (SELECT count(*) FROM sqlite_schema WHERE type = 'index'),"
                               " (SELECT drawn_through FROM receipt_key),"
                               " (SELECT count(DISTINCT receipt) FROM submissions),"
                               " (SELECT count(*) FROM submissions)",
                               -1, &s, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(s, 0), 0);  // no index left to write into
  EXPECT_EQ(sqlite3_column_int(s, 1), 3);
  EXPECT_EQ(sqlite3_column_int(s, 2), 6);
  EXPECT_EQ(sqlite3_column_int(s, 3), 6);
  sqlite3_finalize(s);
  sqlite3_close(db);
}

// Rows deleted by hand (the sqlite3 shell) while the store was stopped, or
// while it ran beside another writer: new checksums get ids, and so
// receipts, that no checksum was ever given.
TEST_F(SqliteStoreTest, RowsDeletedByHandGiveTheirIdsAndReceiptsToNobody) {
  for (bool reopened : {true, false}) {
    SCOPED_TRACE(reopened ? "reopened" : "a second writer beside the first");
    ScopedTempDir dir;
    std::string path = dir.file("c.db");
    std::string error;
    std::set<std::int64_t> ids;
    std::set<std::string> receipts;
    auto keep = [&](const BatchResult& r) {
      ASSERT_TRUE(r.ok()) << r.error;
      for (const Outcome& o : r.outcomes) {
        EXPECT_TRUE(o.created);
        EXPECT_TRUE(ids.insert(o.row.id).second) << "id " << o.row.id << " issued again";
        EXPECT_TRUE(receipts.insert(o.row.receipt).second) << o.row.receipt << " issued again";
      }
    };
    SqliteOptions shared;  // the second store opens beside the first
    shared.oneServer = false;
    auto first = openSqliteStore(path, true, error, shared);
    ASSERT_TRUE(first) << error;
    keep(first->commitBatch(std::vector{submission(1), submission(2), submission(3)}));
    keep(first->commitBatch(std::vector{submission(4), submission(5)}));
    if (reopened) first.reset();
    execOn(path, "DELETE FROM submissions WHERE id > 2");
    auto second = openSqliteStore(path, true, error, shared);
    ASSERT_TRUE(second) << error;
    // The deleted checksums again, and new ones.
    keep(second->commitBatch(std::vector{submission(4), submission(6), submission(3)}));
    EXPECT_EQ(allRows(*second).size(), 5u);
    EXPECT_EQ(ids.size(), 8u);
  }
}

// The mark of the last id that may have been issued, read beside the store.
std::int64_t issuedThroughOf(const std::string& path) {
  sqlite3* db = nullptr;
  std::int64_t mark = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT issued_through FROM receipt_key", -1, &s, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
      mark = sqlite3_column_int64(s, 0);
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return mark;
}

// Ids are reserved in blocks: the mark is written by the batch that first
// needs an id past it, not by every batch that stores a row (one page more
// per commit), and a clean stop gives the ids it did not issue back, so
// ids run on without a gap from one start to the next.
TEST_F(SqliteStoreTest, IdsAreReservedInBlocksAndAStopGivesTheRestBack) {
  std::int64_t block = 0;
  {
    auto store = open();
    ASSERT_TRUE(store);
    for (int n = 1; n <= 20; ++n) {
      auto result = store->commitBatch(std::vector{submission(n)});
      ASSERT_TRUE(result.ok()) << result.error;
      EXPECT_EQ(result.outcomes[0].row.id, n);
      if (n == 1) block = issuedThroughOf(path_);
      EXPECT_EQ(issuedThroughOf(path_), block) << "the mark was written again by batch " << n;
    }
    EXPECT_GT(block, 20);
  }
  EXPECT_EQ(issuedThroughOf(path_), 20);
  auto store = open();
  ASSERT_TRUE(store);
  auto result = store->commitBatch(std::vector{submission(21)});
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(result.outcomes[0].row.id, 21);
  EXPECT_EQ(issuedThroughOf(path_), 21 + (block - 1));
}

// A writer that ends without stopping (a crash) leaves its block reserved:
// the next start skips it, and with the rows deleted by hand as well, no id
// or receipt is ever issued twice. Two writers at once take blocks of their
// own, and ids still follow the order of the commits.
TEST_F(SqliteStoreTest, NoIdIsIssuedTwiceAfterACrashOrBesideAnotherWriter) {
  std::set<std::int64_t> ids;
  std::set<std::string> receipts;
  std::int64_t last = 0;
  auto keep = [&](const BatchResult& r) {
    ASSERT_TRUE(r.ok()) << r.error;
    for (const Outcome& o : r.outcomes) {
      ASSERT_TRUE(o.created);
      EXPECT_TRUE(ids.insert(o.row.id).second) << "id " << o.row.id << " issued again";
      EXPECT_TRUE(receipts.insert(o.row.receipt).second) << o.row.receipt << " issued again";
      EXPECT_GT(o.row.id, last) << "ids out of the order of commits";
      last = o.row.id;
    }
  };
  // The crash: a child process stores and ends without stopping its store.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string error;
    auto store = openSqliteStore(path_, true, error);
    bool ok = store && store->commitBatch(std::vector{submission(1), submission(2)}).ok() &&
              store->commitBatch(std::vector{submission(3)}).ok();
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  {
    auto reader = open(false);
    ASSERT_TRUE(reader);
    for (const Row& row : allRows(*reader)) {
      ids.insert(row.id);
      receipts.insert(row.receipt);
      last = std::max(last, row.id);
    }
  }
  ASSERT_EQ(ids.size(), 3u);
  const std::int64_t reserved = issuedThroughOf(path_);
  EXPECT_GT(reserved, 3);
  execOn(path_, "DELETE FROM submissions WHERE id > 1");
  SqliteOptions shared;  // the second store opens beside the first
  shared.oneServer = false;
  auto first = open(true, shared);
  ASSERT_TRUE(first);
  auto result = first->commitBatch(std::vector{submission(4), submission(2)});
  keep(result);
  EXPECT_GT(result.outcomes[0].row.id, reserved);  // the crashed writer's block is skipped
  auto second = open(true, shared);
  ASSERT_TRUE(second);
  for (int n = 5; n <= 12; n += 2) {
    keep(second->commitBatch(std::vector{submission(n)}));
    keep(first->commitBatch(std::vector{submission(n + 1)}));
  }
  EXPECT_EQ(allRows(*first).size(), 11u);
}

// A database of version 3 (no record of the last id issued) is read as it
// is, and migrated when opened for writing: its ids continue after its
// largest, with the receipts of its key.
TEST_F(SqliteStoreTest, Version3IsReadAsItIsAndMigratedKeepingItsReceipts) {
  ReceiptPermutation::Key key{};
  key.fill(0x3c);
  ReceiptPermutation permutation(key);
  auto code = [&](std::uint64_t id) { return formatReceipt(permutation.permute(id)); };
  std::string sql =
      "CREATE TABLE submissions ("
      " id INTEGER PRIMARY KEY,"
      " sha256 TEXT NOT NULL CHECK (length(sha256) = 64),"
      " received_at_ms INTEGER NOT NULL,"
      " receipt TEXT NOT NULL CHECK (length(receipt) = 9),"
      " late INTEGER NOT NULL CHECK (late IN (0, 1)),"
      " remote_addr TEXT NOT NULL);"
      "CREATE TABLE receipt_key ("
      " id INTEGER PRIMARY KEY CHECK (id = 1),"
      " key BLOB NOT NULL CHECK (length(key) = 16),"
      " drawn_through INTEGER NOT NULL);"
      "CREATE TABLE log_notes ("
      " name TEXT PRIMARY KEY,"
      " note TEXT NOT NULL) WITHOUT ROWID;"
      "INSERT INTO receipt_key VALUES (1, x'3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c', 0);"
      "PRAGMA user_version = 3;";
  for (int n = 1; n <= 3; ++n) {
    sql += "INSERT INTO submissions VALUES (" + std::to_string(n) + ", '" + checksumOf(n) +
           "', " + std::to_string(1763681467000 + n) + ", '" + code(static_cast<std::uint64_t>(n)) +
           "', 0, '192.0.2.1');";
  }
  execOn(path_, sql);

  {
    auto reader = open(false);
    ASSERT_TRUE(reader);
    EXPECT_EQ(allRows(*reader).size(), 3u);
    auto found = reader->find(checksumOf(2));
    ASSERT_TRUE(found.row) << found.error;
    EXPECT_EQ(found.row->receipt, code(2));
  }
  auto store = open();
  ASSERT_TRUE(store);
  auto result = store->commitBatch(std::vector{submission(2), submission(4)});
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_FALSE(result.outcomes[0].created);
  EXPECT_EQ(result.outcomes[0].row.receipt, code(2));
  EXPECT_EQ(result.outcomes[1].row.id, 4);
  EXPECT_EQ(result.outcomes[1].row.receipt, code(4));
}

TEST_F(SqliteStoreTest, OneServerPerFile) {
  // A second store for writing is refused with one line while the first
  // is open, whether the file existed before or was made by the first;
  // readers (verify, export) are not; once the first closes, it opens.
  for (bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "an existing file" : "a file made by the first");
    std::remove(path_.c_str());
    if (existed) {
      ASSERT_TRUE(open());  // made, and closed again
    }
    auto first = open();
    ASSERT_TRUE(first);
    std::string error;
    EXPECT_FALSE(openSqliteStore(path_, true, error));
    EXPECT_NE(error.find("another kelvra-collector serves this database already"),
              std::string::npos)
        << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
    EXPECT_TRUE(openSqliteStore(path_, false, error)) << error;
    first.reset();
    EXPECT_TRUE(open());
  }
}

TEST_F(SqliteStoreTest, TwoWritersOnOneFileStoreEachChecksumOnce) {
  // Each store has its own index in memory; the write transaction makes
  // each take in the other's rows before it inserts. The two commit at
  // once, each from a thread of its own, the same checksums in opposite
  // orders, and half of each round's again in the next. (A server keeps
  // others off its file; the store's transactions do not rely on it.)
  SqliteOptions shared;
  shared.oneServer = false;
  auto a = open(true, shared);
  ASSERT_TRUE(a);
  auto b = open(true, shared);
  ASSERT_TRUE(b);
  constexpr int rounds = 20;
  std::vector<std::vector<BatchResult>> results(2, std::vector<BatchResult>(rounds));
  std::barrier start(2);
  auto run = [&](Store& store, std::size_t which) {
    for (int round = 0; round < rounds; ++round) {
      std::vector<Submission> batch;
      for (int k = 0; k < 10; ++k) batch.push_back(submission(round * 5 + (which ? 9 - k : k)));
      start.arrive_and_wait();
      results[which][static_cast<std::size_t>(round)] = store.commitBatch(batch);
    }
  };
  std::thread first(run, std::ref(*a), 0);
  std::thread second(run, std::ref(*b), 1);
  first.join();
  second.join();

  // Every answer agrees: one row per checksum, created by one writer.
  std::map<std::string, Row> rows;
  std::map<std::string, int> creators;
  for (const auto& ofWriter : results) {
    for (const BatchResult& result : ofWriter) {
      ASSERT_TRUE(result.ok()) << result.error;
      for (const Outcome& o : result.outcomes) {
        auto [it, fresh] = rows.emplace(o.row.sha256, o.row);
        EXPECT_EQ(it->second.id, o.row.id) << o.row.sha256;
        EXPECT_EQ(it->second.receipt, o.row.receipt) << o.row.sha256;
        creators[o.row.sha256] += o.created ? 1 : 0;
      }
    }
  }
  EXPECT_EQ(rows.size(), 105u);
  for (const auto& [sha256, count] : creators) EXPECT_EQ(count, 1) << sha256;
  std::set<std::string> codes;
  for (const Row& stored : allRows(*a)) {
    EXPECT_EQ(rows[stored.sha256].receipt, stored.receipt) << stored.sha256;
    EXPECT_TRUE(codes.insert(stored.receipt).second) << stored.receipt;
  }
  EXPECT_EQ(codes.size(), rows.size());
}

TEST_F(SqliteStoreTest, AReaderFindsRowsCommittedAfterItOpened) {
  auto writer = open();
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->commitBatch(std::vector{submission(1)}).ok());
  auto reader = open(false);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->find(checksumOf(1)).row);
  EXPECT_FALSE(reader->find(checksumOf(2)).row);
  auto later = writer->commitBatch(std::vector{submission(2)});
  ASSERT_TRUE(later.ok()) << later.error;
  auto found = reader->find(checksumOf(2));
  ASSERT_TRUE(found.row) << found.error;
  EXPECT_EQ(found.row->receipt, later.outcomes[0].row.receipt);
}

TEST_F(SqliteStoreTest, ABatchWritesTheTablesEndNotAPagePerChecksum) {
  // 20000 stored rows; then batches of 50 new checksums. A random key in a
  // B-tree of that size costs a page of 4 KiB per checksum; appending costs
  // a page or two per batch.
  FaultyVfs& vfs = FaultyVfs::instance();
  auto store = open(true, throughFaultyVfs());
  ASSERT_TRUE(store);
  int n = 0;
  auto scattered = [&n] {
    Submission sub = submission(++n);
    sub.sha256 = scatteredChecksumOf(n);
    return sub;
  };
  for (int b = 0; b < 20; ++b) {
    std::vector<Submission> batch;
    for (int i = 0; i < 1000; ++i) batch.push_back(scattered());
    ASSERT_TRUE(store->commitBatch(batch).ok());
  }
  long long before = vfs.bytesWritten;
  for (int b = 0; b < 20; ++b) {
    std::vector<Submission> batch;
    for (int i = 0; i < 50; ++i) batch.push_back(scattered());
    ASSERT_TRUE(store->commitBatch(batch).ok());
  }
  long long perSubmission = (vfs.bytesWritten - before) / 1000;
  EXPECT_LE(perSubmission, 1024) << "bytes written per submission";
}

TEST_F(SqliteStoreTest, TheLogIsCopiedIntoTheFileWhileTheStoreRuns) {
  // Without its checkpoints the log would grow with every commit until the
  // stop, and the file would hold nothing but the schema.
  SqliteOptions options;
  options.checkpointFrames = 20;
  auto store = open(true, options);
  ASSERT_TRUE(store);
  auto fileSize = [this] {
    struct stat statFi {};
    return ::stat(path_.c_str(), &statFi) == 0 ? statFi.st_size : 0;
  };
  const auto atStart = fileSize();
  int n = 0;
  for (int b = 0; b < 300; ++b) {
    std::vector<Submission> batch;
    for (int i = 0; i < 10; ++i) batch.push_back(submission(++n));
    ASSERT_TRUE(store->commitBatch(batch).ok());
  }
  // 3000 rows are about 300 KiB of table; the checkpoints run on a thread
  // of their own, so the copy is awaited (within 10 s).
  for (int wait = 0; wait < 200 && fileSize() < atStart + 200 * 1024; ++wait) {
    ASSERT_TRUE(store->commitBatch(std::vector{submission(++n)}).ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GE(fileSize(), atStart + 200 * 1024);
  struct stat log {};
  ASSERT_EQ(::stat((path_ + "-wal").c_str(), &log), 0);
  // Restarted from its start again and again, not grown by every commit
  // (which would take it past 3 MB): a few times the length that starts a
  // checkpoint at most, in frames of a page (4 KiB) and its header.
  EXPECT_LT(log.st_size, 5 * options.checkpointFrames * (4096 + 24));
}

TEST_F(SqliteStoreTest, OneSyncOfTheLogPerBatch) {
  FaultyVfs& vfs = FaultyVfs::instance();
  auto store = open(true, throughFaultyVfs());
  ASSERT_TRUE(store);
  // The first commit into an emptied log also syncs the log's new header.
  ASSERT_TRUE(store->commitBatch(std::vector{submission(1000)}).ok());
  std::vector<Submission> batch;
  for (int n = 0; n < 100; ++n) batch.push_back(submission(n));
  int before = vfs.syncs;
  ASSERT_TRUE(store->commitBatch(batch).ok());
  EXPECT_EQ(vfs.syncs - before, 1);  // synchronous=FULL in WAL mode: the log, once
}

TEST_F(SqliteStoreTest, DatabaseIsWalWithFullSyncAndVersionedSchema) {
  FaultyVfs& vfs = FaultyVfs::instance();
  auto store = open(true, throughFaultyVfs());
  ASSERT_TRUE(store);
  // synchronous=FULL: every commit fsyncs the log before it returns (NORMAL
  // would sync it only at checkpoints).
  for (int n = 0; n < 3; ++n) {
    int before = vfs.walSyncs;
    ASSERT_TRUE(store->commitBatch(std::vector{submission(n)}).ok());
    EXPECT_GE(vfs.walSyncs - before, 1) << "commit " << n;
  }

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  auto query = [db](const char* sql) {
    sqlite3_stmt* s = nullptr;
    std::string value;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
      value = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    }
    sqlite3_finalize(s);
    return value;
  };
  EXPECT_EQ(query("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query("PRAGMA user_version"), std::to_string(sqliteSchemaVersion));
  EXPECT_EQ(query("SELECT group_concat(name) FROM sqlite_schema"),
            "submissions,receipt_key,log_notes,log_deadline");
  sqlite3_close(db);
}

std::set<std::string> namesIn(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

TEST_F(SqliteStoreTest, StoppedStoreLeavesOneFileThatHoldsEverything) {
  std::string error;
  std::filesystem::create_directory(dir_.file("copy"));
  std::string copy = dir_.file("copy/c.db");
  std::map<std::string, std::string> receipts;
  {
    auto store = open();
    ASSERT_TRUE(store);
    // A new database's schema is in the file itself from the start: a copy
    // of the file alone opens.
    std::filesystem::copy_file(path_, copy);
    EXPECT_TRUE(openSqliteStore(copy, false, error)) << error;
    std::filesystem::remove(copy);
    for (int b = 0; b < 150; ++b) {
      std::vector<Submission> batch;
      for (int n = 0; n < 20; ++n) batch.push_back(submission(b * 20 + n));
      auto r = store->commitBatch(batch);
      ASSERT_TRUE(r.ok()) << r.error;
      for (const Outcome& o : r.outcomes) receipts[o.row.sha256] = o.row.receipt;
    }
  }
  EXPECT_EQ(namesIn(dir_.path()), (std::set<std::string>{"c.db", "copy"}));
  std::filesystem::copy_file(path_, copy);
  auto copied = openSqliteStore(copy, false, error);
  ASSERT_TRUE(copied) << error;
  auto rows = allRows(*copied);
  ASSERT_EQ(rows.size(), 3000u);
  for (const Row& row : rows) EXPECT_EQ(receipts[row.sha256], row.receipt);
  copied.reset();
  // The copy of a stopped database is read as it is: nothing beside it.
  EXPECT_FALSE(std::filesystem::exists(copy + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(copy + "-shm"));
}

TEST_F(SqliteStoreTest, RefusesFilesItMustNotTouch) {
  std::string newer = dir_.file("newer.db");
  const std::string newerVersion = std::to_string(sqliteSchemaVersion + 1);
  execOn(newer, "CREATE TABLE submissions (id INTEGER PRIMARY KEY); PRAGMA user_version = " +
                    newerVersion + ";");
  std::string foreign = dir_.file("foreign.db");
  execOn(foreign, "CREATE TABLE notes (text TEXT); INSERT INTO notes VALUES ('keep');");
  // Another program that numbers its schema too.
  std::string versioned = dir_.file("versioned.db");
  execOn(versioned, "CREATE TABLE t (x); INSERT INTO t VALUES (1); PRAGMA user_version = 1;");
  // Ours in name only: a table of our name but not our columns.
  std::string lookalike = dir_.file("lookalike.db");
  execOn(lookalike,
         "CREATE TABLE submissions (id INTEGER PRIMARY KEY, sha256 TEXT); PRAGMA user_version = 1;");
  std::string garbage = dir_.file("garbage.db");
  std::string garbageBytes(8192, '\x5a');
  garbageBytes.replace(0, 20, "not a database file\n");
  testing::writeFile(garbage, garbageBytes);

  struct Case {
    const std::string& path;
    const char* says;
  };
  const std::string newerSays = "schema version " + newerVersion + " is newer";
  const Case cases[] = {
      {newer, newerSays.c_str()},
      {foreign, "another program"},
      {versioned, "another program"},
      {lookalike, "another program"},
      {garbage, "not a readable database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string before = testing::readFile(c.path);
    for (bool create : {true, false}) {
      std::string error;
      EXPECT_EQ(openSqliteStore(c.path, create, error), nullptr);
      EXPECT_NE(error.find(c.says), std::string::npos) << error;
      EXPECT_EQ(error.find('\n'), std::string::npos) << error;
      EXPECT_EQ(error.find(c.path), 0u) << error;
    }
    EXPECT_EQ(testing::readFile(c.path), before);
  }
  // Nothing beside them either: no log, no index, no journal.
  EXPECT_EQ(namesIn(dir_.path()), (std::set<std::string>{"newer.db", "foreign.db", "versioned.db",
                                                        "lookalike.db", "garbage.db"}));
}

TEST_F(SqliteStoreTest, RefusesWhatIsNotARegularFileAtOnce) {
  std::string fifo = dir_.file("fifo.db");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct stat statFi;
  bool journalBefore = ::stat("/dev/null-journal", &statFi) == 0;
  static const struct {
    std::string path;
    const char* says;
  } cases[] = {
      {"/dev/null", "character device"},
      {dir_.path(), "directory"},
      {fifo, "FIFO"},
  };
  for (const auto& c : cases) {
    for (bool create : {true, false}) {
      SCOPED_TRACE(c.path + (create ? " for writing" : " for reading"));
      // Run apart, so that an open that blocks on the FIFO fails the test
      // instead of hanging it: a writer then releases it.
      auto opened = std::async(std::launch::async, [&c, create] {
        std::string error;
        bool refused = openSqliteStore(c.path, create, error) == nullptr;
        return std::pair{refused, error};
      });
      if (opened.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "still opening after 10 s";
        int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
      }
      auto [refused, error] = opened.get();
      EXPECT_TRUE(refused);
      EXPECT_EQ(error, c.path + ": a " + c.says + ", not a database file") << error;
    }
  }
  EXPECT_EQ(::stat("/dev/null-journal", &statFi) == 0, journalBefore);
  EXPECT_EQ(namesIn(dir_.path()), (std::set<std::string>{"fifo.db"}));
}

TEST_F(SqliteStoreTest, ReadingNeverCreates) {
  std::string path = dir_.file("missing.db");
  std::string error;
  EXPECT_EQ(openStore(path, false, error), nullptr);
  EXPECT_NE(error.find("no such file"), std::string::npos) << error;
  struct stat statFi;
  EXPECT_NE(stat(path.c_str(), &statFi), 0);

  // An existing database opened for reading refuses to commit.
  ASSERT_TRUE(openStore(path, true, error)) << error;
  auto reader = openStore(path, false, error);
  ASSERT_TRUE(reader) << error;
  EXPECT_FALSE(reader->commitBatch(std::vector{submission(1)}).ok());
  EXPECT_TRUE(reader->healthy());
}

TEST_F(SqliteStoreTest, RepeatIsFoundWhileAnotherProcessHoldsTheWriteLock) {
  SqliteOptions options;
  options.busyTimeoutMs = 200;  // the blocked commit gives up soon
  auto store = open(true, options);
  ASSERT_TRUE(store);
  auto stored = store->commitBatch(std::vector{submission(1)});
  ASSERT_TRUE(stored.ok()) << stored.error;

  // Another connection takes the write lock and writes, uncommitted.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other,
                         ("BEGIN IMMEDIATE; INSERT INTO submissions (sha256, received_at_ms, receipt,"
                         " late, remote_addr) VALUES ('" + checksumOf(2) + "', 1, 'AAAA-AAAA', 0, '')")
                             .c_str(),
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_FALSE(store->commitBatch(std::vector{submission(3)}).ok());  // the writer waits in vain
  auto repeat = store->findWithoutWaiting(checksumOf(1));
  ASSERT_TRUE(repeat);
  EXPECT_EQ(repeat->receipt, stored.outcomes[0].row.receipt);
  // What is not committed is not known.
  EXPECT_FALSE(store->findWithoutWaiting(checksumOf(2)));
  EXPECT_FALSE(store->findWithoutWaiting(checksumOf(3)));
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);

  // A store that only reads never claims to answer quickly (the offline
  // tools call find()).
  auto reader = open(false);
  ASSERT_TRUE(reader);
  EXPECT_FALSE(reader->findWithoutWaiting(checksumOf(1)));
}

// The store's contract on a file of its own for each case, through a VFS
// that can fill the disk or fail fsync.
class SqliteContractDatabase : public testing::ContractDatabase {
 public:
  std::unique_ptr<Store> open() override {
    std::string error;
    auto store = openSqliteStore(dir_.file("c.db"), true, error, throughFaultyVfs());
    EXPECT_TRUE(store) << error;
    return store;
  }
  std::vector<testing::CommitFault> faults() override {
    FaultyVfs& vfs = FaultyVfs::instance();
    return {{"the disk is full", "", [&vfs](bool on) { vfs.failWrites = on; }},
            {"fsync fails", "", [&vfs](bool on) { vfs.failSyncs = on; }}};
  }

 private:
  ScopedTempDir dir_;
};

INSTANTIATE_TEST_SUITE_P(
    Contract, StoreContractTest,
    ::testing::Values(testing::StoreBackend{
        "sqlite",
        [](std::string&) -> std::unique_ptr<testing::ContractDatabase> {
          return std::make_unique<SqliteContractDatabase>();
        }}),
    testing::backendName);

TEST_F(SqliteStoreTest, RowsAreCountedByTheAddressTheyCameFrom) {
  std::string error;
  auto store = open();
  ASSERT_TRUE(store);
  // Repeats store nothing, so they add nothing to their address's count.
  std::vector<Submission> batch;
  for (int n = 0; n < 7; ++n) {
    batch.push_back(submission(n));
    batch.back().remoteAddr = n < 5 ? "192.0.2.1" : "2001:db8::7";
  }
  batch.push_back(submission(0));
  batch.back().remoteAddr = "198.51.100.9";
  ASSERT_TRUE(store->commitBatch(batch).ok());
  std::map<std::string, std::uint64_t> counts;
  ASSERT_TRUE(store->countRowsByAddress(
      [&counts](const std::string& address, std::uint64_t rows) { counts[address] += rows; },
      error))
      << error;
  EXPECT_EQ(counts, (std::map<std::string, std::uint64_t>{{"192.0.2.1", 5}, {"2001:db8::7", 2}}));
}

}  // namespace
}  // namespace kelvra::collector
