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

}  // namespace
}  // namespace kelvra
