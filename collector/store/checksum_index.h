// The SQLite store's index of checksums, in memory.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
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
/// Those who add (the writer, a lookup catching up) take one more lock, so
/// that rows enter in order of id.
class ChecksumIndex {
 public:
  std::int64_t lastId() const { return lastId_.load(std::memory_order_acquire); }

  /// Reads the rows after lastId() from `read` into the index (each also
  /// to `visit`, when given). Rows another call added meanwhile are skipped.
  bool catchUp(const RowReader& read, std::string& error, const RowKeyVisit& visit = {}) {
    std::vector<std::pair<std::uint64_t, std::int64_t>> found;
    bool ok = read(
        lastId(),
        [&](std::int64_t id, std::string_view sha256, std::string_view receipt) {
          found.emplace_back(hashOf(sha256), id);
          if (visit) visit(id, sha256, receipt);
        },
        error);
    std::lock_guard adding(addMutex_);
    if (lastId() == 0 && found.size() > shardCount) {
      for (auto& shard : shards_) {
        std::lock_guard lock(shard.mutex);
        shard.ids.reserve(found.size() / shardCount + 1);
      }
    }
    for (const auto& [hash, id] : found) addLocked(hash, id);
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

  /// The ids of the rows whose checksum may be `sha256` (those of the same
  /// hash), in order of id: in practice none or one.
  std::vector<std::int64_t> candidates(std::string_view sha256) const {
    std::uint64_t hash = hashOf(sha256);
    std::vector<std::int64_t> ids;
    const Shard& shard = shardOf(hash);
    {
      std::lock_guard lock(shard.mutex);
      auto [from, to] = shard.ids.equal_range(hash);
      for (auto it = from; it != to; ++it) ids.push_back(it->second);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  /// The keyed hash of `text` (keyed_hash.h), its key drawn for this index.
  std::uint64_t hashOf(std::string_view text) const { return hash_(text); }

 private:
  struct Shard {
    mutable std::mutex mutex;
    std::unordered_multimap<std::uint64_t, std::int64_t> ids;
  };
  static constexpr std::size_t shardCount = 256;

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
    if (id <= lastId()) return;
    Shard& shard = shardOf(hash);
    {
      std::lock_guard lock(shard.mutex);
      shard.ids.emplace(hash, id);
    }
    lastId_.store(id, std::memory_order_release);
  }

  KeyedHash hash_;
  std::mutex addMutex_;
  std::array<Shard, shardCount> shards_;
  std::atomic<std::int64_t> lastId_{0};
};

}  // namespace kelvra::collector
