// Fuzz target for the command-line parser.
//
// The input is split on NUL bytes (argv can hold no NUL, so nothing is lost)
// and parsed twice: with the first piece as the program's name and the rest
// as arguments, and with a fixed program name and every piece as an
// argument. Each result must match a plain model of the rules written here,
// satisfy the invariants that hold whatever the arguments are, and stay the
// same when the arguments behind the deciding one are dropped or replaced:
// the parser must not look past the first positional argument, nor past the
// option that ends it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.h"

namespace {

using Args = std::vector<std::string>;
using kelvra::CommandLine;
using Outcome = CommandLine::Outcome;

[[noreturn]] void disagree(const char* what, const std::string& programName,
                           const Args& args) {
  std::fprintf(stderr, "command-line parser disagreement: %s\nprogram name: \"%s\"\n",
               what, programName.c_str());
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::fprintf(stderr, "arg %zu: \"%s\"\n", i, args[i].c_str());
  }
  std::abort();
}

// What the rules say about one argument vector.
struct Expected {
  Outcome outcome = Outcome::run;
  std::size_t firstPositional = 0;  // run: index where the positional list begins
  std::size_t decidedAt = 0;        // index of the last argument that matters
  std::string diagnostics;
};

// The rules, written from the point of view of the leading dashes.
Expected model(const std::string& programName, const Args& args) {
  const std::string usage = "Usage of " + programName + ":\n";
  Expected e;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const std::size_t dashes = arg.find_first_not_of('-');  // npos: all dashes
    e.decidedAt = i;
    if (dashes == 0 || arg.empty() || arg == "-") {
      // A name: it and everything behind it are positional.
      e.firstPositional = i;
      return e;
    }
    if (arg == "--") {
      e.firstPositional = i + 1;
      return e;
    }
    const std::string body = arg.substr(dashes == std::string::npos ? arg.size() : dashes);
    if (dashes == std::string::npos || dashes > 2 || body.front() == '=') {
      // Three or more dashes, or nothing but an "=" where the name begins.
      e.outcome = Outcome::usageError;
      e.diagnostics = "bad flag syntax: " + arg + "\n" + usage;
      return e;
    }
    std::string name = body;
    if (std::size_t eq = body.find('=', 1); eq != std::string::npos) name.resize(eq);
    if (name == "h" || name == "help") {
      e.outcome = Outcome::help;
      e.diagnostics = usage;
    } else {
      e.outcome = Outcome::usageError;
      e.diagnostics = "flag provided but not defined: -" + name + "\n" + usage;
    }
    return e;
  }
  e.firstPositional = args.size();
  e.decidedAt = args.size();
  return e;
}

bool endsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Invariants that do not need the model.
void checkInvariants(const std::string& programName, const Args& args,
                     const CommandLine& got) {
  const std::string usage = "Usage of " + programName + ":\n";
  const int status = kelvra::exitStatusOf(got.outcome);
  switch (got.outcome) {
    case Outcome::run: {
      if (!got.diagnostics.empty()) disagree("run with diagnostics", programName, args);
      if (status != 0) disagree("run does not exit 0", programName, args);
      if (got.positional.size() > args.size()) {
        disagree("more positional arguments than arguments", programName, args);
      }
      // No option is defined, so the only thing a run can skip is one "--".
      const std::size_t skipped = args.size() - got.positional.size();
      if (skipped > 1 || (skipped == 1 && args.front() != "--")) {
        disagree("positional list is not the arguments minus one \"--\"", programName,
                 args);
      }
      for (std::size_t i = 0; i < got.positional.size(); ++i) {
        if (got.positional[i] != args[skipped + i]) {
          disagree("positional list is not a suffix of the arguments", programName, args);
        }
      }
      break;
    }
    case Outcome::help:
      if (got.diagnostics != usage) disagree("help text is not the usage line", programName, args);
      if (status != 0) disagree("help does not exit 0", programName, args);
      if (!got.positional.empty()) disagree("help with positional arguments", programName, args);
      break;
    case Outcome::usageError: {
      if (status != 2) disagree("usage error does not exit 2", programName, args);
      if (!got.positional.empty()) {
        disagree("usage error with positional arguments", programName, args);
      }
      if (!endsWith(got.diagnostics, usage) || got.diagnostics.size() == usage.size()) {
        disagree("usage error text does not end in the usage line", programName, args);
      }
      const std::string_view message(got.diagnostics.data(),
                                     got.diagnostics.size() - usage.size());
      if (!message.starts_with("flag provided but not defined: -") &&
          !message.starts_with("bad flag syntax: ")) {
        disagree("usage error message of unknown kind", programName, args);
      }
      if (!message.ends_with('\n')) {
        disagree("usage error message without a line break", programName, args);
      }
      break;
    }
    default:
      disagree("outcome is none of run, help, usage error", programName, args);
  }
}

void checkAgainstModel(const std::string& programName, const Args& args,
                       const CommandLine& got, const Expected& want) {
  if (got.outcome != want.outcome) disagree("outcome differs from the model", programName, args);
  if (got.diagnostics != want.diagnostics) {
    disagree("diagnostics differ from the model", programName, args);
  }
  const Args positional = want.outcome == Outcome::run
                              ? Args(args.begin() + static_cast<std::ptrdiff_t>(want.firstPositional),
                                     args.end())
                              : Args{};
  if (got.positional != positional) {
    disagree("positional list differs from the model", programName, args);
  }
}

// Arguments placed behind the deciding one: each would change the result if
// the parser went on reading.
const Args tailReplacement = {"-h", "--help", "-x", "---", "--", "", "-", "-=", "name"};

void checkOne(const std::string& programName, const Args& args) {
  const CommandLine got = kelvra::parseCommandLine(programName, args);
  checkInvariants(programName, args, got);
  const Expected want = model(programName, args);
  checkAgainstModel(programName, args, got, want);

  // Only the arguments up to the deciding one matter. (With no options
  // defined that is always the first argument; without arguments nothing is
  // decided and there is no tail to change.)
  if (want.decidedAt >= args.size()) return;
  const auto kept = args.begin() + static_cast<std::ptrdiff_t>(want.decidedAt + 1);
  Args variants[2] = {Args(args.begin(), kept), Args(args.begin(), kept)};
  variants[1].insert(variants[1].end(), tailReplacement.begin(), tailReplacement.end());
  for (const Args& changed : variants) {
    const CommandLine again = kelvra::parseCommandLine(programName, changed);
    if (again.outcome != got.outcome || again.diagnostics != got.diagnostics) {
      disagree("result depends on arguments behind the deciding one", programName, args);
    }
    if (got.outcome == Outcome::run) {
      // The positional list must follow the changed tail exactly.
      const std::size_t skipped = args.size() - got.positional.size();
      if (again.positional !=
          Args(changed.begin() + static_cast<std::ptrdiff_t>(skipped), changed.end())) {
        disagree("positional list does not follow the arguments behind the first name",
                 programName, args);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Args pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nul = input.find('\0', start);
    pieces.emplace_back(input.substr(start, nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }

  // The first piece as the program's name, the rest as its arguments.
  checkOne(pieces.front(), Args(pieces.begin() + 1, pieces.end()));
  // Every piece as an argument behind a fixed name.
  checkOne("kelvra-checksum", pieces);
  return 0;
}
