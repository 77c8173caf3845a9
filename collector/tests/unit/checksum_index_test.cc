// The SQLite store's index of checksums: rows enter in order of id, lookups
// find every candidate, and its buckets cannot be chosen from outside.
#include <gtest/gtest.h>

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
