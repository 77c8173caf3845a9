#include "text.h"

#include <gtest/gtest.h>

namespace kelvra {
namespace {

TEST(TextTest, CaseFoldsASCIIOnly) {
  static const struct {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Content-Type", "content-type", true},
      {"HTTPS://", "https://", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"a-b", "a_b", false},
      {"\xC4\x84", "\xC4\x85", false},  // Ą and ą: not ASCII, not folded
      {"@[`{", "@[`{", true},           // neighbours of the letters stay apart
      {"@", "`", false},
      {"[", "{", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(equalsIgnoringCase(c.a, c.b), c.equal);
  }
  EXPECT_TRUE(startsWithIgnoringCase("HTTPS://host/", "https://"));
  EXPECT_FALSE(startsWithIgnoringCase("http", "https://"));
}

TEST(TextTest, TrimsOnlyTheGivenBlanksAtTheEnds) {
  EXPECT_EQ(trimBlanks(" \t a b \t "), "a b");
  EXPECT_EQ(trimBlanks(" \t "), "");
  EXPECT_EQ(trimBlanks(""), "");
  EXPECT_EQ(trimBlanks("x\r\n"), "x\r\n");  // line ends are not blanks by default
  EXPECT_EQ(trimBlanks(" x\r\n", " \t\r\n"), "x");
}

// The thorough table of printableText lives with the contestants' program,
// its first user; here only what sets the one-line form apart.
TEST(TextTest, PrintableLineKeepsOneLine) {
  const std::string U = "\xEF\xBF\xBD";
  static const struct {
    std::string in, text, line;
  } cases[] = {
      {"kowalski.cpp", "kowalski.cpp", "kowalski.cpp"},
      {"a\nb\tc", "a\nb\tc", "a" + U + "b" + U + "c"},
      {"x\x1b[1A\x1b[2K\rx", "x" + U + "[1A" + U + "[2K" + U + "x",
       "x" + U + "[1A" + U + "[2K" + U + "x"},
      {"zażółć \xff", "zażółć " + U, "zażółć " + U},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(printableText(c.in), c.text);
    EXPECT_EQ(printableLine(c.in), c.line);
  }
}

// What a hostile server sends into an error line: the characters that
// reorder or hide text go, the letters of every script stay.
TEST(TextTest, QuotableLineReplacesDirectionalFormats) {
  const std::string U = "\xEF\xBF\xBD";
  static const struct {
    std::string in, out;
  } cases[] = {
      {"root \xE2\x80\xAE" "deifirev\xE2\x80\xAC ok", "root " + U + "deifirev" + U + " ok"},
      {"\xEF\xBB\xBF" "checkpoint", U + "checkpoint"},
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAD", U + U + U},              // U+202A, 202B, 202D
      {"\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", U + U + U + U},  // U+2066-2069
      {"\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C", U + U + U},                  // U+200E, 200F, 061C
      {"\xE2\x80\x8D\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",           // neighbours stay
       "\xE2\x80\x8D\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
      {"\xEF\xBB\xBE \xD8\x9B \xD8\xB9\xD8\xB1\xD8\xA8\xD9\x8A", "\xEF\xBB\xBE \xD8\x9B \xD8\xB9\xD8\xB1\xD8\xA8\xD9\x8A"},
      {"zażółć\x1b[2J\n", "zażółć" + U + "[2J" + U},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quotableLine(c.in), c.out);
    EXPECT_EQ(quotableLine(c.out), c.out);
  }
  // printableLine, shared with the contestants' program, is unchanged.
  EXPECT_EQ(printableLine("\xE2\x80\xAE"), "\xE2\x80\xAE");
}

}  // namespace
}  // namespace kelvra
