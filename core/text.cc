#include "text.h"

namespace kelvra {

namespace {

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence that begins `text`, or of its
// maximal invalid subpart (at least 1) with `valid` false. The ranges are
// those of the standard table of well-formed byte sequences.
std::size_t nextSequence(std::string_view text, bool& valid) {
  auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char secondLow = 0x80, secondHigh = 0xBF;
  if (lead < 0x80) {
    valid = true;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead == 0xE0) {
    length = 3, secondLow = 0xA0;
  } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
    length = 3;
  } else if (lead == 0xED) {
    length = 3, secondHigh = 0x9F;
  } else if (lead == 0xF0) {
    length = 4, secondLow = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    length = 4;
  } else if (lead == 0xF4) {
    length = 4, secondHigh = 0x8F;
  } else {
    valid = false;
    return 1;
  }
  for (std::size_t i = 1; i < length; ++i) {
    unsigned char low = i == 1 ? secondLow : 0x80;
    unsigned char high = i == 1 ? secondHigh : 0xBF;
    if (i >= text.size() || byte(i) < low || byte(i) > high) {
      valid = false;
      return i;
    }
  }
  valid = true;
  return length;
}

// The characters that change how the text around them is shown without
// being seen: the bidirectional controls (U+061C, U+200E, U+200F, U+202A
// to U+202E, U+2066 to U+2069) and U+FEFF.
bool isDirectionalFormat(std::string_view sequence) {
  if (sequence.size() == 2) return sequence == "\xD8\x9C";
  if (sequence.size() != 3) return false;
  if (sequence == "\xEF\xBB\xBF") return true;
  auto third = static_cast<unsigned char>(sequence[2]);
  if (sequence.starts_with("\xE2\x80")) {
    return third == 0x8E || third == 0x8F || (third >= 0xAA && third <= 0xAE);
  }
  return sequence.starts_with("\xE2\x81") && third >= 0xA6 && third <= 0xA9;
}

std::string printable(std::string_view text, bool keepLines, bool keepFormats = true) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    bool valid = false;
    std::size_t length = nextSequence(text, valid);
    std::string_view sequence = text.substr(0, length);
    text.remove_prefix(length);
    if (!valid) {
      out += replacementCharacter;
      continue;
    }
    auto lead = static_cast<unsigned char>(sequence[0]);
    bool control = false;
    if (length == 1) {
      control = (lead < 0x20 && !(keepLines && (lead == '\n' || lead == '\t'))) || lead == 0x7F;
    } else if (length == 2 && lead == 0xC2) {
      // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F.
      control = static_cast<unsigned char>(sequence[1]) <= 0x9F;
    }
    if (!keepFormats && isDirectionalFormat(sequence)) control = true;
    if (control) {
      out += replacementCharacter;
    } else {
      out += sequence;
    }
  }
  return out;
}


}  // namespace

std::string printableText(std::string_view text) { return printable(text, /*keepLines=*/true); }

std::string printableLine(std::string_view text) { return printable(text, /*keepLines=*/false); }

std::string quotableLine(std::string_view text) {
  return printable(text, /*keepLines=*/false, /*keepFormats=*/false);
}

}  // namespace kelvra
