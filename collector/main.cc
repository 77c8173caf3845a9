// kelvra-collector: the subcommands serve, verify and export. Wires the
// command line, the store, the real clock and the standard streams.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "build_config.h"
#include "http_server.h"
#include "offline.h"
#include "options.h"
#include "store.h"
#include "text.h"

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

/// The database's location from the first line of the file `path` (its
/// line break and trailing blanks dropped): how a connection string with a
/// password reaches the collector without showing in the process list.
bool readDatabaseFile(const std::string& path, std::string& location, std::string& error) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    error = "cannot read --database-file " + path + ": " + std::strerror(errno);
    return false;
  }
  // A location is one short line; more than this is not one.
  char buffer[8192];
  std::size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
  if (std::ferror(file.get())) {
    error = "cannot read --database-file " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string_view text(buffer, got);
  text = text.substr(0, text.find('\n'));
  text = kelvra::trimBlanks(text, " \t\r");
  if (text.empty()) {
    error = "--database-file " + path + " names no database on its first line";
    return false;
  }
  location = text;
  return true;
}

/// Writes `line` and a line break to standard error in one call, so that
/// lines from several threads never interleave.
void writeLogLine(const std::string& line) {
  std::string whole = line + "\n";
  // Nowhere to report a failed log write: the server goes on regardless.
  [[maybe_unused]] ssize_t written = ::write(2, whole.data(), whole.size());
}

int run(const kelvra::collector::Invocation& inv) {
  using kelvra::collector::Invocation;
  std::string error;
  bool serving = inv.command == Invocation::Command::serve;
  std::string location = inv.database;
  if (!inv.databaseFile.empty() && !readDatabaseFile(inv.databaseFile, location, error)) {
    std::cerr << "kelvra-collector: " << error << std::endl;
    return 1;
  }
  // The server's store reports what it does in the background on the log.
  kelvra::collector::StoreLog storeLog;
  if (serving) storeLog = [](const std::string& line) { writeLogLine("kelvra-collector: " + line); };
  auto store = kelvra::collector::openStore(location, /*create=*/serving, error, storeLog);
  if (!store) {
    std::cerr << "kelvra-collector: " << error << std::endl;
    return 1;
  }
  switch (inv.command) {
    case Invocation::Command::serve: {
      kelvra::collector::ServerConfig config;
      config.host = inv.host;
      config.port = inv.port;
      config.rules.deadline = inv.deadline;
      config.trustedProxy = inv.trustedProxy;
      // The end-to-end tests' way to make one request's handling throw.
      if (const char* path = std::getenv("KELVRA_COLLECTOR_TEST_THROW_AT")) {
        config.requestHook = [throwAt = std::string(path)](std::string_view target) {
          if (target == throwAt) throw std::runtime_error("test hook at " + throwAt);
        };
      }
      config.metricsHost = inv.metricsHost;
      config.metricsPort = inv.metricsPort;
      return kelvra::collector::runServer(config, *store, /*logFd=*/2);
    }
    case Invocation::Command::verify:
      return kelvra::collector::verifySolutions(*store, inv.files, std::cout, std::cerr);
    case Invocation::Command::exportRows:
      return kelvra::collector::exportRows(*store, std::cout, std::cerr);
    case Invocation::Command::help:
    case Invocation::Command::usageError:
      break;
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using kelvra::collector::Invocation;
  // A reader that went away (a closed pipe, a stopped log reader) must not
  // kill the server: writes then fail and say so.
  std::signal(SIGPIPE, SIG_IGN);
  // A file-size limit makes writes fail like a full disk, which the store
  // survives, instead of killing the process.
  std::signal(SIGXFSZ, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Invocation inv = kelvra::collector::parseInvocation(args, kelvra::contestDeadline);
  if (inv.command == Invocation::Command::help) {
    std::cout << inv.text << std::flush;
    return 0;
  }
  if (inv.command == Invocation::Command::usageError) {
    std::cerr << inv.text << std::endl;
    return 2;
  }
  try {
    return run(inv);
  } catch (const std::exception& e) {
    // Only allocation failure and the like get here; say so and stop.
    std::cerr << "kelvra-collector: " << e.what() << std::endl;
    return 1;
  }
}
