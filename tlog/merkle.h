// The public log's Merkle tree, as RFC 6962 defines it (and RFC 9162 keeps):
// SHA-256, a leaf hashed as 0x00 || entry, an inner node as 0x01 || left ||
// right, and a tree of n leaves split at the largest power of two below n.
//
// HashTree keeps every complete subtree's hash, level by level (level k: the
// aligned subtrees of 2^k leaves), in chunks that never move once written:
// the tiles the log serves are slices of its levels 0, 8, 16, ..., and the
// hash of any tree size, inclusion proof or consistency proof is put
// together from at most two stored hashes per level.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace kelvra::tlog {

using Hash = std::array<std::uint8_t, 32>;

/// SHA-256 of 0x00 || entry.
Hash leafHash(std::string_view entry);
/// SHA-256 of 0x01 || left || right.
Hash nodeHash(const Hash& left, const Hash& right);
/// The hash of the tree of no leaves: SHA-256 of nothing.
Hash emptyTreeHash();

/// The largest power of two strictly below `n` (n >= 2).
std::uint64_t splitPoint(std::uint64_t n);

class HashTree {
 public:
  /// Hashes per chunk: one tile's worth.
  static constexpr std::uint64_t chunkSize = 256;

  std::uint64_t size() const { return size_; }
  /// Appends one leaf hash and every subtree it completes.
  void append(const Hash& leaf);

  /// How many complete subtrees of 2^level leaves the tree has.
  std::uint64_t count(int level) const { return level >= 64 ? 0 : size_ >> level; }
  /// The hash of the `index`-th subtree of 2^level leaves (index < count).
  const Hash& node(int level, std::uint64_t index) const;

  /// The root of the tree's first `n` leaves (n <= size()).
  Hash rootAt(std::uint64_t n) const;
  /// The hash of leaves [begin, end), for ranges the RFC 6962 recursion
  /// makes: `begin` a multiple of the smallest power of two >= end - begin.
  Hash rangeHash(std::uint64_t begin, std::uint64_t end) const;

  /// The audit path of leaf `index` in the tree of the first `n` leaves,
  /// from the leaf upwards (index < n <= size()).
  std::vector<Hash> inclusionProof(std::uint64_t index, std::uint64_t n) const;
  /// The proof that the tree of the first `n` leaves extends the tree of
  /// the first `m` (0 < m <= n <= size()); empty when m == n.
  std::vector<Hash> consistencyProof(std::uint64_t m, std::uint64_t n) const;

 private:
  using Chunk = std::array<Hash, chunkSize>;
  void put(int level, std::uint64_t index, const Hash& hash);
  void path(std::uint64_t m, std::uint64_t begin, std::uint64_t end,
            std::vector<Hash>& out) const;
  void subproof(std::uint64_t m, std::uint64_t begin, std::uint64_t end, bool whole,
                std::vector<Hash>& out) const;

  std::uint64_t size_ = 0;
  std::vector<std::vector<std::unique_ptr<Chunk>>> levels_;
};

/// RFC 9162 2.1.3.2: true when `proof` shows `leaf` at `index` in the tree
/// of `size` leaves whose root is `root`.
bool verifyInclusion(std::uint64_t index, std::uint64_t size, const Hash& leaf,
                     std::span<const Hash> proof, const Hash& root);
/// RFC 9162 2.1.4.2: true when `proof` shows that the tree of `newSize`
/// leaves with root `newRoot` extends the one of `oldSize` with `oldRoot`.
bool verifyConsistency(std::uint64_t oldSize, std::uint64_t newSize, const Hash& oldRoot,
                       const Hash& newRoot, std::span<const Hash> proof);

}  // namespace kelvra::tlog
