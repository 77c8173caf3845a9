// The solution file rule both programs share: a size check, a bounded read
// and its SHA-256 checksum. Every failure is the text that finishes a line
// begun with the file's name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvra {

/// Outcome of checking one file: the checksum, or the text of the failure
/// that finishes the line begun with the file's name.
struct FileCheck {
  std::optional<std::string> checksum;
  std::string failure;
};

/// Checks that `fn` holds at most `maxFileSize` bytes, reads it and computes
/// its checksum. The read is bounded: a file that proves larger than the
/// limit while being read (special files, or one that grew since its status)
/// fails the size check with the number of bytes read.
FileCheck checkFile(const std::string& fn, std::int64_t maxFileSize);

/// SHA-256 of `data` as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view data);

/// The size-limit failure for a file of `sizeFi` bytes against `maxFileSize`.
std::string sizeExceededMessage(std::int64_t sizeFi, std::int64_t maxFileSize);

/// The system's English description of `err` in lower case, whatever the
/// locale, e.g. "no such file or directory".
std::string describeErrno(int err);

}  // namespace kelvra
