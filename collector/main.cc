// kelvra-collector: the subcommands serve, verify and export. Wires the
// command line, the store, the real clock and the standard streams.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "build_config.h"
#include "file_check.h"  // describeErrno
#include "observe/event_writer.h"
#include "offline.h"
#include "options.h"
#include "serve.h"
#include "store/store.h"
#include "text.h"
#include "tlog/audit_command.h"
#include "tlog/signing_key.h"
#include "unique_fd.h"

namespace {

// An error line as printed: cut to a bounded length (a path can be long,
// a file's content longer), then made printable, so that no name or text
// from outside can move the cursor or break the line.
std::string errorLine(std::string_view text) {
  constexpr std::size_t maxLength = 1024;
  if (text.size() <= maxLength) return kelvra::printableLine(text);
  return kelvra::printableLine(text.substr(0, maxLength)) + "…";
}

void printError(std::string_view text) {
  std::cerr << "kelvra-collector: " << errorLine(text) << std::endl;
}


/// The database's location from the first line of the file `path` (its
/// line break and trailing blanks dropped): how a connection string with a
/// password reaches the collector without showing in the process list.
/// Only a regular file is read (a FIFO would block the open, a device give
/// endless bytes), and a location is printable text.
bool readDatabaseFile(const std::string& path, std::string& location, std::string& error) {
  const std::string what = "--database-file " + path;
  // O_NONBLOCK: a FIFO put there after all is not waited on.
  kelvra::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat statFi {};
  if (file.get() < 0 || ::fstat(file.get(), &statFi) != 0) {
    error = "cannot read " + what + ": " + kelvra::describeErrno(errno);
    return false;
  }
  if (!S_ISREG(statFi.st_mode)) {
    error = "cannot read " + what + ": not a regular file";
    return false;
  }
  // A location is one short line; more than this is not one.
  char buffer[8192];
  ssize_t got;
  do {
    got = ::read(file.get(), buffer, sizeof buffer);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    error = "cannot read " + what + ": " + kelvra::describeErrno(errno);
    return false;
  }
  std::string_view text(buffer, static_cast<std::size_t>(got));
  text = text.substr(0, text.find('\n'));
  text = kelvra::trimBlanks(text, " \t\r");
  if (text.empty()) {
    error = what + " names no database on its first line";
    return false;
  }
  if (kelvra::printableLine(text) != text) {
    error = what + ": its first line is not a database location (control characters or "
                   "invalid UTF-8)";
    return false;
  }
  location = text;
  return true;
}

/// Makes sure descriptors 0, 1 and 2 are open: a closed one would be handed
/// to the next file opened, and what is printed would go into that file. A
/// closed output gets /dev/null opened for reading only, so that writing to
/// it still fails and is reported.
void fillClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = ::open("/dev/null", O_RDONLY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

int run(const kelvra::collector::Invocation& inv) {
  using kelvra::collector::Invocation;
  std::string error;
  bool serving = inv.command == Invocation::Command::serve;
  if (inv.command == Invocation::Command::audit) {
    kelvra::tlog::AuditInvocation audit{inv.log,      inv.verifierKey, inv.deadline,
                                        inv.stateDir, inv.csv,         inv.prove,
                                        inv.maxEntries, inv.maxTimeSeconds};
    return kelvra::tlog::runAuditCommand(audit, std::cout, std::cerr,
                                         ::isatty(STDERR_FILENO) == 1);
  }
  if (inv.command == Invocation::Command::keygen) {
    auto verifier = kelvra::tlog::createSigningKey(*inv.signingKey, inv.origin, error);
    if (!verifier) {
      printError(error);
      return 1;
    }
    std::cout << *verifier << std::endl;
    return std::cout ? 0 : 1;
  }
  // The key is read before anything else starts: a server that was asked
  // for a public log and cannot keep one does not start at all.
  std::optional<kelvra::tlog::SignerKey> signingKey;
  if (serving && inv.signingKey) {
    signingKey = kelvra::tlog::readSigningKey(*inv.signingKey, error);
    if (!signingKey) {
      printError(error);
      return 1;
    }
  }
  std::string location = inv.database;
  if (!inv.databaseFile.empty() && !readDatabaseFile(inv.databaseFile, location, error)) {
    printError(error);
    return 1;
  }
  // The server's event lines go to standard error, written by a thread of
  // its own (event_writer.h): neither the event loop nor the store's
  // threads, which report what they do in the background there, ever wait
  // for its reader. Declared before the store, which reports until it is
  // destroyed.
  std::optional<kelvra::collector::EventWriter> events;
  kelvra::collector::StoreEvents storeEvents;
  if (serving) {
    events.emplace(/*fd=*/2);
    storeEvents = [&events](const std::string& line) { events->write("kelvra-collector: " + line); };
  }
  auto store = kelvra::collector::openStore(location, /*create=*/serving, error, storeEvents);
  if (!store) {
    printError(error);
    return 1;
  }
  switch (inv.command) {
    case Invocation::Command::serve: {
      kelvra::collector::ServerConfig config;
      config.host = inv.host;
      config.port = inv.port;
      config.socketPath = inv.socketPath;
      config.rules.deadline = inv.deadline;
      config.trustedProxy = inv.trustedProxy;
      config.maxNewPerAddress = inv.maxNewPerAddress;
      // The end-to-end tests' way to make one request's handling throw.
      if (const char* path = std::getenv("KELVRA_COLLECTOR_TEST_THROW_AT")) {
        config.requestHook = [throwAt = std::string(path)](std::string_view target) {
          if (target == throwAt) throw std::runtime_error("test hook at " + throwAt);
        };
      }
      config.signingKey = std::move(signingKey);
      config.metricsHost = inv.metricsHost;
      config.metricsPort = inv.metricsPort;
      config.threads = inv.threads;
      return kelvra::collector::runServer(config, *store, *events);
    }
    case Invocation::Command::verify:
      return kelvra::collector::verifySolutions(*store, inv.files, std::cout, std::cerr);
    case Invocation::Command::exportRows:
      return kelvra::collector::exportRows(*store, std::cout, std::cerr);
    case Invocation::Command::keygen:
    case Invocation::Command::audit:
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
  fillClosedStandardDescriptors();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Invocation inv = kelvra::collector::parseInvocation(args, kelvra::contestDeadline);
  if (inv.command == Invocation::Command::help) {
    std::cout << inv.text << std::flush;
    return std::cout ? 0 : 1;
  }
  if (inv.command == Invocation::Command::usageError) {
    std::cerr << errorLine(inv.text) << std::endl;
    return 2;
  }
  try {
    return run(inv);
  } catch (const std::exception& e) {
    // Only allocation failure and the like get here; say so and stop.
    printError(e.what());
    return 1;
  }
}
