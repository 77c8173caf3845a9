// Small text rules both programs share: ASCII case folding for protocol
// tokens (header names, media types, URL schemes), trimming of blanks, and
// text made safe for a terminal (what a server sent, a file's name).
// Locale-free on purpose: a Turkish or Polish locale must not change how a
// header name compares.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvra {

/// `c` in lower case when it is an ASCII capital letter, else unchanged.
constexpr char lowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

/// True when `a` and `b` differ at most in the case of ASCII letters.
constexpr bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

/// True when `text` begins with `prefix`, ignoring the case of ASCII letters.
constexpr bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

/// `s` without the characters of `blanks` at either end.
constexpr std::string_view trimBlanks(std::string_view s, std::string_view blanks = " \t") {
  auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

/// `text` made safe for the terminal: every control character except line
/// feed and tab (C0, DEL and C1, carriage return included) and every
/// maximal invalid UTF-8 subpart becomes one U+FFFD. Well-formed printable
/// text passes unchanged.
std::string printableText(std::string_view text);

/// printableText for what must stay on one line (a file's name, an error
/// line): line feed and tab become U+FFFD too.
std::string printableLine(std::string_view text);

/// printableLine for quoting a party that may mean harm (a server's reply in
/// an audit's verdict): the bidirectional controls (U+061C, U+200E, U+200F,
/// U+202A to U+202E, U+2066 to U+2069) and U+FEFF become U+FFFD too, so
/// that nothing quoted can reorder or hide the words around it.
std::string quotableLine(std::string_view text);

}  // namespace kelvra
