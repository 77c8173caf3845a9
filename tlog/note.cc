#include "tlog/note.h"

#include <nettle/base64.h>
#include <nettle/eddsa.h>
#include <nettle/sha2.h>

#include <cstdio>
#include <vector>

namespace kelvra::tlog {

namespace {

constexpr std::uint8_t algEd25519 = 1;
constexpr std::string_view privatePrefix = "PRIVATE+KEY+";
constexpr std::string_view signaturePrefix = "\xe2\x80\x94 ";  // an em dash and a space

std::uint32_t keyHash(std::string_view name, const std::array<std::uint8_t, 32>& publicKey) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, name.size(), reinterpret_cast<const std::uint8_t*>(name.data()));
  const std::uint8_t separator[2] = {'\n', algEd25519};
  sha256_update(&ctx, sizeof separator, separator);
  sha256_update(&ctx, publicKey.size(), publicKey.data());
  std::uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof digest, digest);
  return (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
         (std::uint32_t{digest[2]} << 8) | digest[3];
}

std::string hex8(std::uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", value);
  return text;
}

std::optional<std::uint32_t> parseHex8(std::string_view text) {
  if (text.size() != 8) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;
    value = value << 4 | static_cast<std::uint32_t>(digit);
  }
  return value;
}

// One key line without its final line break, split at '+' into `parts`.
std::optional<std::vector<std::string_view>> splitKey(std::string_view text, std::size_t parts) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::vector<std::string_view> out;
  while (out.size() + 1 < parts) {
    auto plus = text.find('+');
    if (plus == std::string_view::npos) return std::nullopt;
    out.push_back(text.substr(0, plus));
    text.remove_prefix(plus + 1);
  }
  out.push_back(text);
  return out;
}

// The 32 bytes after the algorithm byte of a key's data.
bool readKeyData(std::string_view base64, std::array<std::uint8_t, 32>& out, std::string& error) {
  auto data = base64Decode(base64);
  if (!data || data->size() != 33) {
    error = "its key data is not 33 bytes of base64";
    return false;
  }
  if (static_cast<std::uint8_t>((*data)[0]) != algEd25519) {
    error = "it is not an Ed25519 key";
    return false;
  }
  std::copy(data->begin() + 1, data->end(), out.begin());
  return true;
}

// More signature lines than any note needs; Go's reader refuses more too.
constexpr int maxSignatureLines = 100;

// The code point of the well-formed UTF-8 sequence that begins `text`, and
// its length; nothing for an ill-formed one (overlong, a surrogate, past
// U+10FFFF, cut short).
std::optional<char32_t> decodeUtf8(std::string_view text, std::size_t& length) {
  auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  char32_t value = 0;
  char32_t least = 0;
  if (lead < 0x80) {
    length = 1;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, least = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    value = value << 6 | (byte(i) & 0x3F);
  }
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return std::nullopt;
  }
  return value;
}

// A note as a whole: well-formed UTF-8, no control character but the line
// feed (DEL and the C1 controls are taken, as Go takes them).
bool isWellFormedNoteText(std::string_view text) {
  while (!text.empty()) {
    std::size_t length = 0;
    auto c = decodeUtf8(text, length);
    if (!c || (*c < 0x20 && *c != '\n')) return false;
    text.remove_prefix(length);
  }
  return true;
}

// Go's unicode.IsSpace: the ASCII blanks, U+0085, U+00A0 and the Unicode
// White_Space characters of category Z.
bool isUnicodeSpace(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The name of a signature line (any signer's, as Go reads them): not empty,
// no white space, no '+'. The note is well-formed UTF-8 already.
bool isValidSignerName(std::string_view name) {
  if (name.empty()) return false;
  while (!name.empty()) {
    std::size_t length = 0;
    auto c = decodeUtf8(name, length);
    if (!c || isUnicodeSpace(*c) || *c == '+') return false;
    name.remove_prefix(length);
  }
  return true;
}

// Padded standard base64 as Go's base64.StdEncoding reads a signature:
// unlike base64Decode (and Nettle), it takes a last character whose unused
// bits are not zero.
std::optional<std::string> decodeSignatureBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  if (padding > 2) return std::nullopt;
  text.remove_suffix(padding);
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    bits = bits << 6 | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

std::string keyData(const std::array<std::uint8_t, 32>& bytes) {
  std::uint8_t data[33];
  data[0] = algEd25519;
  std::copy(bytes.begin(), bytes.end(), data + 1);
  return base64Encode(data);
}

}  // namespace

std::string base64Encode(std::span<const std::uint8_t> bytes) {
  std::string out(BASE64_ENCODE_RAW_LENGTH(bytes.size()), '\0');
  base64_encode_raw(out.data(), bytes.size(), bytes.data());
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(BASE64_DECODE_LENGTH(text.size()), '\0');
  base64_decode_ctx ctx;
  base64_decode_init(&ctx);
  std::size_t length = out.size();
  if (!base64_decode_update(&ctx, &length, reinterpret_cast<std::uint8_t*>(out.data()),
                            text.size(), text.data()) ||
      !base64_decode_final(&ctx)) {
    return std::nullopt;
  }
  out.resize(length);
  // Nettle skips white space and accepts unused bits; only the one
  // canonical spelling of the bytes is taken.
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size());
  if (base64Encode(bytes) != text) return std::nullopt;
  return out;
}

bool isValidKeyName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  for (char c : name) {
    if (c <= 0x20 || c >= 0x7f || c == '+') return false;
  }
  return true;
}

SignerKey signerFromSeed(std::string_view name, const std::array<std::uint8_t, 32>& seed) {
  SignerKey key;
  key.name = name;
  key.seed = seed;
  ed25519_sha512_public_key(key.publicKey.data(), seed.data());
  key.hash = keyHash(name, key.publicKey);
  return key;
}

std::optional<SignerKey> parseSignerKey(std::string_view text, std::string& error) {
  if (!text.starts_with(privatePrefix)) {
    error = "not a secret key (it does not start with PRIVATE+KEY+)";
    return std::nullopt;
  }
  auto parts = splitKey(text.substr(privatePrefix.size()), 3);
  if (!parts || !isValidKeyName((*parts)[0])) {
    error = "not a secret key (PRIVATE+KEY+<name>+<hash>+<key data>)";
    return std::nullopt;
  }
  auto hash = parseHex8((*parts)[1]);
  std::array<std::uint8_t, 32> seed{};
  std::string why;
  if (!hash || !readKeyData((*parts)[2], seed, why)) {
    error = "not a secret key: " + (hash ? why : std::string("its hash is not 8 hex digits"));
    return std::nullopt;
  }
  SignerKey key = signerFromSeed((*parts)[0], seed);
  if (key.hash != *hash) {
    error = "a damaged secret key: its hash does not match its name and key";
    return std::nullopt;
  }
  return key;
}

std::optional<VerifierKey> parseVerifierKey(std::string_view text, std::string& error) {
  auto parts = splitKey(text, 3);
  if (!parts || !isValidKeyName((*parts)[0])) {
    error = "not a verifier key (<name>+<hash>+<key data>)";
    return std::nullopt;
  }
  auto hash = parseHex8((*parts)[1]);
  VerifierKey key;
  std::string why;
  if (!hash || !readKeyData((*parts)[2], key.publicKey, why)) {
    error = "not a verifier key: " + (hash ? why : std::string("its hash is not 8 hex digits"));
    return std::nullopt;
  }
  key.name = (*parts)[0];
  key.hash = keyHash(key.name, key.publicKey);
  if (key.hash != *hash) {
    error = "a damaged verifier key: its hash does not match its name and key";
    return std::nullopt;
  }
  return key;
}

std::string formatSignerKey(const SignerKey& key) {
  return std::string(privatePrefix) + key.name + "+" + hex8(key.hash) + "+" + keyData(key.seed);
}

std::string formatVerifierKey(const VerifierKey& key) {
  return key.name + "+" + hex8(key.hash) + "+" + keyData(key.publicKey);
}

std::string signNote(std::string_view text, const SignerKey& key) {
  std::uint8_t signature[4 + ED25519_SIGNATURE_SIZE];
  signature[0] = static_cast<std::uint8_t>(key.hash >> 24);
  signature[1] = static_cast<std::uint8_t>(key.hash >> 16);
  signature[2] = static_cast<std::uint8_t>(key.hash >> 8);
  signature[3] = static_cast<std::uint8_t>(key.hash);
  ed25519_sha512_sign(key.publicKey.data(), key.seed.data(), text.size(),
                      reinterpret_cast<const std::uint8_t*>(text.data()), signature + 4);
  std::string note(text);
  note += "\n";
  note += signaturePrefix;
  note += key.name;
  note += " ";
  note += base64Encode(signature);
  note += "\n";
  return note;
}

std::optional<std::string> openNote(std::string_view note, const VerifierKey& key,
                                    std::string& error) {
  // What Go's note.Open accepts, and only that (golang.org/x/mod/sumdb/note):
  // well-formed UTF-8 without control characters but the line feed; the
  // signatures after the last blank line, each line "— <name> <base64>",
  // the name valid and the base64 decoding to at least five bytes; at most
  // 100 signature lines; of several lines by one key (name and key hash)
  // only the first is verified, the others are ignored.
  if (!isWellFormedNoteText(note)) {
    error = "not a signed note (not UTF-8, or control characters)";
    return std::nullopt;
  }
  auto split = note.rfind("\n\n");
  if (split == std::string_view::npos || note.back() != '\n' || split + 2 == note.size()) {
    error = "not a signed note (no signature block)";
    return std::nullopt;
  }
  std::string_view text = note.substr(0, split + 1);
  std::string_view signatures = note.substr(split + 2);
  std::optional<bool> verified;  // the first signature line by the key
  int lines = 0;
  while (!signatures.empty()) {
    auto end = signatures.find('\n');
    std::string_view line = signatures.substr(0, end);
    signatures.remove_prefix(end + 1);
    if (!line.starts_with(signaturePrefix)) {
      error = "not a signed note (a signature line without its dash)";
      return std::nullopt;
    }
    line.remove_prefix(signaturePrefix.size());
    auto space = line.find(' ');
    std::string_view name = line.substr(0, space);
    std::string_view encoded = space == std::string_view::npos ? std::string_view()
                                                               : line.substr(space + 1);
    auto bytes = decodeSignatureBase64(encoded);
    if (!bytes || bytes->size() < 5 || !isValidSignerName(name)) {
      error = "not a signed note (a signature line that is not '— <name> <base64>')";
      return std::nullopt;
    }
    if (++lines > maxSignatureLines) {
      error = "not a signed note (more than " + std::to_string(maxSignatureLines) +
              " signature lines)";
      return std::nullopt;
    }
    auto raw = reinterpret_cast<const std::uint8_t*>(bytes->data());
    std::uint32_t hash = (std::uint32_t{raw[0]} << 24) | (std::uint32_t{raw[1]} << 16) |
                         (std::uint32_t{raw[2]} << 8) | raw[3];
    if (name != key.name || hash != key.hash || verified) continue;
    verified = bytes->size() == 4 + ED25519_SIGNATURE_SIZE &&
               ed25519_sha512_verify(key.publicKey.data(), text.size(),
                                     reinterpret_cast<const std::uint8_t*>(text.data()), raw + 4);
    if (!*verified) {
      error = "the signature by " + key.name + " does not verify";
      return std::nullopt;
    }
  }
  if (!verified) {
    error = "the note carries no signature by " + key.name + "+" + hex8(key.hash);
    return std::nullopt;
  }
  return std::string(text);
}

}  // namespace kelvra::tlog
