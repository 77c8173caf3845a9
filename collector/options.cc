/*
 * Turns the words of a command line into one Invocation: a command with its settings, a help text,
 * or a usage error. parseInvocation first sorts the arguments into a map of option values and a
 * list of positional ones, then checks them for the chosen command and returns at the first
 * problem; audit's checks are in parseAudit. Number, date and address checks happen here, so that
 * a mistyped value ends as a message that quotes it. Nothing is printed and no file is opened: the
 * caller acts on the command and text it gets back.
 */
#include "options.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <map>

#include "ip_address.h"
#include "deadline.h"
#include "text.h"  // lowerASCII

namespace kelvra::collector {

namespace {

constexpr std::string_view mainHelp =
    "Usage: kelvra-collector COMMAND [OPTIONS]\n"
    "The collection server of the contest's checksums and its tools.\n"
    "\n"
    "Commands:\n"
    "  serve   receive checksums over HTTP and store them with a receipt\n"
    "  verify  tell for each solution file whether its checksum arrived in time\n"
    "  export  print every stored checksum as CSV\n"
    "  keygen  create the public log's signing key\n"
    "  audit   check a public log against its verifier key\n"
    "\n"
    "'kelvra-collector COMMAND --help' describes a command.\n";

// The {deadline} placeholder has to stay in this text: parseInvocation looks it up and puts the
// build's default date there, and std::string::replace throws when the position it is given was
// not found. The limits named here (1 to 1024 threads, 0 for no limit) repeat checks made in
// parseInvocation, so change both together.
constexpr std::string_view serveHelp =
    "Usage: kelvra-collector serve (--database FILE|URI | --database-file PATH)\n"
    "                              --listen HOST:PORT|unix:PATH\n"
    "                              [--deadline DD.MM.YYYY] [--trusted-proxy ADDR]\n"
    "                              [--metrics-listen HOST:PORT] [--signing-key FILE]\n"
    "                              [--max-new-per-address N]\n"
    "                              [--threads N]\n"
    "Receives checksums (POST / with a JSON body {\"sha256\": \"...\"}) over HTTP/1.1,\n"
    "stores each with a receipt code and answers only once it is on disk.\n"
    "\n"
    "  --database FILE        SQLite database, created on first start\n"
    "  --database URI         PostgreSQL database (postgresql://... or postgres://...,\n"
    "                         any libpq URI); the schema is created on first start\n"
    "  --database-file PATH   read FILE or URI from the first line of PATH (keeps a\n"
    "                         password out of the process list; e.g. a systemd\n"
    "                         credential)\n"
    "  --listen HOST:PORT     IP address (or localhost) and port to listen on\n"
    "  --listen unix:PATH     or a Unix socket at PATH (made mode 0660, its group\n"
    "                         the directory's when that is set-group-ID): the\n"
    "                         reverse proxy's, whose X-Forwarded-For is believed\n"
    "  --deadline DD.MM.YYYY  the stage's deadline at 00:00:00 UTC (default: the\n"
    "                         build's, {deadline}); later arrivals are kept as late;\n"
    "                         a day from 1970 to the clock's end (2262)\n"
    "  --trusted-proxy ADDR   the reverse proxy's address (HOST:PORT listener): for\n"
    "                         requests from it the client is the last address of\n"
    "                         X-Forwarded-For\n"
    "  --metrics-listen HOST:PORT\n"
    "                         serve Prometheus metrics (/metrics) and a status page\n"
    "                         for the organisers (/) on a listener of their own;\n"
    "                         keep it on loopback or another private address\n"
    "  --signing-key FILE     keep every stored checksum in a public log, signed\n"
    "                         with the secret key in FILE (made by keygen; readable\n"
    "                         by its owner only), served below /log/\n"
    "  --max-new-per-address N\n"
    "                         store at most N new checksums from one contestant\n"
    "                         address (X-Forwarded-For behind the trusted proxy\n"
    "                         or the Unix socket)\n"
    "                         during the stage, counting the rows already stored;\n"
    "                         beyond it a new checksum gets 429, a repeat its\n"
    "                         receipt (default 10000; 0: no limit)\n"
    "  --threads N            event loops, one thread each (1 to 1024; default: the\n"
    "                         number of CPUs the process may run on)\n"
    "\n"
    "Logs one line per request on standard error. SIGTERM or SIGINT: stops\n"
    "accepting, answers the requests already read, exits 0.\n";

constexpr std::string_view verifyHelp =
    "Usage: kelvra-collector verify (--database FILE|URI | --database-file PATH)\n"
    "                               SOLUTION...\n"
    "Prints for each solution file its SHA-256 and whether that checksum arrived\n"
    "in time (przyjęto), late (spóźniona) or not at all (nie przyjęto), with the\n"
    "time of arrival and the receipt code. Reads the database only; FILE, URI\n"
    "and PATH as for serve.\n"
    "Exit status: 0 when every file's checksum arrived in time, 1 otherwise.\n";

constexpr std::string_view exportHelp =
    "Usage: kelvra-collector export (--database FILE|URI | --database-file PATH)\n"
    "Prints every stored checksum in order of arrival as CSV (RFC 4180) with the\n"
    "header sha256,received_at,receipt,late,remote_addr. Reads the database only;\n"
    "FILE, URI and PATH as for serve.\n";

constexpr std::string_view keygenHelp =
    "Usage: kelvra-collector keygen --signing-key FILE NAME\n"
    "Creates the public log's Ed25519 secret key in FILE (mode 0600; an existing\n"
    "file is never overwritten) and prints its verifier key, which readers of the\n"
    "log check its checkpoints with. NAME names the log in every checkpoint: the\n"
    "stage's own, e.g. sumy.kelvra.pl/etap-szkolny-2025 (printable ASCII, no\n"
    "spaces, no '+'). The key file is the signed-note encoding\n"
    "PRIVATE+KEY+<name>+<hash>+<key data>, read by other tools of that format.\n";

// The option names here must agree with the audit list in parseInvocation and with the loop over
// empty values in parseAudit. The defaults are prose only: when an option is left out, parseAudit
// does not touch its field, and whatever Invocation starts with stays.
constexpr std::string_view auditHelp =
    "Usage: kelvra-collector audit --log URL|DIR --verifier-key KEY [--state DIR]\n"
    "                              [--deadline DD.MM.YYYY] [--csv FILE] [--prove SHA256]\n"
    "                              [--max-entries N] [--max-time SECONDS]\n"
    "Checks a stage's public log without its database: fetches the signed\n"
    "checkpoint, every entry and hash tile, computes the tree again from the\n"
    "entries and checks that it is the signed one, that no checksum is there\n"
    "twice, that it extends the tree this audit saw last time, and that the\n"
    "deadline checkpoint is a prefix of it with no on-time entry after it.\n"
    "With --deadline, once the deadline and 9 s have passed by this computer's\n"
    "clock, a log that serves no deadline checkpoint fails.\n"
    "\n"
    "  --log URL|DIR          the log's root: https://HOST/log/ (http:// only for a\n"
    "                         loopback address), or a directory holding a copy of\n"
    "                         its files (checkpoint, deadline, tile/...)\n"
    "  --verifier-key KEY     the log's verifier key as keygen printed it\n"
    "                         (NAME+HASH+KEYDATA), or a file whose first line it is\n"
    "  --state DIR            where the checkpoint that passed is kept for the next\n"
    "                         audit (default: $XDG_STATE_HOME/kelvra-audit/ID, else\n"
    "                         ~/.local/state/kelvra-audit/ID, ID from the key)\n"
    "  --deadline DD.MM.YYYY  the stage's deadline at 00:00:00 UTC: every entry must\n"
    "                         be marked late exactly when the whole seconds of its\n"
    "                         arrival are past it\n"
    "  --csv FILE             write the on-time checksums (of the deadline\n"
    "                         checkpoint's tree, if there is one) as CSV (RFC 4180)\n"
    "                         with the header sha256,received_at,entry; - for\n"
    "                         standard output, which then moves the summary to\n"
    "                         standard error\n"
    "  --prove SHA256         print that checksum's entry and index, verify its\n"
    "                         inclusion proofs and say whether it is on time\n"
    "  --max-entries N        fail at once on a checkpoint of a larger tree\n"
    "                         (default 10000000; about 130 MiB of memory per\n"
    "                         million entries)\n"
    "  --max-time SECONDS     give up, with status 1, after that long (default 3600)\n"
    "\n"
    "On a terminal, standard error shows how far the audit has come.\n"
    "\n"
    "Exit status: 0 when every check passed (a short summary on standard output),\n"
    "1 with one line on standard error at the first check that failed or file\n"
    "that could not be read, 2 for a usage error, 3 when the log checked out but\n"
    "the checksum of --prove is not in it.\n";

// The largest --max-entries and --max-time taken: a billion entries would
// need more memory than any machine here has, and an audit left for a week
// is one nobody waits for.
constexpr std::uint64_t maxEntriesLimit = 1000000000;
// 604800 seconds. Both limits also appear in the error messages through std::to_string, so
// changing a constant changes its message too.
constexpr std::uint64_t maxTimeLimit = 7 * 24 * 3600;

// A decimal number of digits only, from `low` to `high`.
std::optional<std::uint64_t> parseBoundedNumber(const std::string& text, std::uint64_t low,
                                                std::uint64_t high) {
  std::uint64_t value = 0;
  // For an unsigned type from_chars takes no sign, no leading space and no 0x prefix, and it
  // reports overflow in ec instead of wrapping. It stops at the first character that is no digit,
  // which is why the end is compared as well: "3600" is read to its end and gives 3600, while
  // "3600s" stops at the s and is refused.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < low ||
      value > high) {
    return std::nullopt;
  }
  return value;
}

// The largest --max-new-per-address taken: far beyond any stage.
constexpr std::uint64_t maxNewPerAddressLimit = 1000000000;

// --listen's prefix of a Unix socket's path.
constexpr std::string_view socketPrefix = "unix:";

// Builds the one-line message and points to the help that fits. For command "audit" and message
// "--log URL|DIR is required" the text is: kelvra-collector audit: --log URL|DIR is required (see
// 'kelvra-collector audit --help'). With an empty command, used before a valid one is known, it
// points to the main help instead.
Invocation usageError(std::string_view command, const std::string& message) {
  Invocation inv;
  inv.command = Invocation::Command::usageError;
  std::string where = "kelvra-collector";
  if (!command.empty()) {
    where += ' ';
    where += command;
  }
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about
  // a literal + std::string at -O2 and above.
  inv.text = where;
  // The same words serve twice, as the prefix of the message and as the command to type for help,
  // so the two cannot drift apart.
  inv.text.append(": ").append(message).append(" (see '").append(where).append(" --help')");
  return inv;
}

Invocation help(std::string text) {
  Invocation inv;
  inv.command = Invocation::Command::help;
  inv.text = std::move(text);
  return inv;
}

// The clock's last whole second, as seconds since the Unix epoch: with
// system_clock counting nanoseconds in 64 bits that is in April 2262.
std::int64_t lastClockSecond() {
  using namespace std::chrono;
  // With a nanosecond clock the largest count is 9223372036854775807, which floors to 9223372036
  // seconds. Rounding down matters: the next whole second could not be held by the clock.
  return floor<seconds>(system_clock::time_point::max().time_since_epoch()).count();
}

// DD.MM.YYYY of the last midnight the clock reaches.
std::string lastReachableDay() {
  using namespace std::chrono;
  // Flooring to days drops the time of day, so the result is a midnight not after the last second.
  // For 9223372036 seconds that is day 106751 since the epoch, 11.04.2262.
  year_month_day day{floor<days>(sys_seconds{seconds{lastClockSecond()}})};
  // Ten characters and the terminating zero fit for a year of four digits, such as 2262.
  char text[16];
  std::snprintf(text, sizeof text, "%02u.%02u.%04d", static_cast<unsigned>(day.day()),
                static_cast<unsigned>(day.month()), static_cast<int>(day.year()));
  return text;
}

// The audit's options: no database, a log and its key.
Invocation parseAudit(const std::map<std::string, std::string, std::less<>>& values,
                      const std::vector<std::string>& positional) {
  const std::string command = "audit";
  if (!positional.empty()) {
    // Often a value split by an unquoted space ends up here, so the first stray word is quoted
    // back.
    return usageError(command, "unexpected argument '" + positional.front() + "'");
  }
  Invocation inv;
  // Gives a copy of the option's value, or nothing when it was not given. Because it is a copy,
  // changing a field of inv later leaves the map as the user typed it.
  auto value = [&values](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
  // An option given as "--state=" is in the map with an empty value. Refusing that first lets the
  // code below treat a present value as non-empty, and makes "--log=" say that it needs a value
  // rather than that it is missing. The loop names every option audit takes, so a new one belongs
  // here too.
  for (std::string_view name : {"--log", "--verifier-key", "--state", "--csv", "--prove",
                                "--deadline", "--max-entries", "--max-time"}) {
    if (auto v = value(name); v && v->empty()) {
      return usageError(command, std::string(name) + " needs a value");
    }
  }
  auto log = value("--log");
  if (!log) return usageError(command, "--log URL|DIR is required");
  auto key = value("--verifier-key");
  if (!key) return usageError(command, "--verifier-key KEY is required");
  // A URL and a directory, or a key and a file holding one, are not told apart here; both texts
  // are passed on as given.
  inv.log = *log;
  inv.verifierKey = *key;
  inv.stateDir = value("--state");
  inv.csv = value("--csv");
  inv.prove = value("--prove");
  if (inv.prove) {
    // The loop also lowercases the digits in place, so the checksum is kept in one spelling
    // however it was typed. A wrong length makes hex false from the start, and no later character
    // can make it true again.
    bool hex = inv.prove->size() == 64;
    for (char& c : *inv.prove) {
      c = lowerASCII(c);
      hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    }
    if (!hex) {
      // Asks the map again because inv.prove is already in lowercase, and the message should show
      // what was typed.
      return usageError(command, "--prove wants a SHA-256 checksum, 64 hex digits, not '" +
                                     *value("--prove") + "'");
    }
  }
  if (auto deadline = value("--deadline")) {
    auto seconds = kelvra::parseDeadline(*deadline);
    if (!seconds) {
      return usageError(command, "--deadline wants a date DD.MM.YYYY, not '" + *deadline + "'");
    }
    // A date can be well formed and still lie outside the clock's range, so this is a second check
    // with a message of its own that names the accepted days.
    if (!isReachableDeadline(*seconds)) {
      return usageError(command, "--deadline " + *deadline +
                                     " is a day the clock never shows; give one from "
                                     "01.01.1970 to " + lastReachableDay());
    }
    // Kept as text, not as seconds: whoever uses it parses it again, and after the two checks
    // above that parse is known to succeed.
    inv.deadline = *deadline;
  }
  if (auto text = value("--max-entries")) {
    // The lower bound of 1 means that 0 is refused here and does not stand for "no limit", unlike
    // in --max-new-per-address.
    auto number = parseBoundedNumber(*text, 1, maxEntriesLimit);
    if (!number) {
      return usageError(command, "--max-entries wants a number from 1 to " +
                                     std::to_string(maxEntriesLimit) + ", not '" + *text + "'");
    }
    inv.maxEntries = *number;
  }
  if (auto text = value("--max-time")) {
    auto number = parseBoundedNumber(*text, 1, maxTimeLimit);
    if (!number) {
      return usageError(command, "--max-time wants seconds from 1 to " +
                                     std::to_string(maxTimeLimit) + ", not '" + *text + "'");
    }
    inv.maxTimeSeconds = *number;
  }
  // Set last, once every check has passed. The error returns above build an Invocation of their
  // own, so a half-filled one never leaves this function.
  inv.command = Invocation::Command::audit;
  return inv;
}

}  // namespace

// Both ends are included. Deadlines are midnights, so with a nanosecond clock the last one
// accepted is 9223286400 (11.04.2262); the next midnight, 9223372800, is past the last second
// 9223372036. That is the same day lastReachableDay names in the error messages.
bool isReachableDeadline(std::int64_t deadlineSeconds) {
  // Before 1970 the arrival times, which are stored as milliseconds since
  // the epoch, and the clock's own count would be negative; after the
  // clock's range every arrival would be in time for good.
  return deadlineSeconds >= 0 && deadlineSeconds <= lastClockSecond();
}

// Splits HOST:PORT and accepts an IPv4 address, localhost or an IPv6 address in brackets. The two
// outputs are written only on success, so a caller may pass fields of its result directly and find
// them unchanged after a false.
bool parseListen(std::string_view text, std::string& host, std::uint16_t& port) {
  // The last colon separates the port, because an IPv6 address has colons of its own: "[::1]:8080"
  // splits into "[::1]" and "8080".
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view hostPart = text.substr(0, colon);
  std::string_view portPart = text.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(portPart.data(), portPart.data() + portPart.size(), value);
  // The value is read as unsigned, wider than a port, so that 65536 is seen as too large instead
  // of wrapping to 0. Port 0 itself passes.
  if (portPart.empty() || ec != std::errc() || end != portPart.data() + portPart.size() ||
      value > 65535) {
    return false;
  }
  std::string name;
  if (hostPart.size() >= 2 && hostPart.front() == '[' && hostPart.back() == ']') {
    name = hostPart.substr(1, hostPart.size() - 2);
    auto address = parseIPAddress(name);
    if (!address || !address->v6) return false;
  } else {
    name = hostPart;
    // Replaced by the address itself, so no name lookup takes place and the listener is on IPv4
    // loopback only.
    if (name == "localhost") name = "127.0.0.1";
    auto address = parseIPAddress(name);
    if (!address || address->v6) return false;
  }
  // The host is handed out without its brackets, and localhost as 127.0.0.1.
  host = name;
  port = static_cast<std::uint16_t>(value);
  return true;
}

// Arguments are read from left to right and the first problem wins: "serve --bogus --help" is an
// error about --bogus, while "serve --help --bogus" gives the help. Missing options and surplus
// arguments are judged only after the whole line has been read.
Invocation parseInvocation(const std::vector<std::string>& args, std::string_view defaultDeadline) {
  if (args.empty()) return usageError("", "no command given");
  const std::string& command = args[0];
  if (command == "-h" || command == "--help" || command == "help") return help(std::string(mainHelp));
  // A command added here also needs its option list below, its help text in the choice further
  // down and a branch that fills the Invocation; without a branch it would fall through to the
  // checks of serve.
  if (command != "serve" && command != "verify" && command != "export" && command != "keygen" &&
      command != "audit") {
    return usageError("", "unknown command '" + command + "'");
  }

  // The options each command takes, all with a value.
  std::vector<std::string_view> known = {"--database", "--database-file"};
  // verify and export keep the two database options above. The other commands replace the list as
  // a whole, so keygen and audit refuse --database as unknown.
  if (command == "serve") {
    known = {"--database", "--database-file", "--listen", "--deadline", "--trusted-proxy",
             "--metrics-listen", "--signing-key", "--max-new-per-address", "--threads"};
  } else if (command == "keygen") {
    known = {"--signing-key"};
  } else if (command == "audit") {
    known = {"--log", "--verifier-key", "--state", "--deadline", "--csv", "--prove",
             "--max-entries", "--max-time"};
  }

  // std::less<> lets the map be searched with a string_view, without building a string for each
  // lookup.
  std::map<std::string, std::string, std::less<>> values;
  std::vector<std::string> positional;
  bool optionsEnded = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" and an empty argument count as positional. After "--" everything does, which is
    // how verify can be given a file whose name starts with a dash.
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      positional.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      // Help is returned at once, before required options are looked for, so "serve --help" works
      // without --listen or a database.
      if (command == "serve") {
        std::string text(serveHelp);
        // 10 is the length of the placeholder "{deadline}", braces included.
        text.replace(text.find("{deadline}"), 10, defaultDeadline);
        return help(text);
      }
      // export is the remaining case: the command was checked against the five names above, and
      // serve has just returned.
      return help(std::string(command == "verify"   ? verifyHelp
                              : command == "keygen" ? keygenHelp
                              : command == "audit"  ? auditHelp
                                                    : exportHelp));
    }
    std::string_view name = arg.substr(0, arg.find('='));
    bool isKnown = false;
    for (auto k : known) isKnown = isKnown || k == name;
    if (!isKnown) return usageError(command, "unknown option '" + std::string(name) + "'");
    std::string value;
    // The name is shorter than the argument only when there was an '='. "--threads=" therefore
    // gives an empty value, not the next argument, and the check of each option has to deal with
    // it.
    if (name.size() < arg.size()) {
      value = arg.substr(name.size() + 1);
    } else if (i + 1 < args.size()) {
      // The next argument is taken whatever it looks like, and the index moves past it: in "serve
      // --listen --help" the value of --listen is "--help".
      value = args[++i];
    } else {
      return usageError(command, "option " + std::string(name) + " needs a value");
    }
    // A repeated option is refused rather than letting one of the two win silently, whichever way
    // each was written.
    if (values.count(name)) {
      return usageError(command, "option " + std::string(name) + " given twice");
    }
    values.emplace(std::string(name), std::move(value));
  }

  Invocation inv;
  // Handled before the commands part because serve and keygen both take it. For the others it was
  // already refused as unknown, so the lookup finds nothing.
  if (auto key = values.find("--signing-key"); key != values.end()) {
    if (key->second.empty()) return usageError(command, "--signing-key needs a path");
    inv.signingKey = key->second;
  }
  if (command == "keygen") {
    if (!inv.signingKey) return usageError(command, "--signing-key FILE is required");
    if (positional.size() != 1) return usageError(command, "give the log's name, once");
    inv.origin = positional.front();
    inv.command = Invocation::Command::keygen;
    return inv;
  }
  // audit leaves before the database checks, since it takes no database and would otherwise fail
  // for want of one.
  if (command == "audit") return parseAudit(values, positional);
  auto database = values.find("--database");
  auto databaseFile = values.find("--database-file");
  if (database != values.end() && databaseFile != values.end()) {
    return usageError(command, "give --database or --database-file, not both");
  }
  // From here on exactly one of inv.databaseFile and inv.database is filled. Only the path is
  // stored; reading its first line is left to the caller.
  if (databaseFile != values.end()) {
    if (databaseFile->second.empty()) return usageError(command, "--database-file needs a path");
    inv.databaseFile = databaseFile->second;
  } else if (database == values.end() || database->second.empty()) {
    return usageError(command, "--database FILE is required");
  } else {
    inv.database = database->second;
  }

  // Of the commands that get this far, only verify takes positional arguments, so it has to return
  // before they are refused below.
  if (command == "verify") {
    if (positional.empty()) return usageError(command, "no solution file given");
    inv.command = Invocation::Command::verify;
    inv.files = std::move(positional);
    return inv;
  }
  if (!positional.empty()) {
    return usageError(command, "unexpected argument '" + positional.front() + "'");
  }
  if (command == "export") {
    inv.command = Invocation::Command::exportRows;
    return inv;
  }

  // Only serve is left from here on; the other commands have returned.
  auto listen = values.find("--listen");
  if (listen == values.end()) return usageError(command, "--listen HOST:PORT is required");
  // Tested before HOST:PORT, since a socket path contains a colon after "unix" and would be
  // refused there as a bad address. With a socket, inv.host and inv.port are not touched.
  if (std::string_view(listen->second).starts_with(socketPrefix)) {
    inv.socketPath = listen->second.substr(socketPrefix.size());
    // A socket's address holds 107 bytes of path and its end.
    if (!inv.socketPath.starts_with('/') || inv.socketPath.size() > 107 ||
        inv.socketPath.find('\0') != std::string::npos) {
      return usageError(command, "--listen unix:PATH wants an absolute path of at most 107 "
                                 "bytes, not '" + inv.socketPath + "'");
    }
  } else if (!parseListen(listen->second, inv.host, inv.port)) {
    return usageError(command, "--listen wants HOST:PORT with an IP address or localhost, e.g. "
                               "127.0.0.1:8080, or unix:PATH, not '" + listen->second + "'");
  }
  auto deadline = values.find("--deadline");
  // The build's default goes through the same two checks as a date from the command line, so an
  // unusable default stops serve with a usage error too.
  inv.deadline = deadline == values.end() ? std::string(defaultDeadline) : deadline->second;
  if (!kelvra::parseDeadline(inv.deadline)) {
    return usageError(command, "--deadline wants a date DD.MM.YYYY, not '" + inv.deadline + "'");
  }
  // The dereference relies on the check just above, which has returned already if the text does
  // not parse.
  if (!isReachableDeadline(*kelvra::parseDeadline(inv.deadline))) {
    return usageError(command, "--deadline " + inv.deadline +
                                   " is a day the clock never shows; give one from 01.01.1970 "
                                   "to " + lastReachableDay());
  }
  if (auto proxy = values.find("--trusted-proxy"); proxy != values.end()) {
    // An address alone, without a port. It is kept as typed, so a comparison with a peer's address
    // has to parse it and not compare the texts.
    if (!parseIPAddress(proxy->second)) {
      return usageError(command, "--trusted-proxy wants an IP address, not '" + proxy->second + "'");
    }
    inv.trustedProxy = proxy->second;
  }
  if (auto metrics = values.find("--metrics-listen"); metrics != values.end()) {
    // The host goes through a local and reaches inv.metricsHost only when the whole value was
    // accepted. The port can go straight into inv because parseListen writes it on success only.
    std::string host;
    if (!parseListen(metrics->second, host, inv.metricsPort)) {
      return usageError(command, "--metrics-listen wants HOST:PORT with an IP address or "
                                 "localhost, e.g. 127.0.0.1:9731, not '" + metrics->second + "'");
    }
    inv.metricsHost = host;
  }
  if (auto limit = values.find("--max-new-per-address"); limit != values.end()) {
    const std::string& text = limit->second;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits only, and no more than any stage could hold: a mistyped
    // number is refused rather than read as a limit nobody meant.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
        value > maxNewPerAddressLimit) {
      return usageError(command, "--max-new-per-address wants a number from 0 (no limit) to " +
                                     std::to_string(maxNewPerAddressLimit) + ", not '" + text +
                                     "'");
    }
    // Without the option the field keeps Invocation's own default. An explicit 0 gets here as well
    // and means no limit.
    inv.maxNewPerAddress = value;
  }
  if (auto threads = values.find("--threads"); threads != values.end()) {
    const std::string& text = threads->second;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // An empty value needs no test of its own, since from_chars reports an error when there is no
    // digit. "-1" fails the same way instead of becoming a huge unsigned number.
    if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 1024) {
      return usageError(command, "--threads wants a number from 1 to 1024, not '" + text + "'");
    }
    inv.threads = value;
  }
  inv.command = Invocation::Command::serve;
  return inv;
}

}  // namespace kelvra::collector
