#include "file_check.h"
#include "unique_fd.h"

#include <fcntl.h>
#include <nettle/sha2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

namespace kelvra {

namespace {


// "<op> <path>: <description>", the form every file error takes.
std::string pathError(std::string_view op, const std::string& path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += describeErrno(err);
  return text;
}

}  // namespace

std::string describeErrno(int err) {
  // strerrordesc_np gives the untranslated text, unlike strerror under a
  // Polish locale.
  const char* desc = ::strerrordesc_np(err);
  std::string text = desc != nullptr ? desc : "errno " + std::to_string(err);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string sizeExceededMessage(std::int64_t sizeFi, std::int64_t maxFileSize) {
  // Divide first, then scale: the order shows in the last digit.
  double share = static_cast<double>(sizeFi) / static_cast<double>(maxFileSize) * 100.0;
  // to_chars rounds the exact binary value correctly (ties to even) and
  // ignores the locale's decimal separator.
  std::array<char, 64> digits{};
  auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), share,
                                 std::chars_format::fixed, 2);
  std::string shareText = ec == std::errc{} ? std::string(digits.data(), end) : "?";
  return "Przekroczono dozwolony rozmiar pliku: " + std::to_string(sizeFi) + "/" +
         std::to_string(maxFileSize) + " bajtów (" + shareText + "%)";
}

namespace {

// SHA-256 computed piece by piece as the file is read.
class Sha256 {
 public:
  Sha256() { sha256_init(&ctx_); }
  void update(std::string_view data) {
    sha256_update(&ctx_, data.size(), reinterpret_cast<const std::uint8_t*>(data.data()));
  }
  std::string hexDigest() {
    std::array<std::uint8_t, SHA256_DIGEST_SIZE> digest{};
    sha256_digest(&ctx_, digest.size(), digest.data());
    constexpr char hexDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * digest.size());
    for (std::uint8_t byte : digest) {
      hex += hexDigits[byte >> 4];
      hex += hexDigits[byte & 0x0F];
    }
    return hex;
  }

 private:
  sha256_ctx ctx_{};
};

}  // namespace

std::string sha256Hex(std::string_view data) {
  Sha256 sha;
  sha.update(data);
  return sha.hexDigest();
}

FileCheck checkFile(const std::string& fn, std::int64_t maxFileSize) {
  struct stat statFi {};
  if (::stat(fn.c_str(), &statFi) != 0) {
    return {std::nullopt, "Błąd odczytu rozmiaru pliku: " + pathError("stat", fn, errno)};
  }
  std::int64_t sizeFi = statFi.st_size;
  if (sizeFi > maxFileSize) return {std::nullopt, sizeExceededMessage(sizeFi, maxFileSize)};

  UniqueFd fd(::open(fn.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return {std::nullopt, "Błąd odczytu pliku: " + pathError("open", fn, errno)};
  }

  // The contents are hashed as they arrive, through one small buffer. One
  // byte past the limit is enough to know the file is too large, so the
  // read stops there whatever the status said: a pipe or a device reports
  // no size, and a file may grow after its status was taken.
  const auto limit = static_cast<std::uint64_t>(maxFileSize);
  std::array<char, 16 * 1024> chunk;
  Sha256 sha;
  std::uint64_t held = 0;
  while (held <= limit) {
    std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(chunk.size(), limit + 1 - held));
    ssize_t got = ::read(fd.get(), chunk.data(), want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      return {std::nullopt, "Błąd odczytu pliku: " + pathError("read", fn, errno)};
    }
    if (got == 0) break;
    held += static_cast<std::uint64_t>(got);
    sha.update(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
  }
  if (held > limit) {
    return {std::nullopt, sizeExceededMessage(static_cast<std::int64_t>(held), maxFileSize)};
  }
  return {sha.hexDigest(), {}};
}

}  // namespace kelvra
