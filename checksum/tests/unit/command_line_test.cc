/*
 * Runs parseCommandLine over tables of argument lists and compares outcome, positional arguments
 * and the exact diagnostics text. The first table holds lists that let the program run, the second
 * those that stop it with help or a usage error. The last test checks that the program name is
 * printed as given and ties each outcome to its exit status.
 */
#include "command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvra {
namespace {

using Args = std::vector<std::string>;
using Outcome = CommandLine::Outcome;

// An argument that is empty or a lone "-" counts as a name, so it ends option parsing as "a.cpp"
// does: in {"", "-h"} the "-h" is positional and no help is shown.
TEST(CommandLineTest, PositionalArguments) {
  static const struct {
    Args args;
    Args positional;
  } cases[] = {
      {{}, {}},
      {{"a.cpp"}, {"a.cpp"}},
      {{"a.cpp", "b.cpp"}, {"a.cpp", "b.cpp"}},
      // Parsing stops at the first name; what follows is positional.
      {{"a.cpp", "-x"}, {"a.cpp", "-x"}},
      {{"a.cpp", "--help"}, {"a.cpp", "--help"}},
      // "--" ends the options and is dropped, once.
      {{"--", "-a.cpp"}, {"-a.cpp"}},
      {{"--", "--", "x"}, {"--", "x"}},
      {{"--"}, {}},
      // A lone dash and an empty argument are names.
      {{"-"}, {"-"}},
      {{"", "-h"}, {"", "-h"}},
      {{"-", "-h"}, {"-", "-h"}},
      {{"zadanie 1.cpp"}, {"zadanie 1.cpp"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    CommandLine cmd = parseCommandLine("prog", c.args);
    EXPECT_EQ(cmd.outcome, Outcome::run);
    EXPECT_EQ(cmd.positional, c.positional);
    EXPECT_EQ(cmd.diagnostics, "");
  }
}

// The first argument decides alone: {"-h", "-x"} is help, while {"-x=", "-h"} is an error about
// -x. An undefined flag is reported without its "=" part, so "-name=value" gives "-name"; bad
// syntax quotes the argument whole, as in "-=x".
TEST(CommandLineTest, HelpAndBadOptions) {
  static const struct {
    Args args;
    Outcome outcome;
    std::string diagnostics;
  } cases[] = {
      {{"-h"}, Outcome::help, "Usage of ./prog:\n"},
      {{"--h"}, Outcome::help, "Usage of ./prog:\n"},
      {{"-help"}, Outcome::help, "Usage of ./prog:\n"},
      {{"--help", "a.cpp"}, Outcome::help, "Usage of ./prog:\n"},
      {{"-h=1"}, Outcome::help, "Usage of ./prog:\n"},
      {{"--help="}, Outcome::help, "Usage of ./prog:\n"},
      {{"-x", "a.cpp"}, Outcome::usageError,
       "flag provided but not defined: -x\nUsage of ./prog:\n"},
      // One dash in the message also where two were written.
      {{"--verbose"}, Outcome::usageError,
       "flag provided but not defined: -verbose\nUsage of ./prog:\n"},
      {{"-name=value"}, Outcome::usageError,
       "flag provided but not defined: -name\nUsage of ./prog:\n"},
      {{"-x=", "-h"}, Outcome::usageError,
       "flag provided but not defined: -x\nUsage of ./prog:\n"},
      // "=" splits only after the name's first character.
      {{"-a=b=c"}, Outcome::usageError,
       "flag provided but not defined: -a\nUsage of ./prog:\n"},
      {{"-hh"}, Outcome::usageError,
       "flag provided but not defined: -hh\nUsage of ./prog:\n"},
      {{"---"}, Outcome::usageError, "bad flag syntax: ---\nUsage of ./prog:\n"},
      {{"---h"}, Outcome::usageError, "bad flag syntax: ---h\nUsage of ./prog:\n"},
      {{"-=x"}, Outcome::usageError, "bad flag syntax: -=x\nUsage of ./prog:\n"},
      {{"--="}, Outcome::usageError, "bad flag syntax: --=\nUsage of ./prog:\n"},
      {{"-h", "-x"}, Outcome::help, "Usage of ./prog:\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    CommandLine cmd = parseCommandLine("./prog", c.args);
    EXPECT_EQ(cmd.outcome, c.outcome);
    EXPECT_EQ(cmd.diagnostics, c.diagnostics);
    // Holds for {"--help", "a.cpp"} too: names after a deciding flag are not handed over, so the
    // outcome has to be looked at before the positional list.
    EXPECT_TRUE(cmd.positional.empty());
  }
}

TEST(CommandLineTest, UsageNamesProgramUnchangedAndExitStatuses) {
  EXPECT_EQ(parseCommandLine("/opt/zł ota/kelvra-checksum", {"-h"}).diagnostics,
            "Usage of /opt/zł ota/kelvra-checksum:\n");
  EXPECT_EQ(exitStatusOf(Outcome::run), 0);
  EXPECT_EQ(exitStatusOf(Outcome::help), 0);
  EXPECT_EQ(exitStatusOf(Outcome::usageError), 2);
}

}  // namespace
}  // namespace kelvra
