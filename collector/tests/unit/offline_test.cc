/*
 * Runs the offline commands against real SQLite stores in temporary directories: verifySolutions
 * hashes files and looks the digests up, exportRows prints the stored rows as CSV. Both write to
 * streams handed in by the test, so output, error text and exit status can be compared exactly.
 * Tests that need stored rows commit them first with fixed arrival times in Unix milliseconds and
 * read the receipts back from the store. The harder paths are driven by a store wrapper whose
 * lookups miss a row and by stream buffers that fail, or probe the database, while they are
 * written to.
 */
#include "offline.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>

#include <sstream>
#include <streambuf>

#include "file_check.h"
#include "store/sqlite_store.h"
#include "test_support.h"

namespace kelvra::collector {
namespace {

using testing::ScopedTempDir;

// SHA-256 of "abc" and of the empty file.
const std::string abcSum = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string emptySum = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(OfflineTest, VerifyTellsInTimeLateMissingAndUnreadable) {
  ScopedTempDir dir;
  std::string error;
  auto store = openSqliteStore(dir.file("c.db"), true, error);
  ASSERT_TRUE(store) << error;
  ASSERT_TRUE(store->commitBatch(std::vector<Submission>{
                                     {abcSum, 1763681467123, false, "192.0.2.1"},
                                     {emptySum, 1763683201500, true, "192.0.2.2"}})
                  .ok());
  // Receipts are known only after the commit, so they are read back here. The rows come in order
  // of arrival: rows[0] is "abc" and rows[1] the empty file. The size check must stop the test
  // before those indexes are used.
  auto rows = std::vector<Row>();
  store->forEachRow([&rows](const Row& r) { rows.push_back(r); }, error);
  ASSERT_EQ(rows.size(), 2u);

  testing::writeFile(dir.file("abc.cpp"), "abc");
  testing::writeFile(dir.file("empty.cpp"), "");
  testing::writeFile(dir.file("other.cpp"), "other");
  std::string abc = dir.file("abc.cpp");
  std::string missing = dir.file("missing.cpp");

  // One late, missing or unreadable file makes the status 1, even beside an accepted file, which
  // still gets its line. Times are cut to whole seconds, not rounded: 1763683201500 is 00:00:01.5
  // on 21 November and prints as 00:00:01.
  static const struct {
    std::vector<std::string> files;
    int status;
    std::string out;
  } cases[] = {
      {{abc}, 0,
       abc + ": " + abcSum + " przyjęto 2025-11-20 23:31:07 UTC, potwierdzenie " + rows[0].receipt + "\n"},
      {{dir.file("empty.cpp")}, 1,
       dir.file("empty.cpp") + ": " + emptySum + " spóźniona 2025-11-21 00:00:01 UTC, potwierdzenie " +
           rows[1].receipt + "\n"},
      {{dir.file("other.cpp"), abc}, 1,
       dir.file("other.cpp") +
           ": d9298a10d1b0735837dc4bd85dac641b0f3cef27a47e5d53a54f2f3f5b2fcffa nie przyjęto\n" + abc +
           ": " + abcSum + " przyjęto 2025-11-20 23:31:07 UTC, potwierdzenie " + rows[0].receipt + "\n"},
      {{missing}, 1,
       missing + ": Błąd odczytu rozmiaru pliku: stat " + missing + ": no such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files.front());
    std::ostringstream out, err;
    EXPECT_EQ(verifySolutions(*store, c.files, out, err), c.status);
    EXPECT_EQ(out.str(), c.out);
    // A file that cannot be read is reported in its own line of the normal output, so the error
    // stream stays empty for all four cases.
    EXPECT_EQ(err.str(), "");
  }
}

TEST(OfflineTest, ExportIsCsvInOrderOfArrival) {
  ScopedTempDir dir;
  std::string error;
  auto store = openSqliteStore(dir.file("c.db"), true, error);
  ASSERT_TRUE(store) << error;
  std::ostringstream empty, err;
  // An empty table is not an error: the header still goes out, with the CRLF line end that the
  // rows have.
  EXPECT_EQ(exportRows(*store, empty, err), 0);
  EXPECT_EQ(empty.str(), "sha256,received_at,receipt,late,remote_addr\r\n");

  // The later arrival is put first in the batch on purpose. Outcomes follow the order of the
  // batch, so outcomes[1] holds the receipt of the row that the export prints first.
  auto result = store->commitBatch(std::vector<Submission>{
      {emptySum, 1763683201500, true, "2001:db8::1"}, {abcSum, 1763681467003, false, "192.0.2.1"}});
  ASSERT_TRUE(result.ok());
  std::ostringstream out;
  EXPECT_EQ(exportRows(*store, out, err), 0);
  // Arrival order is by arrival time (then id), as on PostgreSQL: the row
  // stored second arrived first.
  EXPECT_EQ(out.str(), "sha256,received_at,receipt,late,remote_addr\r\n" + abcSum +
                           ",2025-11-20T23:31:07.003Z," + result.outcomes[1].row.receipt +
                           ",0,192.0.2.1\r\n" + emptySum + ",2025-11-21T00:00:01.500Z," +
                           result.outcomes[0].row.receipt + ",1,2001:db8::1\r\n");
  EXPECT_EQ(err.str(), "");
}

// A store whose index misses a row that its table holds, as a flipped bit
// in an index page makes it: find() knows nothing of `hidden`.
class StoreWithDamagedIndex final : public Store {
 public:
  explicit StoreWithDamagedIndex(Store& real, std::string hidden)
      : real_(real), hidden_(std::move(hidden)) {}
  BatchResult commitBatch(std::span<const Submission> batch) override {
    return real_.commitBatch(batch);
  }
  FindResult find(std::string_view sha256) override {
    // An empty result reads as "no such row", not as a failed lookup, so the caller gets no hint
    // from here that the index is wrong.
    if (sha256 == hidden_) return {};
    return real_.find(sha256);
  }
  bool forEachRow(const std::function<void(const Row&)>& visit, std::string& error) override {
    // Counted before the call is passed on, so a scan that fails counts too.
    ++scans;
    return real_.forEachRow(visit, error);
  }
  bool healthy() override { return real_.healthy(); }
  int scans = 0;

 private:
  // Only a reference: the real store must outlive the wrapper.
  Store& real_;
  std::string hidden_;
};

TEST(OfflineTest, NotAcceptedIsConfirmedByOneScanOfTheTable) {
  ScopedTempDir dir;
  std::string error;
  auto real = openSqliteStore(dir.file("c.db"), true, error);
  ASSERT_TRUE(real) << error;
  ASSERT_TRUE(real->commitBatch(std::vector<Submission>{{abcSum, 1763681467123, false, "192.0.2.1"}})
                  .ok());
  testing::writeFile(dir.file("abc.cpp"), "abc");
  testing::writeFile(dir.file("empty.cpp"), "");
  testing::writeFile(dir.file("other.cpp"), "other");
  // The file that is truly absent comes first and the stored one second, so a line printed before
  // the scan has confirmed it would show up in badOut below.
  std::vector<std::string> files = {dir.file("empty.cpp"), dir.file("abc.cpp"),
                                    dir.file("other.cpp")};

  // A sound index: two files truly missing, confirmed by one scan together.
  StoreWithDamagedIndex sound(*real, "none");
  std::ostringstream out, err;
  EXPECT_EQ(verifySolutions(sound, files, out, err), 1);
  EXPECT_EQ(sound.scans, 1);
  EXPECT_NE(out.str().find(emptySum + " nie przyjęto"), std::string::npos) << out.str();
  EXPECT_EQ(err.str(), "");

  // The index misses an accepted file: an error, never "nie przyjęto".
  StoreWithDamagedIndex damaged(*real, abcSum);
  std::ostringstream badOut, badErr;
  EXPECT_EQ(verifySolutions(damaged, files, badOut, badErr), 1);
  EXPECT_EQ(damaged.scans, 1);
  // The whole output is held back, even the true answers for the two absent files: once the index
  // has failed for one digest, its other misses prove nothing.
  EXPECT_EQ(badOut.str(), "");
  EXPECT_EQ(badErr.str(), "kelvra-collector: the database is damaged: its index does not find " +
                              abcSum +
                              ", which its table holds; run PRAGMA integrity_check and verify on "
                              "a backup\n");

  // All found: no scan at all.
  StoreWithDamagedIndex quiet(*real, "none");
  std::ostringstream quietOut;
  EXPECT_EQ(verifySolutions(quiet, {dir.file("abc.cpp")}, quietOut, err), 0);
  EXPECT_EQ(quiet.scans, 0);
}

TEST(OfflineTest, HostileNamesAndOddFilesPrintOneCleanLineEach) {
  ScopedTempDir dir;
  std::string error;
  auto store = openSqliteStore(dir.file("c.db"), true, error);
  ASSERT_TRUE(store) << error;
  // U+FFFD, the replacement character, in UTF-8.
  const std::string U = "\xEF\xBF\xBD";
  // A name that would move the cursor up, clear the line and print over it.
  std::string overwriting = dir.file("kowalski.cpp\x1b[1A\x1b[2K\rkowalski.cpp");
  std::string withNewline = dir.file("a\nb.cpp");
  std::string notUtf8 = dir.file("\xff\xfe.cpp");
  for (const auto& name : {overwriting, withNewline, notUtf8}) testing::writeFile(name, "other");
  std::string fifo = dir.file("fifo.cpp");
  // Opening a FIFO to read normally waits for a writer, and none comes here; /dev/zero never ends.
  // The type must therefore be checked before any reading, or this test would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string otherSum = "d9298a10d1b0735837dc4bd85dac641b0f3cef27a47e5d53a54f2f3f5b2fcffa";

  // One U stands for each control character and for each byte that is not UTF-8: ESC and CR give
  // one apiece, \xff\xfe gives two. The printable rest of an escape sequence, such as "[1A",
  // stays, as it does nothing without its ESC.
  static const struct {
    std::string file;
    std::string line;
  } cases[] = {
      {overwriting, dir.file("kowalski.cpp" + U + "[1A" + U + "[2K" + U + "kowalski.cpp: ") +
                        otherSum + " nie przyjęto\n"},
      {withNewline, dir.file("a" + U + "b.cpp: ") + otherSum + " nie przyjęto\n"},
      {notUtf8, dir.file(U + U + ".cpp: ") + otherSum + " nie przyjęto\n"},
      {fifo, fifo + ": Błąd odczytu pliku: to nie jest zwykły plik\n"},
      {dir.path(), dir.path() + ": Błąd odczytu pliku: to nie jest zwykły plik\n"},
      {"/dev/zero", "/dev/zero: Błąd odczytu pliku: to nie jest zwykły plik\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::ostringstream out, err;
    EXPECT_EQ(verifySolutions(*store, {c.file}, out, err), 1);
    EXPECT_EQ(out.str(), c.line);
    EXPECT_EQ(err.str(), "");
  }
}

// A stream buffer that takes `room` bytes, then fails as a full disk does.
class FullDisk : public std::streambuf {
 public:
  explicit FullDisk(std::size_t room) : room_(room) {}

 protected:
  int_type overflow(int_type c) override {
    // The end-of-file value makes the ostream set its badbit, which is how the writing code can
    // learn of the failure.
    if (room_ == 0) return traits_type::eof();
    --room_;
    return c;
  }

 private:
  std::size_t room_;
};

TEST(OfflineTest, OutputThatCannotBeWrittenIsAnError) {
  ScopedTempDir dir;
  std::string error;
  auto store = openSqliteStore(dir.file("c.db"), true, error);
  ASSERT_TRUE(store) << error;
  std::vector<Submission> rows;
  // A row takes over 100 bytes, so a hundred of them are far more than the 1000 bytes of room: the
  // export fails in the middle, not at its header.
  for (int n = 0; n < 100; ++n) {
    rows.push_back({sha256Hex(std::to_string(n)), 1763681467000 + n, false, "192.0.2.1"});
  }
  ASSERT_TRUE(store->commitBatch(rows).ok());
  testing::writeFile(dir.file("abc.cpp"), "abc");
  const std::string says =
      "kelvra-collector: writing the output failed (a full disk or a closed output); it is "
      "incomplete\n";
  // With no room both commands fail to write. With 1000 bytes the export still fails, but the
  // single line of verify fits; its status is 1 all the same because "abc" is not among the stored
  // rows, and the error text stays empty.
  for (std::size_t room : {std::size_t{0}, std::size_t{1000}}) {
    SCOPED_TRACE(room);
    FullDisk disk(room);
    std::ostream out(&disk);
    std::ostringstream err;
    EXPECT_EQ(exportRows(*store, out, err), 1);
    EXPECT_EQ(err.str(), says);
    FullDisk verifyDisk(room);
    std::ostream verifyOut(&verifyDisk);
    std::ostringstream verifyErr;
    EXPECT_EQ(verifySolutions(*store, {dir.file("abc.cpp")}, verifyOut, verifyErr), 1);
    EXPECT_EQ(verifyErr.str(), room == 0 ? says : "");
  }
}

// An output that takes its bytes only when something else has happened (a
// pager read, a pipe drained) must not find the database's read
// transaction still open: the server's checkpoints would wait for it.
TEST(OfflineTest, ExportReadsEverythingBeforeItWrites) {
  ScopedTempDir dir;
  std::string path = dir.file("c.db");
  std::string error;
  // Kept open through the whole test: when the last connection closes, SQLite checkpoints the log
  // and removes it, and there would be nothing left to test.
  auto server = openSqliteStore(path, true, error);
  ASSERT_TRUE(server) << error;
  std::vector<Submission> batch;
  for (int i = 0; i < 6; ++i) {
    // The last character runs from 'a' to 'f', so the six digests differ and are still 64 hex
    // digits.
    batch.push_back({std::string(63, 'a') + static_cast<char>('a' + i), i, false, "x"});
  }
  ASSERT_TRUE(server->commitBatch(batch).ok());
  auto reader = openSqliteStore(path, false, error);
  ASSERT_TRUE(reader) << error;

  // On its first bytes it asks for a RESTART checkpoint, which fails while
  // any reader holds a snapshot of the log.
  struct CheckingBuffer : std::stringbuf {
    std::string path;
    // Stays -1 until the first write. SQLITE_OK is 0, so the check below also fails if this hook
    // never ran.
    int checkpoint = -1;
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      if (checkpoint < 0) {
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        // Uses a connection of its own with no busy handler, so a snapshot still held by the
        // reader gives SQLITE_BUSY at once instead of a wait.
        checkpoint = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_RESTART, nullptr,
                                               nullptr);
        sqlite3_close(db);
      }
      return std::stringbuf::xsputn(s, n);
    }
  } buffer;
  buffer.path = path;
  std::ostream out(&buffer);
  std::ostringstream err;
  EXPECT_EQ(exportRows(*reader, out, err), 0) << err.str();
  EXPECT_EQ(buffer.checkpoint, SQLITE_OK);
  std::string csv = buffer.str();
  // The header and six rows: probing during the first write must not cost any output.
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 7);
}

// A field is quoted only if it holds a comma, a quote or a line break, and quotes inside it are
// doubled. An empty field stays bare, without quotes.
TEST(OfflineTest, CsvFields) {
  EXPECT_EQ(csvField("192.0.2.1"), "192.0.2.1");
  EXPECT_EQ(csvField(""), "");
  EXPECT_EQ(csvField("a,b"), "\"a,b\"");
  EXPECT_EQ(csvField("say \"hi\""), "\"say \"\"hi\"\"\"");
  EXPECT_EQ(csvField("two\r\nlines"), "\"two\r\nlines\"");
}

}  // namespace
}  // namespace kelvra::collector
