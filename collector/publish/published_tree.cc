#include "publish/published_tree.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <stdexcept>

namespace kelvra::collector {

namespace {

// Entries whose index + 1 fits a slot.
constexpr std::uint64_t mostEntries = std::numeric_limits<std::uint32_t>::max() - 1;
constexpr std::uint64_t fewestSlots = 16;

}  // namespace

// The tree keeps every fourth level from level 4 up: a proof then hashes
// at most 30 leaves (15 on its path, 15 on the tree's right edge) and about
// 11 nodes per four levels, a level-0 tile 256 leaves, for 2 bytes an
// entry against 64 for keeping every level.
PublishedTree::PublishedTree()
    : tree_(4, [this](std::uint64_t index) { return tlog::leafHash(entryText(index)); }) {}

void PublishedTree::place(std::vector<Slot>& slots, std::uint64_t index) const {
  const std::uint64_t mask = slots.size() - 1;
  std::uint64_t at = lookupKey_(record(index).sha256) & mask;
  while (slots[at] != 0) at = (at + 1) & mask;
  slots[at] = static_cast<Slot>(index + 1);
}

std::vector<PublishedTree::Slot> PublishedTree::tableOf(std::uint64_t count,
                                                        std::uint64_t room) const {
  // At most three quarters full with `room` entries in it.
  std::vector<Slot> slots(std::bit_ceil(std::max(fewestSlots, room + room / 3 + 1)), 0);
  for (std::uint64_t i = 0; i < count; ++i) place(slots, i);
  return slots;
}

void PublishedTree::append(const std::vector<EntryRecord>& records,
                           const std::vector<tlog::Hash>& leaves) {
  // Only this thread changes the tree and the entries: reading them
  // without the lock is safe here.
  const std::uint64_t first = tree_.size();
  const std::uint64_t total = first + records.size();
  if (total > mostEntries) throw std::length_error("the public log is full");
  // A table twice as large, when this one would be more than three
  // quarters full, is made before the lock is taken: readers wait only
  // for the appends.
  std::vector<Slot> grown;
  if (indexed_ && total * 4 > slots_.size() * 3) grown = tableOf(first, total * 2);
  std::unique_lock lock(treeMutex_);
  if (!grown.empty()) slots_.swap(grown);
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    const std::uint64_t index = tree_.size();
    if (index % tlog::tileWidth == 0) records_.push_back(std::make_unique<RecordChunk>());
    const EntryRecord& r = records[i];
    RecordChunk& chunk = *records_.back();
    chunk.records[index % tlog::tileWidth] = {r.sha256, r.receivedAtMs};
    chunk.late[index % tlog::tileWidth] = r.late;
    tree_.append(leaves[i]);
    if (indexed_) place(slots_, index);
  }
}

std::uint64_t PublishedTree::size() const {
  std::shared_lock lock(treeMutex_);
  return tree_.size();
}

tlog::Hash PublishedTree::rootAt(std::uint64_t size) const {
  std::shared_lock lock(treeMutex_);
  return tree_.rootAt(size);
}

void PublishedTree::publishCheckpoint(std::string note, std::uint64_t size) {
  if (!indexed_) {
    // Made once at the size of everything read so far (at start, every
    // stored row), rather than grown step by step while the rows are read.
    std::vector<Slot> table = tableOf(tree_.size(), tree_.size());
    std::unique_lock lock(treeMutex_);
    slots_.swap(table);
    indexed_ = true;
  }
  auto shared = std::make_shared<const std::string>(std::move(note));
  std::lock_guard lock(publishedMutex_);
  checkpoint_ = std::move(shared);
  publishedSize_ = size;
}

void PublishedTree::withdrawCheckpoint() {
  std::lock_guard lock(publishedMutex_);
  checkpoint_.reset();
  publishedSize_ = 0;
}

void PublishedTree::publishDeadline(std::string note, std::uint64_t size) {
  auto shared = std::make_shared<const std::string>(std::move(note));
  std::lock_guard lock(publishedMutex_);
  deadline_ = std::move(shared);
  deadlineSize_ = size;
}

std::optional<std::string> PublishedTree::checkpoint() const {
  std::lock_guard lock(publishedMutex_);
  if (!checkpoint_) return std::nullopt;
  return *checkpoint_;
}

std::optional<std::string> PublishedTree::deadlineCheckpoint() const {
  std::lock_guard lock(publishedMutex_);
  if (!deadline_) return std::nullopt;
  return *deadline_;
}

bool PublishedTree::hasDeadline() const {
  std::lock_guard lock(publishedMutex_);
  return deadline_ != nullptr;
}

std::uint64_t PublishedTree::publishedSize() const {
  std::lock_guard lock(publishedMutex_);
  return publishedSize_;
}

std::string PublishedTree::entryText(std::uint64_t index) const {
  const StoredRecord& r = record(index);
  return tlog::formatEntry(
      {tlog::encodeHex(r.sha256), r.receivedAtMs, records_[index / tlog::tileWidth]->late[index % tlog::tileWidth]});
}

std::optional<EntryLookup> PublishedTree::lookUp(
    const std::array<std::uint8_t, 32>& sha256) const {
  EntryLookup found;
  std::shared_ptr<const std::string> current;
  std::shared_ptr<const std::string> deadline;
  {
    std::lock_guard lock(publishedMutex_);
    current = checkpoint_;
    deadline = deadline_;
    found.treeSize = publishedSize_;
    found.deadlineTreeSize = deadlineSize_;
  }
  if (!current) return std::nullopt;
  std::shared_lock lock(treeMutex_);
  std::optional<std::uint64_t> index;
  if (!slots_.empty()) {
    const std::uint64_t mask = slots_.size() - 1;
    for (std::uint64_t at = lookupKey_(sha256) & mask; slots_[at] != 0; at = (at + 1) & mask) {
      const std::uint64_t candidate = slots_[at] - 1;
      if (record(candidate).sha256 == sha256 && (!index || candidate < *index)) index = candidate;
    }
  }
  // An entry read but not yet in a signed checkpoint is not shown yet.
  if (!index || *index >= found.treeSize) return std::nullopt;
  found.index = *index;
  found.entry = entryText(*index);
  found.checkpoint = *current;
  found.proof = tree_.inclusionProof(*index, found.treeSize);
  if (deadline && *index < found.deadlineTreeSize && found.deadlineTreeSize <= tree_.size()) {
    found.deadlineCheckpoint = *deadline;
    found.deadlineProof = tree_.inclusionProof(*index, found.deadlineTreeSize);
  }
  if (deadline && found.deadlineTreeSize <= found.treeSize) {
    found.publishedDeadline = *deadline;
    found.deadlineConsistencyProof = tree_.consistencyProof(found.deadlineTreeSize, found.treeSize);
  }
  return found;
}

std::optional<std::string> PublishedTree::tile(const tlog::LogPath& path) const {
  // Only what a published checkpoint covers is served.
  const std::uint64_t size = publishedSize();
  const int level = path.kind == tlog::LogPath::Kind::hashTile ? path.level * tlog::tileHeight : 0;
  const std::uint64_t available = level >= 64 ? 0 : size >> level;
  const std::uint64_t first = path.index * tlog::tileWidth;
  if (path.index > available / tlog::tileWidth || first + path.width > available) return std::nullopt;
  std::string body;
  std::shared_lock lock(treeMutex_);
  if (path.kind == tlog::LogPath::Kind::hashTile) {
    body.reserve(path.width * sizeof(tlog::Hash));
    for (std::uint64_t i = first; i < first + path.width; ++i) {
      const tlog::Hash h = tree_.node(level, i);
      body.append(reinterpret_cast<const char*>(h.data()), h.size());
    }
  } else {
    body.reserve(path.width * 100);
    for (std::uint64_t i = first; i < first + path.width; ++i) tlog::appendToBundle(body, entryText(i));
  }
  return body;
}

}  // namespace kelvra::collector
