// kelvra-checksum: prints the SHA-256 checksum of one solution file and
// offers to send it to the contest's collection server.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "command_line.h"
#include "date_gate.h"
#include "file_checksum.h"
#include "prompt.h"

namespace {

constexpr std::string_view closingPrompt = "Aby zakończyć pracę programu naciśnij enter";

int run(int argc, char** argv) {
  // A question must stand on the screen before the program waits for the
  // answer, so every write goes out at once.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::cout << std::unitbuf;

  if (!kelvra::passDateGate(std::chrono::system_clock::now(), STDIN_FILENO, std::cout)) {
    return 0;
  }

  std::string programName = argc > 0 ? argv[0] : "";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  kelvra::CommandLine cmd = kelvra::parseCommandLine(programName, args);
  if (cmd.outcome != kelvra::CommandLine::Outcome::run) {
    std::cerr << cmd.diagnostics << std::flush;
    return kelvra::exitStatusOf(cmd.outcome);
  }

  if (cmd.positional.empty()) {
    std::cout << "Nie podano żadnego pliku\n";
  } else if (cmd.positional.size() == 1) {
    kelvra::handleFile(cmd.positional.front(), STDIN_FILENO, std::cout);
  } else {
    std::cout << "Podano więcej niż jeden plik\n";
  }

  kelvra::askQuestion(closingPrompt, STDIN_FILENO, std::cout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    // Only memory exhaustion can get here; say so rather than abort.
    std::cout << "Błąd wewnętrzny programu: " << e.what() << '\n';
    return 0;
  }
}
