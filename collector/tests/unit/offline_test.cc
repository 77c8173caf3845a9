#include "offline.h"

#include <gtest/gtest.h>

#include <sstream>

#include "sqlite_store.h"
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
  auto rows = std::vector<Row>();
  store->forEachRow([&rows](const Row& r) { rows.push_back(r); }, error);
  ASSERT_EQ(rows.size(), 2u);

  testing::writeFile(dir.file("abc.cpp"), "abc");
  testing::writeFile(dir.file("empty.cpp"), "");
  testing::writeFile(dir.file("other.cpp"), "other");
  std::string abc = dir.file("abc.cpp");
  std::string missing = dir.file("missing.cpp");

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
    EXPECT_EQ(err.str(), "");
  }
}

TEST(OfflineTest, ExportIsCsvInOrderOfArrival) {
  ScopedTempDir dir;
  std::string error;
  auto store = openSqliteStore(dir.file("c.db"), true, error);
  ASSERT_TRUE(store) << error;
  std::ostringstream empty, err;
  EXPECT_EQ(exportRows(*store, empty, err), 0);
  EXPECT_EQ(empty.str(), "sha256,received_at,receipt,late,remote_addr\r\n");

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

TEST(OfflineTest, CsvFields) {
  EXPECT_EQ(csvField("192.0.2.1"), "192.0.2.1");
  EXPECT_EQ(csvField(""), "");
  EXPECT_EQ(csvField("a,b"), "\"a,b\"");
  EXPECT_EQ(csvField("say \"hi\""), "\"say \"\"hi\"\"\"");
  EXPECT_EQ(csvField("two\r\nlines"), "\"two\r\nlines\"");
}

}  // namespace
}  // namespace kelvra::collector
