// The yes/no prompt. Every question reads standard input afresh with raw
// reads, so an answer typed at a terminal is one line per question, and
// whatever else one read brought along is dropped with that question.
#pragma once

#include <cstddef>
#include <ostream>
#include <string_view>

namespace kelvra {

/// Size of the buffer that one question reads into.
inline constexpr std::size_t promptBufferSize = 4096;

/// Prints `question` as it stands, reads the answer from `inputFd`, prints a
/// line break and returns true when the first character of the answer is
/// one of "Y", "y", "T", "t". End of input and read errors count as no.
/// An input left in non-blocking mode is waited on, as a blocking one.
bool askQuestion(std::string_view question, int inputFd, std::ostream& out);

/// True when `bytes` hold enough to decide their first UTF-8 character: a
/// whole character, or a start that no further byte can make valid.
bool firstCharComplete(std::string_view bytes);

/// The first character of `bytes` as a code point; an invalid or cut-off
/// sequence gives U+FFFD. `bytes` must not be empty.
char32_t decodeFirstChar(std::string_view bytes);

/// The decision on what one question read: yes for t, T, y or Y first.
bool isYesAnswer(std::string_view bytes);

}  // namespace kelvra
