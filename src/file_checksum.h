// The solution file: its size check, its SHA-256 checksum and the offer to
// send that checksum. Every outcome is one line that starts with the name.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace kelvra {

/// The question that offers to send the checksum.
inline constexpr std::string_view sendQuestion = "Czy wysłać przez Internet? [t/N] > ";

/// Outcome of checking one file: the checksum, or the text of the failure
/// that finishes the line begun with the file's name.
struct FileCheck {
  std::optional<std::string> checksum;
  std::string failure;
};

/// Checks the size of `fn`, reads it and computes its checksum. The read is
/// bounded: a file that proves larger than the limit while being read
/// (special files, or one that grew since its status) fails the size check
/// with the number of bytes read.
FileCheck checkFile(const std::string& fn);

/// Prints the checksum line for `fn`, then offers to send the checksum,
/// reading the answer from `inputFd`.
void handleFile(const std::string& fn, int inputFd, std::ostream& out);

/// SHA-256 of `data` as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view data);

/// The size-limit failure for a file of `sizeFi` bytes.
std::string sizeExceededMessage(std::int64_t sizeFi);

/// The system's English description of `err` in lower case, whatever the
/// locale, e.g. "no such file or directory".
std::string describeErrno(int err);

}  // namespace kelvra
