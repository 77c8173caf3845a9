/*
 * Keeps a log's secret key in a file: one function writes a new key, the other reads it back. Both
 * report failure as an empty optional with the reason in `error`. Creating finishes the name
 * check, the random seed and the key before it opens the file, so a failure there leaves nothing
 * on disk, while a failed write or fsync unlinks the file. Reading examines the opened descriptor,
 * so the file checked is the file read.
 */
#include "tlog/signing_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>

#include "file_check.h"  // describeErrno
#include "random.h"
#include "unique_fd.h"

namespace kelvra::tlog {

std::optional<SignerKey> readSigningKey(const std::string& path, std::string& error) {
  const std::string what = "--signing-key " + path;
  // Without O_NONBLOCK, opening a FIFO would wait for a writer before the regular-file check could
  // refuse it.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat statFi {};
  if (file.get() < 0 || ::fstat(file.get(), &statFi) != 0) {
    error = "cannot read " + what + ": " + describeErrno(errno);
    return std::nullopt;
  }
  if (!S_ISREG(statFi.st_mode)) {
    error = "cannot read " + what + ": not a regular file";
    return std::nullopt;
  }
  if (statFi.st_mode & S_IRWXO) {
    error = what + " is open to other users (mode " +
            std::to_string((statFi.st_mode >> 6) & 7) + std::to_string((statFi.st_mode >> 3) & 7) +
            std::to_string(statFi.st_mode & 7) + "); make it readable by its owner only (chmod 600)";
    return std::nullopt;
  }
  // Room for the longest key: with a 255-character name it is 12 + 255 + 1 + 8 + 1 + 44 = 321
  // characters, and a line break.
  char buffer[1024];
  ssize_t got;
  do {
    got = ::read(file.get(), buffer, sizeof buffer);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    error = "cannot read " + what + ": " + describeErrno(errno);
    return std::nullopt;
  }
  std::string why;
  auto key = parseSignerKey(std::string_view(buffer, static_cast<std::size_t>(got)), why);
  // The key's own text is never part of a message.
  std::fill(std::begin(buffer), std::end(buffer), '\0');
  if (!key) {
    error = what + ": " + why;
    return std::nullopt;
  }
  return key;
}

std::optional<std::string> createSigningKey(const std::string& path, std::string_view origin,
                                            std::string& error) {
  if (!isValidKeyName(origin)) {
    error = "the log's name must be printable ASCII without spaces or '+': " +
            std::string(origin);
    return std::nullopt;
  }
  std::array<std::uint8_t, 32> seed{};
  if (!fillRandom(std::span(reinterpret_cast<unsigned char*>(seed.data()), seed.size()), error)) {
    return std::nullopt;
  }
  SignerKey key = signerFromSeed(origin, seed);
  // O_EXCL makes an existing path, even a symbolic link, fail with EEXIST; giving 0600 here leaves
  // no moment with wider permissions.
  UniqueFd file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600));
  if (file.get() < 0) {
    error = errno == EEXIST ? path + " exists already; a signing key is never overwritten"
                            : "cannot create " + path + ": " + describeErrno(errno);
    return std::nullopt;
  }
  std::string text = formatSignerKey(key) + "\n";
  std::size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(file.get(), text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = "cannot write " + path + ": " + describeErrno(errno);
      ::unlink(path.c_str());
      return std::nullopt;
    }
    written += static_cast<std::size_t>(n);
  }
  // The verifier key is given out only after the secret half has been flushed.
  if (::fsync(file.get()) != 0) {
    error = "cannot write " + path + ": " + describeErrno(errno);
    ::unlink(path.c_str());
    return std::nullopt;
  }
  return formatVerifierKey(key.verifier());
}

}  // namespace kelvra::tlog
