/*
 * Keeps a count per contestant address of rows stored and places reserved, and decides from their
 * sum whether another new row may be queued. A caller first loads what the store already holds
 * with addStored(), then pairs every successful reserve() with one settle(), which turns the place
 * into a stored row or frees it. Each call reduces the address to its limit key, picks a shard by
 * hash and works on that shard's map under its lock alone.
 */
#include "server/address_quota.h"

#include <functional>
#include <string>

#include "ip_address.h"

namespace kelvra::collector {

AddressQuota::AddressQuota(std::uint64_t limit) : limit_(limit) {}

AddressQuota::Shard& AddressQuota::shardOf(std::string_view address) {
  return shards_[Hash{}(address) % shardCount];
}

const AddressQuota::Shard& AddressQuota::shardOf(std::string_view address) const {
  return shards_[Hash{}(address) % shardCount];
}

AddressQuota::Entry& AddressQuota::entryIn(Shard& shard, std::string_view address) {
  auto it = shard.entries.find(address);
  // An address not seen before starts with zero counts and no refusal logged. The reference
  // returned is only used while the caller still holds the shard's lock.
  if (it == shard.entries.end()) it = shard.entries.emplace(std::string(address), Entry{}).first;
  return it->second;
}

void AddressQuota::addStored(std::string_view contestant, std::uint64_t rows) {
  if (limit_ == 0 || rows == 0) return;
  const std::string address = addressLimitKey(contestant);
  Shard& shard = shardOf(address);
  std::lock_guard lock(shard.mutex);
  entryIn(shard, address).stored += rows;
}

bool AddressQuota::reserve(std::string_view contestant) {
  if (limit_ == 0) return true;
  const std::string address = addressLimitKey(contestant);
  Shard& shard = shardOf(address);
  std::lock_guard lock(shard.mutex);
  Entry& entry = entryIn(shard, address);
  // Check and increment happen under one lock, so two threads cannot both take the last place.
  // With a limit of 3, 2 stored and 0 reserved, the first call gets a place; the next sees 2 + 1
  // and is refused until a settle() frees it.
  if (entry.stored + entry.reserved >= limit_) return false;
  ++entry.reserved;
  return true;
}

void AddressQuota::settle(std::string_view contestant, bool created) {
  if (limit_ == 0) return;
  const std::string address = addressLimitKey(contestant);
  Shard& shard = shardOf(address);
  std::lock_guard lock(shard.mutex);
  Entry& entry = entryIn(shard, address);
  // The counts are unsigned: decrementing at zero would wrap to a huge value and make reserve()
  // refuse this address.
  if (entry.reserved > 0) --entry.reserved;
  if (created) ++entry.stored;
}

bool AddressQuota::firstRefusal(std::string_view contestant) {
  const std::string address = addressLimitKey(contestant);
  Shard& shard = shardOf(address);
  std::lock_guard lock(shard.mutex);
  Entry& entry = entryIn(shard, address);
  if (entry.refusalLogged) return false;
  entry.refusalLogged = true;
  return true;
}

std::uint64_t AddressQuota::stored(std::string_view contestant) const {
  const std::string address = addressLimitKey(contestant);
  const Shard& shard = shardOf(address);
  std::lock_guard lock(shard.mutex);
  // Looks up without inserting, so asking about an unknown address gives 0 and adds no entry.
  auto it = shard.entries.find(address);
  return it == shard.entries.end() ? 0 : it->second.stored;
}

std::uint64_t AddressQuota::reserved(std::string_view contestant) const {
  const std::string address = addressLimitKey(contestant);
  const Shard& shard = shardOf(address);
  std::lock_guard lock(shard.mutex);
  auto it = shard.entries.find(address);
  return it == shard.entries.end() ? 0 : it->second.reserved;
}

}  // namespace kelvra::collector
