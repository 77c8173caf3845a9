// The SQLite store's index of checksums, in memory.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/keyed_hash.h"
#include "store/store.h"

namespace kelvra::collector {

/// Called with each row's id, checksum and receipt, in order of id.
using RowKeyVisit =
    std::function<void(std::int64_t id, std::string_view sha256, std::string_view receipt)>;
/// Reads the rows after `id`, in order of id, into `visit`; false with `error`.
using RowReader =
    std::function<bool(std::int64_t id, const RowKeyVisit& visit, std::string& error)>;

/// The id of every stored row by a hash of its checksum: the store's only
/// index of checksums, kept in memory, so that adding a row writes no page
/// of a B-tree keyed by random values. It holds every row whose id is at most
/// lastId(): rows are numbered in the order they are committed (see
/// SqliteStore::writeBatch), so the rows it lacks are those after lastId(),
/// which one seek to the table's end finds.
///
/// Checksums are chosen by whoever submits them, so the hash is keyed (a
/// pseudo-random function under a key drawn when the store opens): nobody
/// can choose checksums that pile up in one bucket. The ids are spread over
/// many small tables, each with a lock of its own, so that growing one (a
/// rehash) holds up only the lookups that fall into it, for a millisecond.
/// Ids above mostId (2^40 - 1, past every receipt's) are refused.
/// Those who add (the writer, a lookup catching up) take one more lock, so
/// that rows enter in order of id.
class ChecksumIndex {
 public:
  std::int64_t lastId() const { return lastId_.load(std::memory_order_acquire); }

  /// Reads the rows after lastId() from `read` into the index (each also
  /// to `visit`, when given). Rows another call added meanwhile are skipped.
  /// False, with `error`, when reading fails or an id is out of range.
  bool catchUp(const RowReader& read, std::string& error, const RowKeyVisit& visit = {}) {
    // Added in pieces, so that a start on a large table holds no list of
    // every row beside the index.
    std::vector<std::pair<std::uint64_t, std::int64_t>> found;
    std::int64_t badId = 0;
    auto addFound = [&] {
      std::lock_guard adding(addMutex_);
      addAllLocked(found);
      found.clear();
    };
    bool ok = read(
        lastId(),
        [&](std::int64_t id, std::string_view sha256, std::string_view receipt) {
          if (id < 1 || id > mostId) {
            if (badId == 0) badId = id;
            return;
          }
          found.emplace_back(hashOf(sha256), id);
          if (found.size() == piece) addFound();
          if (visit) visit(id, sha256, receipt);
        },
        error);
    addFound();
    if (ok && badId != 0) {
      error = "a row with id " + std::to_string(badId) + ", outside 1.." + std::to_string(mostId);
      return false;
    }
    return ok;
  }

  /// Adds the rows a batch created, just committed; ids already in are
  /// ignored.
  void add(const std::vector<Outcome>& outcomes) {
    std::lock_guard adding(addMutex_);
    for (const Outcome& o : outcomes) {
      if (o.created) addLocked(hashOf(o.row.sha256), o.row.id);
    }
  }

  /// The ids of the rows whose checksum may be `sha256` (those whose hash
  /// has the same 24 bits below the shard's), in order of id: in practice
  /// none or one; at ten million rows about one lookup of an absent
  /// checksum in 400 names a row that the caller then finds is another.
  std::vector<std::int64_t> candidates(std::string_view sha256) const {
    const std::uint64_t hash = hashOf(sha256);
    const std::uint64_t bits = hash & tagMask;
    std::vector<std::int64_t> ids;
    const Shard& shard = shardOf(hash);
    {
      std::lock_guard lock(shard.mutex);
      if (!shard.slots.empty()) {
        const std::uint64_t mask = shard.slots.size() - 1;
        for (std::uint64_t at = bits & mask; shard.slots[at] != 0; at = (at + 1) & mask) {
          const std::uint64_t slot = shard.slots[at];
          if (slot >> idBits == bits) ids.push_back(static_cast<std::int64_t>(slot & mostId));
        }
      }
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  /// The index's own memory, in bytes (its tables).
  std::uint64_t bytes() const {
    std::uint64_t total = 0;
    for (const Shard& shard : shards_) {
      std::lock_guard lock(shard.mutex);
      total += shard.slots.capacity() * sizeof(std::uint64_t);
    }
    return total;
  }

  /// The largest id the index can hold (ids of receipts stay below it).
  static constexpr std::int64_t mostId = (std::int64_t{1} << 40) - 1;

  /// The keyed hash of `text` (keyed_hash.h), its key drawn for this index.
  std::uint64_t hashOf(std::string_view text) const { return hash_(text); }

 private:
  // Each shard is a table with open addressing and linear probing over a
  // power of two of slots, at most three quarters full, doubled when it
  // fills. A slot is 8 bytes: 24 bits of the hash (below the shard's 8),
  // which also place it, and the row's id in the other 40 (0: empty), so
  // the table grows again from its own slots: 11 to 21 bytes a row.
  struct Shard {
    mutable std::mutex mutex;
    std::vector<std::uint64_t> slots;
    std::uint64_t used = 0;
  };
  static constexpr std::size_t shardCount = 256;
  static constexpr int idBits = 40;
  static constexpr std::uint64_t tagMask = (std::uint64_t{1} << 24) - 1;
  static constexpr std::size_t piece = 65536;

  static void place(std::vector<std::uint64_t>& slots, std::uint64_t slot) {
    const std::uint64_t mask = slots.size() - 1;
    std::uint64_t at = (slot >> idBits) & mask;
    while (slots[at] != 0) at = (at + 1) & mask;
    slots[at] = slot;
  }

  // The shard from the top byte; the table in it hashes the low ones.
  static constexpr int shardShift = std::numeric_limits<std::uint64_t>::digits - 8;
  Shard& shardOf(std::uint64_t hash) { return shards_[(hash >> shardShift) % shardCount]; }
  const Shard& shardOf(std::uint64_t hash) const {
    return shards_[(hash >> shardShift) % shardCount];
  }

  // Rows arrive in order of id from every source, and each source brings
  // all rows after the lastId_ it started from: an id at or below lastId_
  // is in already. Called with addMutex_ held.
  void addLocked(std::uint64_t hash, std::int64_t id) {
    // An id a slot cannot hold never comes from the writer (receipts end
    // below it); catchUp refuses a table that has one.
    if (id <= lastId() || id > mostId) return;
    Shard& shard = shardOf(hash);
    {
      std::lock_guard lock(shard.mutex);
      addToShard(shard, hash, id);
    }
    lastId_.store(id, std::memory_order_release);
  }

  // Adds rows in order of id as addLocked does, taking each shard's lock
  // once for all of its rows. Called with addMutex_ held.
  void addAllLocked(std::vector<std::pair<std::uint64_t, std::int64_t>>& rows) {
    const std::int64_t after = lastId();
    std::int64_t last = after;
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
      return (a.first >> shardShift) < (b.first >> shardShift);
    });
    for (auto from = rows.begin(); from != rows.end();) {
      Shard& shard = shardOf(from->first);
      std::lock_guard lock(shard.mutex);
      for (; from != rows.end() && &shardOf(from->first) == &shard; ++from) {
        if (from->second <= after || from->second > mostId) continue;
        addToShard(shard, from->first, from->second);
        last = std::max(last, from->second);
      }
    }
    lastId_.store(last, std::memory_order_release);
  }

  static void addToShard(Shard& shard, std::uint64_t hash, std::int64_t id) {
    if ((shard.used + 1) * 4 > shard.slots.size() * 3) {
      std::vector<std::uint64_t> grown(std::max<std::size_t>(16, shard.slots.size() * 2), 0);
      for (std::uint64_t slot : shard.slots) {
        if (slot != 0) place(grown, slot);
      }
      shard.slots.swap(grown);
    }
    place(shard.slots, (hash & tagMask) << idBits | static_cast<std::uint64_t>(id));
    ++shard.used;
  }

  KeyedHash hash_;
  std::mutex addMutex_;
  std::array<Shard, shardCount> shards_;
  std::atomic<std::int64_t> lastId_{0};
};

}  // namespace kelvra::collector
