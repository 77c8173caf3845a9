/*
 * Checks how parseInvocation turns an argument list and a default deadline into an Invocation. The
 * command field tells how to read the rest: for a real command the option fields are filled in,
 * for help and usageError the text field holds what to print. That is why the tests assert the
 * command first and show the text when it differs. Valid lines are checked field by field, bad
 * ones by a part of their message, with values placed on and just past the limits.
 */
#include "options.h"

#include <gtest/gtest.h>

namespace kelvra::collector {
namespace {

using Command = Invocation::Command;

TEST(OptionsTest, Audit) {
  // Mixes the two spellings of an option, "--name value" and "--name=value", which must mean the
  // same. The default deadline passed in differs from the one given, so a mix-up of the two would
  // show.
  auto audit = parseInvocation({"audit", "--log", "https://sumy.kelvra.pl/log/", "--verifier-key",
                                "key.pub", "--deadline", "21.11.2025", "--csv", "-", "--prove",
                                std::string(64, 'A'), "--state=/tmp/s", "--max-entries",
                                "1000000000", "--max-time=60"},
                               "01.01.2000");
  ASSERT_EQ(audit.command, Command::audit) << audit.text;
  EXPECT_EQ(audit.log, "https://sumy.kelvra.pl/log/");
  EXPECT_EQ(audit.verifierKey, "key.pub");
  EXPECT_EQ(audit.deadline, "21.11.2025");
  // A lone "-" is taken as the value of --csv, not as an option.
  EXPECT_EQ(audit.csv, "-");
  // The digest was given in capitals and comes back in lower case, the form in which digests are
  // written elsewhere, so later comparisons can be plain string comparisons.
  EXPECT_EQ(audit.prove, std::string(64, 'a'));
  EXPECT_EQ(audit.stateDir, "/tmp/s");
  // The highest value allowed; the bad lines below try one more.
  EXPECT_EQ(audit.maxEntries, 1000000000u);
  EXPECT_EQ(audit.maxTimeSeconds, 60u);
  // No deadline unless given: the build's is not the log's.
  auto plain = parseInvocation({"audit", "--log", "d", "--verifier-key", "k"}, "01.01.2000");
  ASSERT_EQ(plain.command, Command::audit) << plain.text;
  EXPECT_EQ(plain.deadline, "");
  // These three are unset rather than empty when not given, so code that uses them can tell the
  // two apart.
  EXPECT_FALSE(plain.stateDir || plain.csv || plain.prove);
  EXPECT_EQ(plain.maxEntries, 10000000u);
  EXPECT_EQ(plain.maxTimeSeconds, 3600u);

  // Each pair holds a command line and a part of its message. 31.02.2025 has the right shape but
  // is no day of the calendar; "1e6" and "-5" show that numbers are plain digits; 604800 seconds
  // are seven days. The last line shows that options belong to commands: --database is known to
  // serve but not to audit.
  const std::vector<std::pair<std::vector<std::string>, std::string>> bad = {
      {{"audit", "--verifier-key", "k"}, "--log URL|DIR is required"},
      {{"audit", "--log", "d"}, "--verifier-key KEY is required"},
      {{"audit", "--log", "", "--verifier-key", "k"}, "--log needs a value"},
      {{"audit", "--log", "d", "--verifier-key", "k", "--prove", "abc"}, "64 hex digits"},
      {{"audit", "--log", "d", "--verifier-key", "k", "--prove", std::string(64, 'g')},
       "64 hex digits"},
      {{"audit", "--log", "d", "--verifier-key", "k", "--deadline", "31.02.2025"},
       "--deadline wants a date"},
      {{"audit", "--log", "d", "--verifier-key", "k", "extra"}, "unexpected argument"},
      {{"audit", "--log", "d", "--verifier-key", "k", "--max-entries", "0"},
       "--max-entries wants a number from 1 to 1000000000, not '0'"},
      {{"audit", "--log", "d", "--verifier-key", "k", "--max-entries", "1000000001"},
       "--max-entries wants a number"},
      {{"audit", "--log", "d", "--verifier-key", "k", "--max-entries", "1e6"},
       "--max-entries wants a number"},
      {{"audit", "--log", "d", "--verifier-key", "k", "--max-time", "-5"},
       "--max-time wants seconds from 1 to 604800"},
      {{"audit", "--log", "d", "--verifier-key", "k", "--max-time", ""}, "--max-time needs a value"},
      {{"audit", "--log", "d", "--verifier-key", "k", "--database", "c.db"}, "unknown option"},
  };
  for (const auto& [args, message] : bad) {
    auto inv = parseInvocation(args, "01.01.2000");
    EXPECT_EQ(inv.command, Command::usageError) << message;
    EXPECT_NE(inv.text.find(message), std::string::npos) << inv.text;
  }
  // Help wins over the missing --log and --verifier-key, which would otherwise be usage errors.
  EXPECT_EQ(parseInvocation({"audit", "--help"}, "").command, Command::help);
}

TEST(OptionsTest, ValidCommandLines) {
  // The shortest valid serve line, used to check what the options left out default to. It is
  // looked at again further down for socketPath.
  auto serve = parseInvocation({"serve", "--database", "c.db", "--listen", "127.0.0.1:8080"},
                               "21.11.2025");
  ASSERT_EQ(serve.command, Command::serve) << serve.text;
  EXPECT_EQ(serve.database, "c.db");
  EXPECT_EQ(serve.host, "127.0.0.1");
  EXPECT_EQ(serve.port, 8080);
  // Unlike audit, serve takes the default deadline passed as the second argument when --deadline
  // is absent.
  EXPECT_EQ(serve.deadline, "21.11.2025");
  EXPECT_FALSE(serve.trustedProxy);
  EXPECT_FALSE(serve.metricsHost);  // off unless given
  EXPECT_EQ(serve.maxNewPerAddress, 10000u);
  // Both ends of the range and a value between. Here 0 is a valid value and means no limit, so it
  // must not be mixed up with "not given", which yields 10000.
  for (auto [given, limit] : {std::pair{"0", 0ull}, {"3", 3ull}, {"1000000000", 1000000000ull}}) {
    auto limited = parseInvocation({"serve", "--database", "c.db", "--listen", "127.0.0.1:8080",
                                    "--max-new-per-address", given},
                                   "21.11.2025");
    ASSERT_EQ(limited.command, Command::serve) << limited.text;
    EXPECT_EQ(limited.maxNewPerAddress, limit);
  }

  auto full = parseInvocation({"serve", "--listen=[::1]:0", "--database=/var/lib/c.db",
                               "--deadline", "01.02.2026", "--trusted-proxy=::1"},
                              "21.11.2025");
  ASSERT_EQ(full.command, Command::serve) << full.text;
  // The brackets only part an IPv6 address from its port, so they are not kept in the host. Port 0
  // is accepted too; binding to it lets the system choose a free port.
  EXPECT_EQ(full.host, "::1");
  EXPECT_EQ(full.port, 0);
  EXPECT_EQ(full.deadline, "01.02.2026");
  EXPECT_EQ(full.trustedProxy, "::1");

  auto metrics = parseInvocation({"serve", "--database", "c.db", "--listen", "127.0.0.1:8080",
                                  "--metrics-listen", "localhost:9731"},
                                 "21.11.2025");
  ASSERT_EQ(metrics.command, Command::serve) << metrics.text;
  // The name localhost is turned into a numeric address by the parser. Other names are refused, as
  // the bad lines for example.org and metrics.example show.
  EXPECT_EQ(metrics.metricsHost, "127.0.0.1");
  EXPECT_EQ(metrics.metricsPort, 9731);
  auto metrics6 = parseInvocation({"serve", "--database", "c.db", "--listen", "127.0.0.1:8080",
                                   "--metrics-listen=[::1]:0"},
                                  "21.11.2025");
  ASSERT_EQ(metrics6.command, Command::serve) << metrics6.text;
  EXPECT_EQ(metrics6.metricsHost, "::1");
  EXPECT_EQ(metrics6.metricsPort, 0);
  // 0 here means that --threads was not given. The two cannot be confused, because an explicit
  // "--threads 0" is a usage error.
  EXPECT_EQ(metrics6.threads, 0u);
  auto threads = parseInvocation({"serve", "--database", "c.db", "--listen", "127.0.0.1:8080",
                                  "--threads", "3"},
                                 "21.11.2025");
  ASSERT_EQ(threads.command, Command::serve) << threads.text;
  EXPECT_EQ(threads.threads, 3u);
  auto socket = parseInvocation({"serve", "--database", "c.db", "--listen",
                                 "unix:/run/kelvra-collector/collector.sock"},
                                "21.11.2025");
  ASSERT_EQ(socket.command, Command::serve) << socket.text;
  // The "unix:" prefix is cut off and the absolute path kept. For a TCP address this field stays
  // empty, which tells the two kinds of listener apart.
  EXPECT_EQ(socket.socketPath, "/run/kelvra-collector/collector.sock");
  EXPECT_EQ(serve.socketPath, "");

  // After "--" nothing is read as an option, so a file whose name starts with a dash can still be
  // verified. The "--" itself does not end up among the files.
  auto verify = parseInvocation({"verify", "--database", "c.db", "a.cpp", "--", "-b.cpp"}, "");
  ASSERT_EQ(verify.command, Command::verify) << verify.text;
  EXPECT_EQ(verify.files, (std::vector<std::string>{"a.cpp", "-b.cpp"}));

  // An empty default deadline is accepted here and for verify, which do not need one.
  auto exported = parseInvocation({"export", "--database", "c.db"}, "");
  ASSERT_EQ(exported.command, Command::exportRows) << exported.text;

  // The location read from a file, for every command.
  for (auto args : std::vector<std::vector<std::string>>{
           {"serve", "--database-file", "/run/credentials/x/database", "--listen", "127.0.0.1:1"},
           {"verify", "--database-file=/run/credentials/x/database", "a.cpp"},
           {"export", "--database-file", "/run/credentials/x/database"}}) {
    auto fromFile = parseInvocation(args, "21.11.2025");
    EXPECT_NE(fromFile.command, Command::usageError) << fromFile.text;
    // The parser hands back the path of the file and leaves `database` empty; it does not put the
    // file's content there. It also counts as the required location, so the missing --database is
    // no error.
    EXPECT_EQ(fromFile.databaseFile, "/run/credentials/x/database") << args[0];
    EXPECT_EQ(fromFile.database, "") << args[0];
  }

  // Help is found with no command, after a command, in its short form and behind other options.
  // Lines that lack required options must give help too, not a usage error.
  for (auto args : std::vector<std::vector<std::string>>{
           {"--help"}, {"serve", "--help"}, {"verify", "-h"}, {"export", "--database", "x", "--help"}}) {
    auto help = parseInvocation(args, "21.11.2025");
    EXPECT_EQ(help.command, Command::help) << args[0];
    EXPECT_NE(help.text.find("Usage: kelvra-collector"), std::string::npos);
  }
  // The help names the deadline passed in, so it tells the user which default this program was
  // given.
  EXPECT_NE(parseInvocation({"serve", "--help"}, "21.11.2025").text.find("21.11.2025"),
            std::string::npos);
}

TEST(OptionsTest, BadCommandLinesGiveOneLine) {
  // Some rows sit just past a limit: port 65536 is one above the highest, and "/" with 107 letters
  // makes a path of 108 bytes, one too many. "::1:80" is refused because without brackets the port
  // cannot be told from the address. A deadline can fail in two ways, each with its own message:
  // 31.11.2025 is no date at all, while 12.04.2262 is a date outside the range of the clock.
  static const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{}, "no command given"},
      {{"start"}, "unknown command 'start'"},
      {{"serve", "--listen", "127.0.0.1:1"}, "--database FILE is required"},
      {{"serve", "--database", "c.db"}, "--listen HOST:PORT is required"},
      {{"serve", "--database"}, "option --database needs a value"},
      {{"serve", "--database", "c.db", "--database", "d.db", "--listen", "127.0.0.1:1"}, "given twice"},
      {{"serve", "--database", "c.db", "--listen", "127.0.0.1:1", "--port", "1"},
       "unknown option '--port'"},
      {{"serve", "--database", "c.db", "--listen", "127.0.0.1"}, "--listen wants HOST:PORT"},
      {{"serve", "--database", "c.db", "--listen", "127.0.0.1:65536"}, "--listen wants HOST:PORT"},
      {{"serve", "--database", "c.db", "--listen", "example.org:80"}, "--listen wants HOST:PORT"},
      {{"serve", "--database", "c.db", "--listen", "::1:80"}, "--listen wants HOST:PORT"},
      {{"serve", "--database", "c.db", "--listen", "127.0.0.1:8o"}, "--listen wants HOST:PORT"},
      {{"serve", "--database", "c.db", "--listen", "unix:collector.sock"},
       "--listen unix:PATH wants an absolute path"},
      {{"serve", "--database", "c.db", "--listen", "unix:"}, "--listen unix:PATH wants an absolute path"},
      {{"serve", "--database", "c.db", "--listen", "unix:/" + std::string(107, 'a')},
       "--listen unix:PATH wants an absolute path of at most 107 bytes"},
      {{"serve", "--database", "c.db", "--listen", "127.0.0.1:1", "--deadline", "2025-11-21"},
       "--deadline wants a date DD.MM.YYYY"},
      {{"serve", "--database", "c.db", "--listen", "127.0.0.1:1", "--deadline", "31.11.2025"},
       "--deadline wants a date DD.MM.YYYY"},
      {{"serve", "--database", "c.db", "--listen", "127.0.0.1:1", "--deadline", "01.01.0000"},
       "a day the clock never shows; give one from 01.01.1970 to 11.04.2262"},
      {{"serve", "--database", "c.db", "--listen", "127.0.0.1:1", "--deadline", "31.12.1969"},
       "a day the clock never shows"},
      {{"serve", "--database", "c.db", "--listen", "127.0.0.1:1", "--deadline", "12.04.2262"},
       "a day the clock never shows"},
      {{"serve", "--database", "c.db", "--listen", "127.0.0.1:1", "--trusted-proxy", "proxy"},
       "--trusted-proxy wants an IP address"},
      {{"serve", "--database", "c.db", "--listen", "127.0.0.1:1", "extra"}, "unexpected argument"},
      {{"serve", "--database", "c.db", "--listen", "127.0.0.1:1", "--metrics-listen", "9731"},
       "--metrics-listen wants HOST:PORT"},
      {{"serve", "--database", "c.db", "--listen", "127.0.0.1:1", "--metrics-listen",
        "metrics.example:9731"},
       "--metrics-listen wants HOST:PORT"},
      {{"serve", "--database", "c.db", "--listen", "127.0.0.1:1", "--metrics-listen"},
       "option --metrics-listen needs a value"},
      {{"export", "--database", "c.db", "--metrics-listen", "127.0.0.1:1"}, "unknown option"},
      {{"serve", "--database", "c.db", "--listen", "127.0.0.1:1", "--max-new-per-address", "-1"},
       "--max-new-per-address wants a number from 0 (no limit) to 1000000000, not '-1'"},
      {{"serve", "--database", "c.db", "--listen", "127.0.0.1:1", "--max-new-per-address", "10k"},
       "--max-new-per-address wants a number"},
      {{"serve", "--database", "c.db", "--listen", "127.0.0.1:1", "--max-new-per-address="},
       "--max-new-per-address wants a number"},
      {{"serve", "--database", "c.db", "--listen", "127.0.0.1:1", "--max-new-per-address",
        "1000000001"},
       "--max-new-per-address wants a number"},
      {{"serve", "--database", "c.db", "--listen", "127.0.0.1:1", "--threads", "0"},
       "--threads wants a number from 1 to 1024"},
      {{"serve", "--database", "c.db", "--listen", "127.0.0.1:1", "--threads", "2x"},
       "--threads wants a number from 1 to 1024"},
      {{"serve", "--database", "c.db", "--listen", "127.0.0.1:1", "--threads", "-1"},
       "--threads wants a number from 1 to 1024"},
      {{"verify", "--database", "c.db"}, "no solution file given"},
      {{"verify", "a.cpp"}, "--database FILE is required"},
      {{"export", "--database", "c.db", "--database-file", "f"}, "give --database or --database-file, not both"},
      {{"export", "--database-file="}, "--database-file needs a path"},
      {{"verify", "--database", "c.db", "--listen", "127.0.0.1:1", "a.cpp"}, "unknown option"},
      {{"export", "--database", "c.db", "out.csv"}, "unexpected argument 'out.csv'"},
  };
  for (const auto& c : cases) {
    // The table has no names for its rows, so the joined arguments serve as the label of a
    // failure.
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    auto inv = parseInvocation(c.args, "21.11.2025");
    EXPECT_EQ(inv.command, Command::usageError);
    EXPECT_NE(inv.text.find(c.says), std::string::npos) << inv.text;
    // rfind with position 0 looks only at the start of the text, so this demands that the message
    // begins with the program's name.
    EXPECT_EQ(inv.text.rfind("kelvra-collector", 0), 0u) << inv.text;
    // The text must not bring a line break of its own, so that an error stays one line in a
    // terminal or a log.
    EXPECT_EQ(inv.text.find('\n'), std::string::npos) << inv.text;
  }
}

// The accepting side of the range whose outer neighbours, 31.12.1969 and 12.04.2262, are refused
// above; both ends belong to it. On 11.04.2262 a signed 64-bit count of nanoseconds since 1970
// runs out.
TEST(OptionsTest, DeadlinesTheClockReaches) {
  for (const char* day : {"01.01.1970", "21.11.2025", "11.04.2262"}) {
    SCOPED_TRACE(day);
    auto inv = parseInvocation(
        {"serve", "--database", "c.db", "--listen", "127.0.0.1:1", "--deadline", day}, "21.11.2025");
    EXPECT_EQ(inv.command, Invocation::Command::serve) << inv.text;
  }
}

}  // namespace
}  // namespace kelvra::collector
