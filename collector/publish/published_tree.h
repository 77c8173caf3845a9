// What the public log has published, held in memory for the event loop:
// the tree of every entry read so far, the entries themselves, a table of
// them by checksum, and the signed checkpoints. The log's thread appends
// and publishes; any thread reads. Readers wait only while an append holds
// the lock, never for the store.
//
// Memory, per entry: the entry's 40 bytes, about 2 bytes of the tree (it
// keeps every fourth level from level 4 up; the leaf hashes and the levels
// between are made again from the entries when a tile or a proof needs
// them) and 5 to 11 bytes of the table by checksum.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tlog/format.h"
#include "tlog/merkle.h"
#include "store/keyed_hash.h"

namespace kelvra::collector {

/// One entry as it is kept: the checksum's 32 bytes, its arrival, lateness.
struct EntryRecord {
  std::array<std::uint8_t, 32> sha256;
  std::int64_t receivedAtMs;
  bool late;
};

/// Where a checksum is in the log, with what it takes to check that without
/// trusting the server.
struct EntryLookup {
  std::uint64_t index = 0;
  std::string entry;
  /// The latest checkpoint, and the entry's inclusion proof in its tree.
  std::string checkpoint;
  std::uint64_t treeSize = 0;
  std::vector<tlog::Hash> proof;
  /// The same for the deadline checkpoint, when it exists and holds the entry.
  std::optional<std::string> deadlineCheckpoint;
  std::uint64_t deadlineTreeSize = 0;
  std::vector<tlog::Hash> deadlineProof;
  /// The deadline checkpoint whenever it is published and the latest tree
  /// holds its tree, and the proof that the latest tree extends it.
  std::optional<std::string> publishedDeadline;
  std::vector<tlog::Hash> deadlineConsistencyProof;
};

class PublishedTree {
 public:
  PublishedTree();
  PublishedTree(const PublishedTree&) = delete;
  PublishedTree& operator=(const PublishedTree&) = delete;

  /// Appends entries in order (`leaves[i]` is the leaf hash of
  /// `records[i]`). Only one thread appends.
  void append(const std::vector<EntryRecord>& records, const std::vector<tlog::Hash>& leaves);

  /// The size and root of everything appended so far.
  std::uint64_t size() const;
  tlog::Hash rootAt(std::uint64_t size) const;

  /// Publishes the latest signed checkpoint, of a tree of `size` entries.
  /// The table by checksum is made, at the size of every entry read so
  /// far, before the first one is published.
  void publishCheckpoint(std::string note, std::uint64_t size);
  /// Takes the latest checkpoint back: nothing is served below /log/
  /// until the next publishCheckpoint (a larger tree was signed elsewhere).
  void withdrawCheckpoint();
  /// Publishes the deadline checkpoint, of `size` entries (0: not this
  /// log's key, served as it is but never used for proofs).
  void publishDeadline(std::string note, std::uint64_t size);

  std::optional<std::string> checkpoint() const;
  std::optional<std::string> deadlineCheckpoint() const;
  bool hasDeadline() const;
  std::uint64_t publishedSize() const;

  /// Nothing when no published checkpoint holds the checksum `sha256` yet.
  std::optional<EntryLookup> lookUp(const std::array<std::uint8_t, 32>& sha256) const;
  /// The body of a published tile; nothing when the tile is beyond what
  /// the latest checkpoint covers.
  std::optional<std::string> tile(const tlog::LogPath& path) const;

 private:
  // A tile's worth of entries as kept: 40 bytes and a bit each.
  struct StoredRecord {
    std::array<std::uint8_t, 32> sha256;
    std::int64_t receivedAtMs;
  };
  static_assert(sizeof(StoredRecord) == 40);
  struct RecordChunk {
    std::array<StoredRecord, tlog::tileWidth> records;
    std::bitset<tlog::tileWidth> late;
  };
  using Slot = std::uint32_t;  // an entry's index + 1; 0: empty

  const StoredRecord& record(std::uint64_t index) const {
    return records_[index / tlog::tileWidth]->records[index % tlog::tileWidth];
  }
  /// Puts entry `index` into `slots` (which has room).
  void place(std::vector<Slot>& slots, std::uint64_t index) const;
  /// A table of the first `count` entries with room for `room` of them.
  std::vector<Slot> tableOf(std::uint64_t count, std::uint64_t room) const;
  std::string entryText(std::uint64_t index) const;

  // The tree and its entries: appended by the log's thread, read by the loop.
  mutable std::shared_mutex treeMutex_;
  tlog::HashTree tree_;
  std::vector<std::unique_ptr<RecordChunk>> records_;
  // Entries by checksum: open addressing with linear probing over a power
  // of two of slots, each the entry's index + 1 (0: empty), at most three
  // quarters full; a slot is checked against the entry's own checksum. It is
  // made once, at the first checkpoint, for the entries read by then (at
  // start, every stored row), and doubles when it fills: on the appending
  // thread, outside the lock, from the entries (which only that thread
  // changes), then swapped in under the lock. Empty until `indexed_`.
  std::vector<Slot> slots_;
  bool indexed_ = false;  // only the appending thread reads or sets it
  KeyedHash lookupKey_;   // of a checksum's 32 bytes

  // What is published.
  mutable std::mutex publishedMutex_;
  std::uint64_t publishedSize_ = 0;
  std::shared_ptr<const std::string> checkpoint_;
  std::shared_ptr<const std::string> deadline_;
  std::uint64_t deadlineSize_ = 0;
};

}  // namespace kelvra::collector
