// What the public log has published, held in memory for the event loop:
// the tree of every entry read so far, the entries themselves, a table of
// them by checksum, and the signed checkpoints. The log's thread appends
// and publishes; any thread reads. Readers wait only while an append holds
// the lock, never for the store.
#pragma once

#include <array>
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
};

class PublishedTree {
 public:
  /// Appends entries in order (`leaves[i]` is the leaf hash of
  /// `records[i]`). Only one thread appends.
  void append(const std::vector<EntryRecord>& records, const std::vector<tlog::Hash>& leaves);

  /// The size and root of everything appended so far.
  std::uint64_t size() const;
  tlog::Hash rootAt(std::uint64_t size) const;

  /// Publishes the latest signed checkpoint, of a tree of `size` entries.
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
  using RecordChunk = std::array<EntryRecord, tlog::tileWidth>;
  /// Puts entry `index` of key `key` into `slots` (which has room).
  static void place(std::vector<std::uint64_t>& slots, std::uint64_t key, std::uint64_t index);
  std::string entryText(std::uint64_t index) const;

  // The tree and its entries: appended by the log's thread, read by the loop.
  mutable std::shared_mutex treeMutex_;
  tlog::HashTree tree_;
  std::vector<std::unique_ptr<RecordChunk>> records_;
  // Entries by checksum: open addressing with linear probing over a power
  // of two of slots, each the entry's index + 1 (0: empty), at most half
  // full. It grows on the appending thread, outside the lock, from keys_
  // (that thread's own copy of every entry's key), and is swapped in under
  // the lock.
  std::vector<std::uint64_t> slots_;
  std::vector<std::uint64_t> keys_;
  KeyedHash lookupKey_;  // of a checksum's 32 bytes

  // What is published.
  mutable std::mutex publishedMutex_;
  std::uint64_t publishedSize_ = 0;
  std::shared_ptr<const std::string> checkpoint_;
  std::shared_ptr<const std::string> deadline_;
  std::uint64_t deadlineSize_ = 0;
};

}  // namespace kelvra::collector
