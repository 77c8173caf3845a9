/*
 * Converts the log's entries, checkpoints, tile paths and entry bundles to and from their text or
 * byte form, keeping no state between calls. The parsers cut pieces off the front of a view and
 * give nothing at the first departure from the form, so an accepted entry or tile path has just
 * one spelling. Bundling works on finished entries: appendToBundle frames what formatEntry wrote,
 * while splitBundle cuts by length alone and leaves the content to parseEntry. Checkpoint roots
 * pass through the strict base64 functions of the note code.
 */
#include "tlog/format.h"

#include <charconv>
#include <chrono>

#include "iso_time.h"
#include "tlog/note.h"

namespace kelvra::tlog {

namespace {

constexpr std::string_view onTimeWord = "on-time";
constexpr std::string_view lateWord = "late";

// A decimal number with no sign and no leading zero (but "0"), at most
// `maxDigits` digits.
std::optional<std::uint64_t> parseDecimal(std::string_view text, std::size_t maxDigits) {
  // The size test runs first because text[0] must exist. "0" passes, "07" does not.
  if (text.empty() || text.size() > maxDigits || (text.size() > 1 && text[0] == '0')) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A 20-digit number above 2^64 - 1 fails through `ec`; trailing characters, as in "12a", leave
  // `end` short of the text's end.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// True for empty text too, so the caller has to fix the length itself.
bool isLowerHex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A tile index: up to six groups of three digits (18 digits, well within
// 64 bits), all but the last prefixed with "x", no leading group of zeros.
constexpr std::size_t maxIndexGroups = 6;

int hexValue(char c) {
  return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

}  // namespace

// The length test keeps every index below within `hex`. On a bad digit `out` may already hold the
// bytes decoded before it, so use it only after true.
bool decodeChecksum(std::string_view hex, std::array<std::uint8_t, 32>& out) {
  if (hex.size() != 64) return false;
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = hexValue(hex[2 * i]);
    int lo = hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // The first digit of a pair is the high half: "af" gives 10 << 4 | 15 = 175.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

std::string encodeHex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * bytes.size());
  for (std::uint8_t b : bytes) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

std::string formatEntry(const Entry& entry) {
  std::string text = entry.sha256;
  text += ' ';
  text += formatISOMillis(entry.receivedAtMs);
  text += ' ';
  text += entry.late ? lateWord : onTimeWord;
  text += '\n';
  return text;
}

std::optional<Entry> parseEntry(std::string_view text) {
  // 66 is 64 digits, a space and the line break; with fewer, text[64] and the length text.size() -
  // 66 below would not be valid.
  if (text.size() < 66 || text.back() != '\n') return std::nullopt;
  Entry entry;
  entry.sha256 = text.substr(0, 64);
  if (!isLowerHex(entry.sha256) || text[64] != ' ') return std::nullopt;
  std::string_view rest = text.substr(65, text.size() - 66);
  auto space = rest.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view time = rest.substr(0, space);
  std::string_view word = rest.substr(space + 1);
  if (word == lateWord) {
    entry.late = true;
  } else if (word != onTimeWord) {
    return std::nullopt;
  }
  // YYYY-MM-DDTHH:MM:SS.mmmZ, read back through the one formatter: only the
  // canonical spelling of an instant is an entry.
  if (time.size() != 24) return std::nullopt;
  using namespace std::chrono;
  // Reads `n` digits at a fixed offset, or gives -1. It does no bounds check, which is why the
  // length of `time` is tested first. The separators between the fields are left to the comparison
  // at the end.
  auto number = [&](std::size_t at, std::size_t n) -> int {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (time[i] < '0' || time[i] > '9') return -1;
      v = v * 10 + (time[i] - '0');
    }
    return v;
  };
  int y = number(0, 4), mo = number(5, 2), d = number(8, 2), h = number(11, 2),
      mi = number(14, 2), s = number(17, 2), ms = number(20, 3);
  if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || s < 0 || ms < 0) return std::nullopt;
  year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // Must come before sys_days, whose result for a month such as 13 is unspecified.
  if (!date.ok()) return std::nullopt;
  auto at = sys_days(date) + hours(h) + minutes(mi) + seconds(s) + milliseconds(ms);
  entry.receivedAtMs = at.time_since_epoch().count();
  // Catches what the steps above let through: a wrong separator, or a field out of range such as
  // second 60, which the sum carries into the next minute and which then prints differently.
  if (formatEntry(entry) != text) return std::nullopt;
  return entry;
}

std::string formatCheckpoint(const Checkpoint& checkpoint) {
  return checkpoint.origin + "\n" + std::to_string(checkpoint.size) + "\n" +
         base64Encode(checkpoint.root) + "\n";
}

// Cuts off three lines, each of which needs its line break, then checks them in order. Whatever
// follows the third stays unread in `text`. `error` is written only on failure.
std::optional<Checkpoint> parseCheckpoint(std::string_view text, std::string& error) {
  std::string_view lines[3];
  for (auto& line : lines) {
    auto end = text.find('\n');
    if (end == std::string_view::npos) {
      error = "a checkpoint has at least three lines";
      return std::nullopt;
    }
    line = text.substr(0, end);
    text.remove_prefix(end + 1);
  }
  Checkpoint checkpoint;
  checkpoint.origin = lines[0];
  if (checkpoint.origin.empty()) {
    error = "a checkpoint's first line names its origin";
    return std::nullopt;
  }
  // 20 digits are enough for 2^64 - 1, and parseDecimal refuses larger values of that length.
  auto size = parseDecimal(lines[1], 20);
  if (!size) {
    error = "a checkpoint's second line is its tree size in decimal";
    return std::nullopt;
  }
  checkpoint.size = *size;
  auto root = base64Decode(lines[2]);
  // The size must be exactly that of a hash, since the copy below writes as many bytes as were
  // decoded.
  if (!root || root->size() != checkpoint.root.size()) {
    error = "a checkpoint's third line is its root hash in base64";
    return std::nullopt;
  }
  std::copy(root->begin(), root->end(), checkpoint.root.begin());
  return checkpoint;
}

// `error.status` is set ahead of the checks, so a plain return reports the current stage: 404
// until "tile/" is seen, 400 after it. It is written on success too, so only the missing result
// tells of a failure.
std::optional<LogPath> parseLogPath(std::string_view path, LogPathError& error) {
  error.status = 404;
  if (path == "checkpoint") return LogPath{LogPath::Kind::checkpoint};
  if (path == "deadline") return LogPath{LogPath::Kind::deadline};
  if (!path.starts_with("tile/")) return std::nullopt;
  path.remove_prefix(5);
  error.status = 400;
  std::vector<std::string_view> parts;
  while (true) {
    auto slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
    // The longest valid path has eight parts: level, six groups and width. Stopping here bounds
    // the vector however many slashes the path has.
    if (parts.size() > maxIndexGroups + 3) return std::nullopt;
  }
  LogPath tile;
  if (parts[0] == "entries") {
    tile.kind = LogPath::Kind::entryTile;
  } else {
    tile.kind = LogPath::Kind::hashTile;
    // Two digits at most, so level "10" gets 404 below, while "100" or "07" stays at 400.
    auto level = parseDecimal(parts[0], 2);
    if (!level) return std::nullopt;
    // Levels past the eighth would hold subtrees of more than 2^64 leaves.
    if (*level >= 8) {
      error.status = 404;
      return std::nullopt;
    }
    tile.level = static_cast<int>(*level);
  }
  parts.erase(parts.begin());
  // A partial tile: ".../NNN.p/W".
  if (parts.size() >= 2 && parts[parts.size() - 2].ends_with(".p")) {
    auto width = parseDecimal(parts.back(), 3);
    // A full tile is written without a width, so 256 is refused here and stays the default of
    // `tile.width`.
    if (!width || *width == 0 || *width >= tileWidth) return std::nullopt;
    tile.width = static_cast<unsigned>(*width);
    parts.pop_back();
    // Strips ".p" so that the group is read like any other: "005.p/17" leaves "005" with width 17.
    parts.back().remove_suffix(2);
  }
  // Empty when the path ends after the level, as in "tile/0".
  if (parts.empty() || parts.size() > maxIndexGroups) return std::nullopt;
  std::uint64_t index = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string_view group = parts[i];
    bool last = i + 1 == parts.size();
    if (!last) {
      if (!group.starts_with('x')) return std::nullopt;
      group.remove_prefix(1);
    }
    if (group.size() != 3) return std::nullopt;
    int value = 0;
    for (char c : group) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    if (i == 0 && value == 0 && !last) return std::nullopt;  // a leading group of zeros
    // "x001/x234/067" builds up 1, then 1234, then 1234067.
    index = index * 1000 + static_cast<std::uint64_t>(value);
  }
  tile.index = index;
  return tile;
}

// The inverse of parseLogPath for tiles. The kind and ranges of `tile` are not checked: any kind
// but entryTile is written with its level.
std::string formatTilePath(const LogPath& tile) {
  std::string path = "tile/";
  path += tile.kind == LogPath::Kind::entryTile ? std::string("entries")
                                                : std::to_string(tile.level);
  std::string digits = std::to_string(tile.index);
  // Pads to a multiple of three: 1234 gets two zeros and becomes "x001/234". The outer % 3 keeps a
  // length that already fits from gaining three more.
  digits.insert(0, (3 - digits.size() % 3) % 3, '0');
  for (std::size_t i = 0; i < digits.size(); i += 3) {
    path += i + 3 < digits.size() ? "/x" : "/";
    path += digits.substr(i, 3);
  }
  if (tile.width < tileWidth) path += ".p/" + std::to_string(tile.width);
  return path;
}

// The two-byte prefix can express lengths up to 65535. An on-time entry of 98 bytes is prefixed
// with 0x00 0x62.
void appendToBundle(std::string& bundle, std::string_view entry) {
  bundle += static_cast<char>((entry.size() >> 8) & 0xff);
  bundle += static_cast<char>(entry.size() & 0xff);
  bundle += entry;
}

// An empty bundle gives an empty list, not a failure. A zero length gives an empty entry, and the
// loop still moves on by two bytes.
std::optional<std::vector<std::string>> splitBundle(std::string_view bundle) {
  std::vector<std::string> entries;
  while (!bundle.empty()) {
    if (bundle.size() < 2) return std::nullopt;
    // The casts to uint8_t matter where char is signed: a length byte above 0x7f would otherwise
    // turn negative and spoil the sum.
    std::size_t length = static_cast<std::size_t>(static_cast<std::uint8_t>(bundle[0])) << 8 |
                         static_cast<std::uint8_t>(bundle[1]);
    if (bundle.size() - 2 < length) return std::nullopt;
    entries.emplace_back(bundle.substr(2, length));
    bundle.remove_prefix(2 + length);
  }
  return entries;
}

}  // namespace kelvra::tlog
