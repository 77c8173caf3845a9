// Signed notes and their Ed25519 keys, in the encodings the transparency
// log ecosystem shares (C2SP signed-note), so that other tools read our keys
// and check our signatures:
//
//   secret key    PRIVATE+KEY+<name>+<hash>+<base64(0x01 || 32-byte seed)>
//   verifier key  <name>+<hash>+<base64(0x01 || 32-byte public key)>
//   note          <text, ending in a newline>\n— <name> <base64(hash || signature)>\n
//
// where <hash> is the first four bytes of SHA-256(name || "\n" || 0x01 ||
// public key), written as eight lower-case hexadecimal digits in the keys
// and as four big-endian bytes before the signature. The cryptography is
// Nettle's; this file only reads and writes the encodings.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelvra::tlog {

/// Standard base64 with padding.
std::string base64Encode(std::span<const std::uint8_t> bytes);
/// Nothing when `text` is not canonical padded base64.
std::optional<std::string> base64Decode(std::string_view text);

/// A key's name: printable ASCII with no space and no '+', 1 to 255
/// characters.
bool isValidKeyName(std::string_view name);

struct VerifierKey {
  std::string name;
  std::uint32_t hash = 0;
  std::array<std::uint8_t, 32> publicKey{};
};

struct SignerKey {
  std::string name;
  std::uint32_t hash = 0;
  std::array<std::uint8_t, 32> seed{};
  std::array<std::uint8_t, 32> publicKey{};
  VerifierKey verifier() const { return {name, hash, publicKey}; }
};

/// The key of `name` made from a 32-byte secret `seed`.
SignerKey signerFromSeed(std::string_view name, const std::array<std::uint8_t, 32>& seed);

/// Reads a secret key; nothing, with a one-line `error`, when `text` (one
/// line, a final line break allowed) is not one or its hash does not match.
std::optional<SignerKey> parseSignerKey(std::string_view text, std::string& error);
std::optional<VerifierKey> parseVerifierKey(std::string_view text, std::string& error);
std::string formatSignerKey(const SignerKey& key);
std::string formatVerifierKey(const VerifierKey& key);

/// `text` (which must end with a line break) signed by `key`.
std::string signNote(std::string_view text, const SignerKey& key);

/// The text of `note` when it carries a valid signature by `key`; other
/// signatures (witnesses' cosignatures, say) are allowed and ignored.
/// Nothing, with a one-line `error`, otherwise.
std::optional<std::string> openNote(std::string_view note, const VerifierKey& key,
                                    std::string& error);

}  // namespace kelvra::tlog
