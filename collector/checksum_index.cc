/*
 * Hashes text with an AES-128 CBC-MAC cut to 64 bits. The constructor sets the key that hashOf()
 * then uses, so hashes are to be compared within one index object.
 */
#include "checksum_index.h"

#include <algorithm>
#include <span>

#include "receipt.h"  // fillRandom

namespace kelvra::collector {

ChecksumIndex::ChecksumIndex() {
  std::string ignored;
  fillRandom(std::span(key_.data(), key_.size()), ignored);
  aes128_set_encrypt_key(&cipher_, key_.data());
}

std::uint64_t ChecksumIndex::hashOf(std::string_view text) const {
  std::uint8_t block[AES_BLOCK_SIZE] = {};
  std::uint64_t length = text.size();
  // Enciphering the length first separates texts that differ only in trailing zero bytes, which
  // XOR into a short last block would not show.
  for (std::size_t i = 0; i < 8; ++i) block[i] = static_cast<std::uint8_t>(length >> (8 * i));
  aes128_encrypt(&cipher_, AES_BLOCK_SIZE, block, block);
  for (std::size_t at = 0; at < text.size(); at += AES_BLOCK_SIZE) {
    std::size_t n = std::min<std::size_t>(AES_BLOCK_SIZE, text.size() - at);
    for (std::size_t i = 0; i < n; ++i) block[i] ^= static_cast<std::uint8_t>(text[at + i]);
    aes128_encrypt(&cipher_, AES_BLOCK_SIZE, block, block);
  }
  std::uint64_t hash = 0;
  for (std::size_t i = 0; i < 8; ++i) hash = hash << 8 | block[i];
  return hash;
}

}  // namespace kelvra::collector
