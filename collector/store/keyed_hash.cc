/*
 * The constructor expands one AES key schedule, which copies of the object share, and each call
 * chains its input through it without changing it.
 */
#include "store/keyed_hash.h"

#include <nettle/aes.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "random.h"

namespace kelvra::collector {

KeyedHash::KeyedHash() {
  std::array<unsigned char, AES128_KEY_SIZE> key{};
  std::string ignored;
  fillRandom(key, ignored);
  auto cipher = std::make_shared<aes128_ctx>();
  aes128_set_encrypt_key(cipher.get(), key.data());
  cipher_ = std::move(cipher);
}

std::uint64_t KeyedHash::operator()(std::span<const std::uint8_t> bytes) const {
  std::uint8_t block[AES_BLOCK_SIZE] = {};
  std::uint64_t length = bytes.size();
  // The length goes in first, so inputs that zero padding would make equal, such as one byte and
  // that byte followed by a zero, still chain differently.
  for (std::size_t i = 0; i < 8; ++i) block[i] = static_cast<std::uint8_t>(length >> (8 * i));
  aes128_encrypt(cipher_.get(), AES_BLOCK_SIZE, block, block);
  for (std::size_t at = 0; at < bytes.size(); at += AES_BLOCK_SIZE) {
    std::size_t n = std::min<std::size_t>(AES_BLOCK_SIZE, bytes.size() - at);
    for (std::size_t i = 0; i < n; ++i) block[i] ^= bytes[at + i];
    aes128_encrypt(cipher_.get(), AES_BLOCK_SIZE, block, block);
  }
  std::uint64_t hash = 0;
  // block[0] ends up in the top byte, from which ChecksumIndex picks the shard.
  for (std::size_t i = 0; i < 8; ++i) hash = hash << 8 | block[i];
  return hash;
}

}  // namespace kelvra::collector
