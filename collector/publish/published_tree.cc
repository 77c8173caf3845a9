#include "publish/published_tree.h"

#include <bit>

namespace kelvra::collector {

void PublishedTree::place(std::vector<std::uint64_t>& slots, std::uint64_t key,
                          std::uint64_t index) {
  const std::uint64_t mask = slots.size() - 1;
  std::uint64_t at = key & mask;
  while (slots[at] != 0) at = (at + 1) & mask;
  slots[at] = index + 1;
}

void PublishedTree::append(const std::vector<EntryRecord>& records,
                           const std::vector<tlog::Hash>& leaves) {
  // The keys, and a table with room for these entries when the one in use
  // would be more than half full, are made before the lock is taken:
  // readers wait only for the appends.
  std::vector<std::uint64_t> keys;
  keys.reserve(records.size());
  for (const EntryRecord& r : records) keys.push_back(lookupKey_(r.sha256));
  const std::uint64_t first = keys_.size();
  keys_.insert(keys_.end(), keys.begin(), keys.end());
  std::vector<std::uint64_t> grown;
  if (keys_.size() * 2 > slots_.size()) {
    grown.assign(std::bit_ceil(keys_.size() * 4), 0);
    for (std::uint64_t i = 0; i < first; ++i) place(grown, keys_[i], i);
  }
  std::unique_lock lock(treeMutex_);
  if (!grown.empty()) slots_.swap(grown);
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    std::uint64_t index = tree_.size();
    if (index % tlog::tileWidth == 0) records_.push_back(std::make_unique<RecordChunk>());
    (*records_.back())[index % tlog::tileWidth] = records[i];
    place(slots_, keys[i], index);
    tree_.append(leaves[i]);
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
  const EntryRecord& r = (*records_[index / tlog::tileWidth])[index % tlog::tileWidth];
  return tlog::formatEntry({tlog::encodeHex(r.sha256), r.receivedAtMs, r.late});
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
      std::uint64_t candidate = slots_[at] - 1;
      const EntryRecord& r = (*records_[candidate / tlog::tileWidth])[candidate % tlog::tileWidth];
      if (r.sha256 == sha256 && (!index || candidate < *index)) index = candidate;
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
      const tlog::Hash& h = tree_.node(level, i);
      body.append(reinterpret_cast<const char*>(h.data()), h.size());
    }
  } else {
    body.reserve(path.width * 100);
    for (std::uint64_t i = first; i < first + path.width; ++i) tlog::appendToBundle(body, entryText(i));
  }
  return body;
}

}  // namespace kelvra::collector
