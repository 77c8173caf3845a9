// The SQLite store's checkpoint thread beside a reader that never ends.
#include "store/checkpointer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "test_support.h"

namespace kelvra::collector {
namespace {

using testing::ScopedTempDir;

struct Handle {
  sqlite3* db = nullptr;
  explicit Handle(const std::string& path) { sqlite3_open(path.c_str(), &db); }
  ~Handle() { sqlite3_close_v2(db); }
  int exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
};

// A read transaction held open (an export into a pipe nobody reads) makes
// every RESTART wait out its limit holding the write lock. After the first
// such wait the thread backs off to PASSIVE alone, which waits for nobody.
TEST(Checkpointer, BacksOffFromRestartWhileAReaderStaysOpen) {
  ScopedTempDir dir;
  std::string path = dir.file("c.db");
  Handle writer(path);
  ASSERT_EQ(writer.exec("PRAGMA journal_mode = WAL; CREATE TABLE t (x BLOB)"), SQLITE_OK);
  // The writer waits for the checkpoint's write lock as the store's does.
  sqlite3_busy_timeout(writer.db, 5000);
  Handle reader(path);
  ASSERT_EQ(reader.exec("BEGIN; SELECT count(*) FROM t"), SQLITE_OK);

  SqliteOptions options;
  options.checkpointFrames = 2;
  options.checkpointBusyMs = 5;
  Checkpointer checkpointer(path, options, [] { return true; }, std::chrono::hours(1));
  checkpointer.watch(writer.db);
  const auto& counts = checkpointer.counts();
  for (int i = 0; i < 400 && counts.passive.load() < 10; ++i) {
    ASSERT_EQ(writer.exec("INSERT INTO t VALUES (zeroblob(9000))"), SQLITE_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(counts.passive.load(), 10u);
  EXPECT_EQ(counts.restarts.load(), 1u);
  EXPECT_EQ(counts.restartsBusy.load(), 1u);
  EXPECT_GE(counts.logFrames.load(), 2u);
  sqlite3_wal_hook(writer.db, nullptr, nullptr);
}

// Behind a reader the log file grows; once the reader has gone, the file
// is cut back instead of staying at that length for good.
TEST(Checkpointer, ALogFileGrownBehindAReaderIsCutBackOnceItEnds) {
  ScopedTempDir dir;
  std::string path = dir.file("c.db");
  Handle writer(path);
  ASSERT_EQ(writer.exec("PRAGMA journal_mode = WAL; CREATE TABLE t (x BLOB)"), SQLITE_OK);
  sqlite3_busy_timeout(writer.db, 5000);
  SqliteOptions options;
  options.checkpointFrames = 2;
  options.checkpointBusyMs = 5;
  Checkpointer checkpointer(path, options, [] { return true; }, std::chrono::milliseconds(0));
  checkpointer.watch(writer.db);
  auto logBytes = [&path] { return std::filesystem::file_size(path + "-wal"); };
  {
    Handle reader(path);
    ASSERT_EQ(reader.exec("BEGIN; SELECT count(*) FROM t"), SQLITE_OK);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(writer.exec("INSERT INTO t VALUES (zeroblob(9000))"), SQLITE_OK);
    // 50 rows of three pages each: far past twice two frames.
    ASSERT_GT(logBytes(), 100u * 4096);
  }
  const auto grown = logBytes();
  // Commits go on; each wakes the thread. A checkpoint that finds the file
  // grown empties it.
  bool cut = false;
  for (int i = 0; i < 400 && !cut; ++i) {
    ASSERT_EQ(writer.exec("INSERT INTO t VALUES (zeroblob(9000))"), SQLITE_OK);
    cut = logBytes() < grown / 4;
    if (!cut) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(cut) << logBytes() << " of " << grown << " bytes";
  EXPECT_GE(checkpointer.counts().truncates.load(), 1u);
  sqlite3_wal_hook(writer.db, nullptr, nullptr);
}

}  // namespace
}  // namespace kelvra::collector
