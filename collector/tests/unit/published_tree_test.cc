// What the log holds in memory for the event loop: its table by checksum is
// made at the first checkpoint and grows as entries come, its tiles and
// proofs are those of the plain tree although it keeps fewer levels, and
// nothing beyond the published checkpoint is shown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "publish/published_tree.h"
#include "tlog/format.h"
#include "tlog/merkle.h"

namespace kelvra::collector {
namespace {

using tlog::appendToBundle;
using tlog::encodeHex;
using tlog::formatEntry;
using tlog::formatTilePath;
using tlog::Hash;
using tlog::HashTree;
using tlog::leafHash;
using tlog::LogPath;
using tlog::verifyInclusion;

std::array<std::uint8_t, 32> checksumOf(std::uint64_t i) {
  std::array<std::uint8_t, 32> out{};
  for (std::size_t b = 0; b < 8; ++b) out[31 - b] = static_cast<std::uint8_t>(i >> (8 * b));
  out[0] = 0xab;
  return out;
}

EntryRecord recordOf(std::uint64_t i) {
  return {checksumOf(i), 1751300000000 + static_cast<std::int64_t>(i) * 7, i % 5 == 0};
}

std::string textOf(std::uint64_t i) {
  EntryRecord r = recordOf(i);
  return formatEntry({encodeHex(r.sha256), r.receivedAtMs, r.late});
}

struct Log {
  PublishedTree published;
  HashTree plain;

  void append(std::uint64_t from, std::uint64_t to) {
    std::vector<EntryRecord> records;
    std::vector<Hash> leaves;
    for (std::uint64_t i = from; i < to; ++i) {
      records.push_back(recordOf(i));
      leaves.push_back(leafHash(textOf(i)));
      plain.append(leaves.back());
    }
    published.append(records, leaves);
  }
  void publish() { published.publishCheckpoint("note " + std::to_string(published.size()), published.size()); }

  // Every published entry is found with a proof against the plain tree's
  // root; the ones after the checkpoint are not.
  void expectLookups(std::uint64_t step) {
    const std::uint64_t shown = published.publishedSize();
    for (std::uint64_t i = 0; i < published.size(); i += step) {
      auto found = published.lookUp(checksumOf(i));
      if (i >= shown) {
        EXPECT_FALSE(found) << i;
        continue;
      }
      ASSERT_TRUE(found) << i;
      EXPECT_EQ(found->index, i);
      EXPECT_EQ(found->entry, textOf(i));
      EXPECT_EQ(found->treeSize, shown);
      EXPECT_TRUE(verifyInclusion(i, shown, leafHash(textOf(i)), found->proof, plain.rootAt(shown)))
          << i;
    }
    EXPECT_FALSE(published.lookUp(checksumOf(published.size() + 99)));
  }
};

TEST(PublishedTree, FindsEveryEntryAsTheTableGrows) {
  Log log;
  log.append(0, 1000);
  EXPECT_FALSE(log.published.lookUp(checksumOf(3)));  // nothing published yet
  log.publish();
  log.expectLookups(1);
  // Past three quarters of the first table (2048 slots for 1000 entries),
  // in one append and in many small ones.
  log.append(1000, 1600);
  log.expectLookups(1);
  log.publish();
  log.expectLookups(1);
  for (std::uint64_t at = 1600; at < 7000; at += 97) log.append(at, at + 97);
  log.publish();
  log.expectLookups(3);
  EXPECT_EQ(log.published.rootAt(log.published.size()), log.plain.rootAt(log.plain.size()));
}

TEST(PublishedTree, ADuplicateChecksumIsFoundAtItsFirstIndex) {
  Log log;
  log.append(0, 300);
  std::vector<EntryRecord> again{recordOf(17)};
  std::vector<Hash> leaves{leafHash(textOf(17))};
  log.published.append(again, leaves);
  log.publish();
  auto found = log.published.lookUp(checksumOf(17));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->index, 17u);
}

// The tiles served are the plain tree's levels 0, 8 and 16 and the
// entries' bundles, full and partial, up to the published size only.
TEST(PublishedTree, TilesAreThoseOfThePlainTree) {
  Log log;
  log.append(0, 66000);
  log.publish();
  log.append(66000, 66100);  // not published: no tile covers these
  auto hashes = [&](int level, std::uint64_t first, unsigned width) {
    std::string body;
    for (std::uint64_t i = first; i < first + width; ++i) {
      Hash h = log.plain.node(level, i);
      body.append(reinterpret_cast<const char*>(h.data()), h.size());
    }
    return body;
  };
  struct Case {
    LogPath path;
    std::string expected;
  };
  std::string bundle;
  for (std::uint64_t i = 256; i < 512; ++i) appendToBundle(bundle, textOf(i));
  std::string partialBundle;
  for (std::uint64_t i = 65792; i < 66000; ++i) appendToBundle(partialBundle, textOf(i));
  const std::vector<Case> cases{
      {{LogPath::Kind::hashTile, 0, 0, 256}, hashes(0, 0, 256)},
      {{LogPath::Kind::hashTile, 0, 257, 208}, hashes(0, 257 * 256, 208)},
      {{LogPath::Kind::hashTile, 1, 0, 256}, hashes(8, 0, 256)},
      {{LogPath::Kind::hashTile, 1, 1, 1}, hashes(8, 256, 1)},
      {{LogPath::Kind::entryTile, 0, 1, 256}, bundle},
      {{LogPath::Kind::entryTile, 0, 257, 208}, partialBundle},
  };
  for (const Case& c : cases) {
    auto body = log.published.tile(c.path);
    ASSERT_TRUE(body) << formatTilePath(c.path);
    EXPECT_EQ(*body, c.expected) << formatTilePath(c.path);
  }
  for (LogPath beyond : {LogPath{LogPath::Kind::hashTile, 0, 257, 209},
                         LogPath{LogPath::Kind::entryTile, 0, 258, 1},
                         LogPath{LogPath::Kind::hashTile, 2, 0, 2}}) {
    EXPECT_FALSE(log.published.tile(beyond)) << formatTilePath(beyond);
  }
}

}  // namespace
}  // namespace kelvra::collector
