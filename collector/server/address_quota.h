// How many new checksums each contestant address may store during a stage.
//
// One address that sends new checksums as fast as it can fills the disk of
// everyone's collector; a whole school behind one address sends a few
// thousand at most. The quota counts, per address (the one stored as the
// rows' remote address), the rows stored from it, and lets a submission
// be queued as possibly new only while those rows and the submissions of
// that address still waiting for their commit stay below the limit: a
// place is reserved before queueing and kept or given back once the commit
// tells whether the row was created, so that no burst of requests gets past
// the limit between the check and the commit.
//
// An IPv6 contestant counts by its /64 prefix (addressLimitKey): one host
// is given a whole /64 and may send from any address in it.
//
// Shared by every event loop and by the writer thread: the addresses are
// spread over shards, each with a lock held only for a lookup in its map.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kelvra::collector {

class AddressQuota {
 public:
  /// At most `limit` new rows per address; 0: no limit (nothing is kept).
  explicit AddressQuota(std::uint64_t limit);
  AddressQuota(const AddressQuota&) = delete;
  AddressQuota& operator=(const AddressQuota&) = delete;

  std::uint64_t limit() const { return limit_; }

  /// Every `address` below is a contestant's address as stored; it counts
  /// under its addressLimitKey.
  /// Counts `rows` already stored from `address` (at start, from the store).
  void addStored(std::string_view address, std::uint64_t rows);

  /// True, with a place reserved, when a new row from `address` would stay
  /// within the limit counting the ones still waiting for their commit;
  /// false (nothing reserved) when it would not. Every true must be
  /// followed by exactly one settle() for the same address.
  bool reserve(std::string_view address);

  /// Ends a reservation: `created` when the commit stored a new row, false
  /// when the checksum was there before or the commit failed (its place is
  /// given back).
  void settle(std::string_view address, bool created);

  /// True the first time it is called for `address`, false ever after: the
  /// address that reached its limit is logged once.
  bool firstRefusal(std::string_view address);

  /// Rows counted as stored from `address`, and places reserved for it now.
  std::uint64_t stored(std::string_view address) const;
  std::uint64_t reserved(std::string_view address) const;

 private:
  struct Entry {
    std::uint64_t stored = 0;
    std::uint64_t reserved = 0;
    bool refusalLogged = false;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Shard {
    mutable std::mutex mutex;
    std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries;
  };
  // Enough shards that the event loops and the writer rarely meet on one.
  static constexpr std::size_t shardCount = 16;

  Shard& shardOf(std::string_view address);
  const Shard& shardOf(std::string_view address) const;
  /// The entry of `address` in `shard` (whose lock is held), made if missing.
  static Entry& entryIn(Shard& shard, std::string_view address);

  const std::uint64_t limit_;
  std::array<Shard, shardCount> shards_;
};

}  // namespace kelvra::collector
