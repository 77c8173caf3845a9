#include "file_checksum.h"

#include <fcntl.h>
#include <nettle/sha2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include "build_config.h"
#include "prompt.h"
#include "submission.h"

namespace kelvra {

namespace {

// Owns a file descriptor from open(2).
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&&) = delete;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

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

std::string sizeExceededMessage(std::int64_t sizeFi) {
  // Divide first, then scale: the order shows in the last digit.
  double share = static_cast<double>(sizeFi) / 200000.0 * 100.0;
  // to_chars rounds the exact binary value correctly (ties to even) and
  // ignores the locale's decimal separator.
  std::array<char, 64> digits{};
  auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), share,
                                 std::chars_format::fixed, 2);
  std::string shareText = ec == std::errc{} ? std::string(digits.data(), end) : "?";
  return "Przekroczono dozwolony rozmiar pliku: " + std::to_string(sizeFi) + "/" +
         std::to_string(maxFileSize) + " bajtów (" + shareText + "%)";
}

std::string sha256Hex(std::string_view data) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, data.size(), reinterpret_cast<const std::uint8_t*>(data.data()));
  std::array<std::uint8_t, SHA256_DIGEST_SIZE> digest{};
  sha256_digest(&ctx, digest.size(), digest.data());

  constexpr char hexDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * digest.size());
  for (std::uint8_t byte : digest) {
    hex += hexDigits[byte >> 4];
    hex += hexDigits[byte & 0x0F];
  }
  return hex;
}

FileCheck checkFile(const std::string& fn) {
  struct stat statFi {};
  if (::stat(fn.c_str(), &statFi) != 0) {
    return {std::nullopt, "Błąd odczytu rozmiaru pliku: " + pathError("stat", fn, errno)};
  }
  std::int64_t sizeFi = statFi.st_size;
  if (sizeFi > maxFileSize) return {std::nullopt, sizeExceededMessage(sizeFi)};

  UniqueFd fd(::open(fn.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return {std::nullopt, "Błąd odczytu pliku: " + pathError("open", fn, errno)};
  }

  // One byte past the limit is enough to know the file is too large, so
  // memory stays bounded whatever the status said.
  constexpr auto capacity = static_cast<std::size_t>(maxFileSize) + 1;
  std::string contents(capacity, '\0');
  std::size_t held = 0;
  while (held < capacity) {
    ssize_t got = ::read(fd.get(), contents.data() + held, capacity - held);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      return {std::nullopt, "Błąd odczytu pliku: " + pathError("read", fn, errno)};
    }
    if (got == 0) break;
    held += static_cast<std::size_t>(got);
  }
  if (held > static_cast<std::size_t>(maxFileSize)) {
    return {std::nullopt, sizeExceededMessage(static_cast<std::int64_t>(held))};
  }
  contents.resize(held);
  return {sha256Hex(contents), {}};
}

void handleFile(const std::string& fn, int inputFd, std::ostream& out) {
  out << fn << ": " << std::flush;
  FileCheck check = checkFile(fn);
  if (!check.checksum) {
    out << check.failure << '\n' << std::flush;
    return;
  }
  out << *check.checksum << '\n' << std::flush;

  if (askQuestion(sendQuestion, inputFd, out)) {
    sendChecksumOverInternet(*check.checksum, out);
  }
}

}  // namespace kelvra
