// The solution file on the terminal: its checksum line and the offer to send
// that checksum. Every outcome is one line that starts with the name.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "file_check.h"

namespace kelvra {

/// The question that offers to send the checksum.
inline constexpr std::string_view sendQuestion = "Czy wysłać przez Internet? [t/N] > ";

/// Prints the checksum line for `fn`, then offers to send the checksum,
/// reading the answer from `inputFd`.
void handleFile(const std::string& fn, int inputFd, std::ostream& out);

}  // namespace kelvra
