// Receipt codes: what a contestant quotes as proof that the checksum was
// received. 40 bits written as eight characters of Crockford's base32 in two
// groups of four: "7K3M-Q0ZD". The SQLite store makes them from the row's
// sequence number through a keyed permutation (unique by construction, no
// index needed); the PostgreSQL store draws them from the operating system
// and keeps them unique by a constraint.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

// Nettle's AES key schedule, kept out of this header so that its users
// need no Nettle headers.
struct aes128_ctx;

namespace kelvra::collector {

/// Writes the low 40 bits of `bits` as "XXXX-XXXX" (digits and capitals
/// without I, L, O and U), most significant group first.
std::string formatReceipt(std::uint64_t bits);

/// Draws 40 bits from getrandom(2). Gives nothing and sets `error` when the
/// system cannot give them.
std::optional<std::uint64_t> drawReceiptBits(std::string& error);

/// A secret permutation of the 40-bit numbers: a balanced Feistel network of
/// two 20-bit halves, ten rounds, each round's function the low 20 bits of
/// AES-128 under the key applied to the round's number and the right half.
/// Distinct inputs give distinct outputs whatever the key (each round is
/// invertible), so codes made from distinct sequence numbers never collide;
/// without the key, one code says nothing about its neighbours'.
class ReceiptPermutation {
 public:
  static constexpr std::size_t keySize = 16;  // AES-128
  using Key = std::array<unsigned char, keySize>;
  static constexpr std::uint64_t domain = std::uint64_t{1} << 40;

  explicit ReceiptPermutation(const Key& key);

  /// The code of `n`, for n below 2^40 (higher bits are ignored).
  std::uint64_t permute(std::uint64_t n) const;
  /// The number whose code is `code`: permute's inverse.
  std::uint64_t invert(std::uint64_t code) const;

 private:
  std::uint32_t round(unsigned index, std::uint32_t half) const;

  std::shared_ptr<const aes128_ctx> aes_;
};

}  // namespace kelvra::collector
