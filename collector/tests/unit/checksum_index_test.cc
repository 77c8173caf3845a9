// The SQLite store's index of checksums: rows enter in order of id, lookups
// find every candidate, and its buckets cannot be chosen from outside.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "store/checksum_index.h"

namespace kelvra::collector {
namespace {

std::string checksum(int i) {
  char text[65];
  std::snprintf(text, sizeof text, "%064x", i);
  return text;
}

// Rows 1..n with checksums 0..n-1, as a table would give them.
RowReader table(int n) {
  return [n](std::int64_t after, const RowKeyVisit& visit, std::string&) {
    for (std::int64_t id = after + 1; id <= n; ++id) {
      visit(id, checksum(static_cast<int>(id - 1)), "AAAA-AAAA");
    }
    return true;
  };
}

TEST(ChecksumIndex, FindsEveryRowOnceAndSkipsWhatItHolds) {
  ChecksumIndex index;
  std::string error;
  ASSERT_TRUE(index.catchUp(table(1000), error));
  EXPECT_EQ(index.lastId(), 1000);
  ASSERT_TRUE(index.catchUp(table(1500), error));  // only the new rows
  std::vector<Outcome> outcomes(1);
  outcomes[0].row.id = 1200;  // already in: ignored
  outcomes[0].row.sha256 = "other";
  outcomes[0].created = true;
  index.add(outcomes);
  EXPECT_TRUE(index.candidates("other").empty());
  for (int i : {0, 499, 999, 1499}) {
    EXPECT_EQ(index.candidates(checksum(i)), std::vector<std::int64_t>{i + 1});
  }
  EXPECT_TRUE(index.candidates(checksum(1500)).empty());
}

// Enough rows to make every shard's table grow several times, read in
// more than one piece: each is found, under its own id only, and the
// index takes about 16 bytes a row.
TEST(ChecksumIndex, GrowsWithoutLosingARow) {
  ChecksumIndex index;
  std::string error;
  constexpr int rows = 300000;
  ASSERT_TRUE(index.catchUp(table(rows), error)) << error;
  EXPECT_EQ(index.lastId(), rows);
  int wrong = 0;
  for (int i = 0; i < rows; i += 7) {
    auto ids = index.candidates(checksum(i));
    wrong += std::find(ids.begin(), ids.end(), i + 1) == ids.end() || ids.size() > 2 ? 1 : 0;
  }
  EXPECT_EQ(wrong, 0);
  int named = 0;  // absent checksums that name a row all the same
  for (int i = rows; i < rows + 20000; ++i) named += index.candidates(checksum(i)).empty() ? 0 : 1;
  EXPECT_LT(named, 10);
  EXPECT_LT(index.bytes(), rows * 24u);
  EXPECT_GT(index.bytes(), rows * 8u);
}

// Ids are kept in 40 bits: a table with another id is refused, and its
// other rows are still indexed.
TEST(ChecksumIndex, RefusesAnIdItCannotHold) {
  for (std::int64_t bad : {ChecksumIndex::mostId + 1, std::int64_t{-5}}) {
    ChecksumIndex index;
    std::string error;
    RowReader read = [bad](std::int64_t after, const RowKeyVisit& visit, std::string&) {
      if (after < 1) visit(1, checksum(0), "AAAA-AAAA");
      visit(bad, checksum(1), "AAAA-AAAA");
      return true;
    };
    EXPECT_FALSE(index.catchUp(read, error));
    EXPECT_NE(error.find(std::to_string(bad)), std::string::npos) << error;
    EXPECT_EQ(index.candidates(checksum(0)), std::vector<std::int64_t>{1});
    EXPECT_TRUE(index.candidates(checksum(1)).empty());
  }
}

// The hash is keyed: whoever does not know the key cannot tell which
// checksums share a bucket, so cannot make one bucket long.
TEST(ChecksumIndex, TheHashDependsOnAKeyOfEachIndex) {
  ChecksumIndex a;
  ChecksumIndex b;
  int same = 0;
  std::set<std::uint64_t> topBytes;
  for (int i = 0; i < 64; ++i) {
    same += a.hashOf(checksum(i)) == b.hashOf(checksum(i)) ? 1 : 0;
    EXPECT_EQ(a.hashOf(checksum(i)), a.hashOf(checksum(i)));
    topBytes.insert(a.hashOf(checksum(i)) >> 56);
  }
  EXPECT_EQ(same, 0);
  EXPECT_GT(topBytes.size(), 40u);  // spread over the shards
  EXPECT_NE(a.hashOf("ab"), a.hashOf(std::string("ab\0", 3)));  // the length counts
}

}  // namespace
}  // namespace kelvra::collector
