// The collector's command line: a subcommand and its options. Pure: the
// arguments come in, what to run (or the help text, or the one-line usage
// error) goes out; nothing is printed here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvra::collector {

struct Invocation {
  enum class Command { serve, verify, exportRows, keygen, audit, help, usageError };
  Command command = Command::usageError;
  /// The help text (help: for standard output, exit 0) or the error line
  /// without its line break (usageError: for standard error, exit 2).
  std::string text;

  /// The database's location (--database), or empty when it is to be read
  /// from the file `databaseFile` names (--database-file), so that a
  /// connection string with a password never shows in the process list.
  std::string database;
  std::string databaseFile;
  // serve
  std::string host;
  std::uint16_t port = 0;
  /// --listen unix:PATH: the Unix socket's path (then no host and port).
  std::string socketPath;
  std::string deadline;
  std::optional<std::string> trustedProxy;
  /// New checksums stored from one contestant address at most during the
  /// stage (--max-new-per-address); 0: no limit.
  std::uint64_t maxNewPerAddress = 10000;
  /// --metrics-listen: the metrics and status page listener, off unless given.
  std::optional<std::string> metricsHost;
  std::uint16_t metricsPort = 0;
  /// --threads: event loops; 0: one per CPU the process may run on.
  std::size_t threads = 0;
  /// serve: the public log's secret key (--signing-key), none: no log;
  /// keygen: the file to create.
  std::optional<std::string> signingKey;
  // keygen: the log's name, which its checkpoints carry as their origin.
  std::string origin;
  // verify
  std::vector<std::string> files;
  // audit (with `deadline`, empty when not given)
  std::string log;
  std::string verifierKey;
  std::optional<std::string> stateDir;
  std::optional<std::string> csv;
  std::optional<std::string> prove;
  /// --max-entries: the largest tree the audit takes (tlog's
  /// defaultMaxEntries unless given).
  std::uint64_t maxEntries = 10000000;
  /// --max-time: the seconds the whole audit may take.
  std::uint64_t maxTimeSeconds = 3600;
};

/// Parses the arguments behind the program's name. `defaultDeadline` is the
/// build's stage deadline, used by serve without --deadline.
Invocation parseInvocation(const std::vector<std::string>& args, std::string_view defaultDeadline);

/// True when a deadline at `deadlineSeconds` since the Unix epoch is one the
/// system clock can reach: from 1970 to the end of its range (2262 with
/// nanoseconds in 64 bits). A date outside it is refused as a mistake.
bool isReachableDeadline(std::int64_t deadlineSeconds);

/// Reads "HOST:PORT" (an IPv4 literal, "[IPv6]" or "localhost", and a port
/// 0..65535) into `host` and `port`; false for anything else.
bool parseListen(std::string_view text, std::string& host, std::uint16_t& port);

}  // namespace kelvra::collector
