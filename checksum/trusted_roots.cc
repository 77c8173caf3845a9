#include "trusted_roots.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kelvra {

namespace {

// Larger files are not certificate stores; the system bundle is ~220 kB.
constexpr std::size_t maxBundleBytes = 16u << 20;
constexpr std::size_t maxCertificateFileBytes = 1u << 20;

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The whole regular file at `path`, if it can be read and is not larger
// than `limit`.
std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit) {
  FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
      static_cast<std::size_t>(info.st_size) > limit) {
    return std::nullopt;
  }
  std::string contents(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t done = 0;
  while (done < contents.size()) {
    ssize_t got = ::read(file.fd, contents.data() + done, contents.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  contents.resize(done);
  return contents;
}

// The PEM blocks of `text` as (label, base64 without white space). Nothing
// when a block is not closed.
std::optional<std::vector<std::pair<std::string, std::string>>> pemBlocks(std::string_view text) {
  constexpr std::string_view begin = "-----BEGIN ", dashes = "-----";
  std::vector<std::pair<std::string, std::string>> blocks;
  for (auto at = text.find(begin); at != std::string_view::npos; at = text.find(begin)) {
    text.remove_prefix(at + begin.size());
    auto labelEnd = text.find(dashes);
    if (labelEnd == std::string_view::npos) return std::nullopt;
    std::string label(text.substr(0, labelEnd));
    text.remove_prefix(labelEnd + dashes.size());
    std::string end = "-----END " + label + "-----";
    auto bodyEnd = text.find(end);
    if (bodyEnd == std::string_view::npos) return std::nullopt;
    std::string body;
    for (char c : text.substr(0, bodyEnd)) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') body += c;
    }
    text.remove_prefix(bodyEnd + end.size());
    blocks.emplace_back(std::move(label), std::move(body));
  }
  return blocks;
}

// The hash and the number of a name that OpenSSL's directory lookup uses:
// eight lower-case hexadecimal digits, a dot, a decimal number.
std::optional<std::pair<std::string, unsigned>> hashedName(std::string_view name) {
  if (name.size() < 10 || name.size() > 14 || name[8] != '.') return std::nullopt;
  for (char c : name.substr(0, 8)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  unsigned number = 0;
  for (char c : name.substr(9)) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<unsigned>(c - '0');
  }
  if (name.size() > 10 && name[9] == '0') return std::nullopt;  // "1a2b3c4d.01" is never looked up
  return std::pair{std::string(name.substr(0, 8)), number};
}

}  // namespace

bool directoryCoversBundle(const std::string& dir, const std::string& bundle) {
  auto bundleText = readSmallFile(bundle, maxBundleBytes);
  if (!bundleText) return false;
  auto bundleBlocks = pemBlocks(*bundleText);
  if (!bundleBlocks || bundleBlocks->empty()) return false;
  std::unordered_set<std::string> missing;
  for (auto& [label, body] : *bundleBlocks) {
    if (label != "CERTIFICATE") return false;
    missing.insert(std::move(body));
  }

  std::unique_ptr<DIR, DirCloser> listing(::opendir(dir.c_str()));
  if (!listing) return false;
  std::map<std::string, std::set<unsigned>> numbers;
  while (const dirent* entry = ::readdir(listing.get())) {
    if (auto name = hashedName(entry->d_name)) numbers[name->first].insert(name->second);
  }

  for (const auto& [hash, taken] : numbers) {
    // The lookup tries <hash>.0, <hash>.1, ... and stops at the first gap.
    unsigned expected = 0;
    for (unsigned number : taken) {
      if (number != expected++) break;
      auto contents = readSmallFile(dir + "/" + hash + "." + std::to_string(number),
                                    maxCertificateFileBytes);
      if (!contents) continue;
      auto blocks = pemBlocks(*contents);
      if (!blocks) continue;
      for (const auto& [label, body] : *blocks) {
        if (label == "CERTIFICATE") missing.erase(body);
      }
      if (missing.empty()) return true;
    }
  }
  return missing.empty();
}

}  // namespace kelvra
