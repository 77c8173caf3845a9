// A keyed hash for in-memory tables whose keys come from outside (the
// checksums contestants send): without the key, nobody can choose keys that
// pile up in one bucket.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

struct aes128_ctx;

namespace kelvra::collector {

class KeyedHash {
 public:
  /// Draws the key from the system (without randomness it stays fixed:
  /// tables still work, only their buckets become predictable).
  KeyedHash();

  /// CBC-MAC under AES-128 over the length and the bytes in blocks of 16
  /// (zero-padded), the first 8 bytes of the last block: a pseudo-random
  /// function of inputs of any length.
  std::uint64_t operator()(std::span<const std::uint8_t> bytes) const;
  std::uint64_t operator()(std::string_view text) const {
    return (*this)(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }

 private:
  std::shared_ptr<const aes128_ctx> cipher_;
};

}  // namespace kelvra::collector
