#include "command_line.h"

#include <cstddef>
#include <string_view>

namespace kelvra {

namespace {

std::string usageText(const std::string& programName) {
  return "Usage of " + programName + ":\n";
}

CommandLine failWith(const std::string& message, const std::string& programName) {
  CommandLine result;
  result.outcome = CommandLine::Outcome::usageError;
  result.diagnostics = message + "\n" + usageText(programName);
  return result;
}

}  // namespace

CommandLine parseCommandLine(const std::string& programName,
                             const std::vector<std::string>& args) {
  std::size_t next = 0;
  for (; next < args.size(); ++next) {
    std::string_view arg = args[next];
    // Options end at an empty argument, a lone "-" or a non-dash argument;
    // that argument and everything behind it are positional.
    if (arg.size() < 2 || arg[0] != '-') break;

    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is dropped
        ++next;
        break;
      }
    }
    std::string_view name = arg.substr(dashes);
    if (name[0] == '-' || name[0] == '=') {
      return failWith("bad flag syntax: " + std::string(arg), programName);
    }
    // The value after "=" is of no interest: no option is defined.
    name = name.substr(0, name.find('=', 1));

    if (name == "h" || name == "help") {
      CommandLine result;
      result.outcome = CommandLine::Outcome::help;
      result.diagnostics = usageText(programName);
      return result;
    }
    return failWith("flag provided but not defined: -" + std::string(name),
                    programName);
  }

  CommandLine result;
  result.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(next),
                           args.end());
  return result;
}

int exitStatusOf(CommandLine::Outcome outcome) {
  switch (outcome) {
    case CommandLine::Outcome::run:
    case CommandLine::Outcome::help:
      return 0;
    case CommandLine::Outcome::usageError:
      return 2;
  }
  return 2;
}

}  // namespace kelvra
