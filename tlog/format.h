// The texts and paths of the public log: its entries, its checkpoints
// (C2SP tlog-checkpoint) and the paths of its tiles (C2SP tlog-tiles, tile
// height 8, 32-byte hashes).
//
// An entry is one line of ASCII, the same for every reader:
//
//   <sha256: 64 lower-case hex digits> <arrival, UTC: YYYY-MM-DDTHH:MM:SS.mmmZ> <on-time|late>\n
//
// It names the checksum, when it arrived and whether that was after the
// deadline; nothing about who sent it.
#pragma once

#include <cstdint>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tlog/merkle.h"

namespace kelvra::tlog {

/// Hashes (or entries) per full tile; a level of tiles spans 8 tree levels.
inline constexpr std::uint64_t tileWidth = 256;
inline constexpr int tileHeight = 8;

struct Entry {
  std::string sha256;
  std::int64_t receivedAtMs = 0;
  bool late = false;
};

/// A checksum's 32 bytes from its 64 lower-case hex digits; false for
/// anything else.
bool decodeChecksum(std::string_view hex, std::array<std::uint8_t, 32>& out);
/// Bytes as lower-case hex digits.
std::string encodeHex(std::span<const std::uint8_t> bytes);

std::string formatEntry(const Entry& entry);
/// Nothing when `text` is not exactly an entry as formatEntry writes it.
std::optional<Entry> parseEntry(std::string_view text);

struct Checkpoint {
  std::string origin;
  std::uint64_t size = 0;
  Hash root{};
};

/// "<origin>\n<size>\n<base64 root>\n".
std::string formatCheckpoint(const Checkpoint& checkpoint);
/// Reads a checkpoint's text (the note's body; extension lines after the
/// root are allowed and ignored). Nothing, with `error`, when malformed.
std::optional<Checkpoint> parseCheckpoint(std::string_view text, std::string& error);

/// What a path below /log/ names.
struct LogPath {
  enum class Kind { checkpoint, deadline, hashTile, entryTile };
  Kind kind = Kind::checkpoint;
  int level = 0;            // hashTile: the tile level
  std::uint64_t index = 0;  // the tile's index within its level
  unsigned width = 256;     // 1..255 for a partial tile
};

/// How a path failed: 400 for one that no tile could have, 404 for one
/// that names nothing the log serves.
struct LogPathError {
  unsigned status = 404;
};

/// Parses the part of a target after "/log/" (no query): "checkpoint",
/// "deadline", "tile/<L>/<N>[.p/<W>]" or "tile/entries/<N>[.p/<W>]", where
/// <N> is written in groups of three digits, all but the last prefixed with
/// "x" ("x001/x234/067"), with no leading group of zeros.
std::optional<LogPath> parseLogPath(std::string_view path, LogPathError& error);

/// The path of a tile below the log's root, as parseLogPath reads it:
/// "tile/0/x001/234", "tile/entries/005.p/17".
std::string formatTilePath(const LogPath& tile);

/// Entries as an entry bundle: each prefixed by its length as two bytes,
/// big-endian.
void appendToBundle(std::string& bundle, std::string_view entry);
/// The entries of a bundle; nothing when it is not one.
std::optional<std::vector<std::string>> splitBundle(std::string_view bundle);

}  // namespace kelvra::tlog
