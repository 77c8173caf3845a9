// The command line. The program defines no options; the parser exists for
// the conventions every console tool is expected to follow: help requests,
// rejected options and "--" ending the options.
#pragma once

#include <string>
#include <vector>

namespace kelvra {

/// What the command line asks for.
struct CommandLine {
  enum class Outcome {
    run,         // go on with `positional`
    help,        // write `diagnostics` to standard error, exit 0
    usageError,  // write `diagnostics` to standard error, exit 2
  };
  Outcome outcome = Outcome::run;
  std::vector<std::string> positional;
  std::string diagnostics;  // complete text for standard error, usage included
};

/// Parses the arguments behind the program's name. `programName` is argv[0]
/// unchanged, used in the usage line. Pure: prints nothing, exits nowhere.
CommandLine parseCommandLine(const std::string& programName,
                             const std::vector<std::string>& args);

/// Exit status that `main` uses when the parser ends the process.
int exitStatusOf(CommandLine::Outcome outcome);

}  // namespace kelvra
