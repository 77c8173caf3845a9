// The audit of a public log as a command (`kelvra-collector audit`), from
// its options to its exit status. The program that offers it parses its own
// command line into an AuditInvocation.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace kelvra::tlog {

/// What the command line asks of the audit.
struct AuditInvocation {
  /// --log: the log's root, https://HOST/log/ (http:// only for a loopback
  /// address), or a directory holding a copy of its files.
  std::string log;
  /// --verifier-key: the key (NAME+HASH+KEYDATA), or a file whose first line
  /// it is.
  std::string verifierKey;
  /// --deadline DD.MM.YYYY; empty when not given.
  std::string deadline;
  /// --state DIR; none: a directory of the key's under $XDG_STATE_HOME or ~.
  std::optional<std::string> stateDir;
  /// --csv FILE ("-": standard output, the summary then to `err`).
  std::optional<std::string> csv;
  /// --prove SHA256.
  std::optional<std::string> prove;
  /// --max-entries: the largest tree taken (defaultMaxEntries unless given).
  std::uint64_t maxEntries = 10000000;
  /// --max-time: the seconds the whole audit may take.
  std::uint64_t maxTimeSeconds = 3600;
};

/// Runs the audit `inv` describes. Exit status: 0 when every check passed
/// (the summary on `out`), 1 with one line on `err` at the first check that
/// failed, 3 when the log checked out but --prove's checksum is not in it.
/// With `errIsTerminal`, a progress line on `err` while the entries are read.
int runAuditCommand(const AuditInvocation& inv, std::ostream& out, std::ostream& err,
                    bool errIsTerminal);

}  // namespace kelvra::tlog
