/*
 * Builds the log's hash tree and checks proofs against it. Appending stores the hash of each
 * subtree as it becomes complete; roots and proofs are then put together from those stored hashes
 * by splitting a leaf range recursively. The two verify functions use no tree: they climb from the
 * given hashes to a root, following the bits of the leaf positions, and so must agree with the
 * order in which the proofs are written.
 */
#include "tlog/merkle.h"

#include <nettle/sha2.h>

#include <bit>

namespace kelvra::tlog {

namespace {

Hash finish(sha256_ctx& ctx) {
  Hash out{};
  sha256_digest(&ctx, out.size(), out.data());
  return out;
}

// The prefix keeps leaves and inner nodes apart, so an entry made of two joined hashes does not
// hash like their parent.
Hash hashWithPrefix(std::uint8_t prefix, std::span<const std::uint8_t> a,
                    std::span<const std::uint8_t> b) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, 1, &prefix);
  sha256_update(&ctx, a.size(), a.data());
  sha256_update(&ctx, b.size(), b.data());
  return finish(ctx);
}

}  // namespace

Hash leafHash(std::string_view entry) {
  return hashWithPrefix(
      0x00, {reinterpret_cast<const std::uint8_t*>(entry.data()), entry.size()}, {});
}

Hash nodeHash(const Hash& left, const Hash& right) { return hashWithPrefix(0x01, left, right); }

Hash emptyTreeHash() {
  sha256_ctx ctx;
  sha256_init(&ctx);
  return finish(ctx);
}

// Subtracting one makes the result strictly smaller: 8 gives 4, and 5 also gives 4.
std::uint64_t splitPoint(std::uint64_t n) { return std::bit_floor(n - 1); }

void HashTree::put(int level, std::uint64_t index, const Hash& hash) {
  const auto at = static_cast<std::size_t>(level);
  if (levels_.size() <= at) levels_.resize(at + 1);
  auto& chunks = levels_[at];
  // Adds one chunk at most, so the indexes of a level must arrive in order, as append supplies
  // them. Growing the vectors moves only pointers, so references from node() stay valid.
  if (index / chunkSize >= chunks.size()) chunks.push_back(std::make_unique<Chunk>());
  (*chunks[index / chunkSize])[index % chunkSize] = hash;
}

void HashTree::append(const Hash& leaf) {
  std::uint64_t index = size_;
  put(0, index, leaf);
  // Each trailing 1 bit of the new index closes one subtree a level up.
  Hash hash = leaf;
  // Leaf 3 (binary 11) joins leaf 2 into node 1 of level 1, which joins node 0 there into node 0
  // of level 2. Leaf 4 closes nothing.
  for (int level = 0; index & 1; ++level, index >>= 1) {
    hash = nodeHash(node(level, index - 1), hash);
    put(level + 1, index >> 1, hash);
  }
  ++size_;
}

// No bounds check: the subtree must already be complete.
const Hash& HashTree::node(int level, std::uint64_t index) const {
  return (*levels_[static_cast<std::size_t>(level)][index / chunkSize])[index % chunkSize];
}

Hash HashTree::rangeHash(std::uint64_t begin, std::uint64_t end) const {
  std::uint64_t n = end - begin;
  if (n == 0) return emptyTreeHash();
  // A power-of-two range is a stored node: [4, 6) is node 2 of level 1. This relies on `begin`
  // being aligned.
  if (std::has_single_bit(n)) return node(std::countr_zero(n), begin >> std::countr_zero(n));
  std::uint64_t k = splitPoint(n);
  return nodeHash(rangeHash(begin, begin + k), rangeHash(begin + k, end));
}

Hash HashTree::rootAt(std::uint64_t n) const { return rangeHash(0, n); }

// RFC 6962 2.1.1 PATH(m, D[begin:end]).
void HashTree::path(std::uint64_t m, std::uint64_t begin, std::uint64_t end,
                    std::vector<Hash>& out) const {
  std::uint64_t n = end - begin;
  // A single leaf has no sibling, so a tree of one leaf has an empty proof.
  if (n <= 1) return;
  std::uint64_t k = splitPoint(n);
  if (m < k) {
    // Recursing before pushing puts the sibling nearest the leaf first. Leaf 5 of 7 gives [4, 5),
    // [6, 7), [0, 4). `m` counts from `begin`, hence m - k on the right.
    path(m, begin, begin + k, out);
    out.push_back(rangeHash(begin + k, end));
  } else {
    path(m - k, begin + k, end, out);
    out.push_back(rangeHash(begin, begin + k));
  }
}

std::vector<Hash> HashTree::inclusionProof(std::uint64_t index, std::uint64_t n) const {
  std::vector<Hash> out;
  path(index, 0, n, out);
  return out;
}

// RFC 6962 2.1.2 SUBPROOF(m, D[begin:end], whole).
void HashTree::subproof(std::uint64_t m, std::uint64_t begin, std::uint64_t end, bool whole,
                        std::vector<Hash>& out) const {
  std::uint64_t n = end - begin;
  if (m == n) {
    // `whole` survives only left turns, so here the range is the entire old tree, whose root the
    // verifier already has. This happens just when the old size is a power of two.
    if (!whole) out.push_back(rangeHash(begin, end));
    return;
  }
  std::uint64_t k = splitPoint(n);
  if (m <= k) {
    subproof(m, begin, begin + k, whole, out);
    out.push_back(rangeHash(begin + k, end));
  } else {
    subproof(m - k, begin + k, end, false, out);
    out.push_back(rangeHash(begin, begin + k));
  }
}

std::vector<Hash> HashTree::consistencyProof(std::uint64_t m, std::uint64_t n) const {
  std::vector<Hash> out;
  if (m > 0 && m < n) subproof(m, 0, n, true, out);
  return out;
}

bool verifyInclusion(std::uint64_t index, std::uint64_t size, const Hash& leaf,
                     std::span<const Hash> proof, const Hash& root) {
  // Also keeps size - 1 from wrapping when `size` is 0.
  if (index >= size) return false;
  std::uint64_t fn = index;
  std::uint64_t sn = size - 1;
  Hash r = leaf;
  for (const Hash& p : proof) {
    // At the root already, so the proof is too long.
    if (sn == 0) return false;
    if ((fn & 1) || fn == sn) {
      r = nodeHash(p, r);
      // A last node with an even index has no sibling and rises unhashed. Index 4 of size 5 goes
      // from 4 to 1 here, then to 0 below, using one hash.
      while (!(fn & 1) && fn != 0) {
        fn >>= 1;
        sn >>= 1;
      }
    } else {
      r = nodeHash(r, p);
    }
    fn >>= 1;
    sn >>= 1;
  }
  // A nonzero `sn` means the proof ended before the root.
  return sn == 0 && r == root;
}

bool verifyConsistency(std::uint64_t oldSize, std::uint64_t newSize, const Hash& oldRoot,
                       const Hash& newRoot, std::span<const Hash> proof) {
  if (oldSize > newSize) return false;
  if (oldSize == newSize) return proof.empty() && oldRoot == newRoot;
  if (oldSize == 0) return proof.empty();  // the empty tree is a prefix of every tree
  if (proof.empty()) return false;
  std::vector<Hash> path;
  // Puts back the hash that subproof leaves out for such sizes.
  if (std::has_single_bit(oldSize)) path.push_back(oldRoot);
  path.insert(path.end(), proof.begin(), proof.end());
  std::uint64_t fn = oldSize - 1;
  std::uint64_t sn = newSize - 1;
  // Climbs to the largest complete subtree ending the old tree, where the proof starts: for size
  // 6, that is leaves [4, 6).
  while (fn & 1) {
    fn >>= 1;
    sn >>= 1;
  }
  Hash fr = path[0];
  Hash sr = path[0];
  for (std::size_t i = 1; i < path.size(); ++i) {
    const Hash& c = path[i];
    if (sn == 0) return false;
    // A left sibling belongs to both trees, so both hashes take it; a right one lies only in the
    // new tree.
    if ((fn & 1) || fn == sn) {
      fr = nodeHash(c, fr);
      sr = nodeHash(c, sr);
      while (!(fn & 1) && fn != 0) {
        fn >>= 1;
        sn >>= 1;
      }
    } else {
      sr = nodeHash(sr, c);
    }
    fn >>= 1;
    sn >>= 1;
  }
  return fr == oldRoot && sr == newRoot && sn == 0;
}

}  // namespace kelvra::tlog
