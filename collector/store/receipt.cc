/*
 * Makes 40-bit numbers, by random draw or by permuting a given number under a key, and writes them
 * as receipt codes. The key is expanded once, at construction; permute and invert then only read
 * that schedule and run the same round function in opposite orders, so each undoes the other.
 */
#include "store/receipt.h"

#include <nettle/aes.h>

#include <string_view>
#include <utility>

#include "random.h"

namespace kelvra::collector {

namespace {

constexpr std::string_view crockfordDigits = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Another count would give each number a different code, and codes already handed out would no
// longer invert to their numbers.
constexpr unsigned feistelRounds = 10;
constexpr std::uint32_t halfMask = (1U << 20) - 1;

}  // namespace

std::string formatReceipt(std::uint64_t bits) {
  std::string code(9, '-');
  // Eight 5-bit digits; the dash sits between the fourth and the fifth.
  for (int digit = 7; digit >= 0; --digit) {
    // Digits are filled from the right, skipping index 4: digit 7 lands at 8, digit 4 at 5, digit
    // 3 at 3. The number 33 gives "0000-0011".
    std::size_t pos = static_cast<std::size_t>(digit < 4 ? digit : digit + 1);
    code[pos] = crockfordDigits[bits & 31U];
    bits >>= 5;
  }
  return code;
}

std::optional<std::uint64_t> drawReceiptBits(std::string& error) {
  unsigned char bytes[5];
  if (!fillRandom(bytes, error)) return std::nullopt;
  std::uint64_t bits = 0;
  for (unsigned char b : bytes) bits = (bits << 8) | b;
  return bits;
}

ReceiptPermutation::ReceiptPermutation(const Key& key) {
  static_assert(keySize == AES128_KEY_SIZE);
  auto aes = std::make_shared<aes128_ctx>();
  aes128_set_encrypt_key(aes.get(), key.data());
  aes_ = std::move(aes);
}

std::uint32_t ReceiptPermutation::round(unsigned index, std::uint32_t half) const {
  std::uint8_t block[AES_BLOCK_SIZE] = {};
  // The round number makes each round a different function; the 20-bit half fits the next three
  // bytes.
  block[0] = static_cast<std::uint8_t>(index);
  block[1] = static_cast<std::uint8_t>(half >> 16);
  block[2] = static_cast<std::uint8_t>(half >> 8);
  block[3] = static_cast<std::uint8_t>(half);
  std::uint8_t out[AES_BLOCK_SIZE];
  aes128_encrypt(aes_.get(), sizeof block, out, block);
  return ((std::uint32_t{out[0]} << 16) | (std::uint32_t{out[1]} << 8) | out[2]) & halfMask;
}

std::uint64_t ReceiptPermutation::permute(std::uint64_t n) const {
  auto left = static_cast<std::uint32_t>(n >> 20) & halfMask;
  auto right = static_cast<std::uint32_t>(n) & halfMask;
  for (unsigned i = 0; i < feistelRounds; ++i) {
    std::uint32_t next = left ^ round(i, right);
    left = right;
    right = next;
  }
  return (std::uint64_t{left} << 20) | right;
}

std::uint64_t ReceiptPermutation::invert(std::uint64_t code) const {
  auto left = static_cast<std::uint32_t>(code >> 20) & halfMask;
  auto right = static_cast<std::uint32_t>(code) & halfMask;
  for (unsigned i = feistelRounds; i-- > 0;) {
    // `left` holds the right half that permute fed to this round, so the same value is computed
    // and the XOR cancels it.
    std::uint32_t previous = right ^ round(i, left);
    right = left;
    left = previous;
  }
  return (std::uint64_t{left} << 20) | right;
}

}  // namespace kelvra::collector
