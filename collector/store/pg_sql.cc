/*
 * Sends statements through libpq and sorts each outcome into success or a failure with its text in
 * `error`. A COMMIT goes out either blocking or with a time budget, and both ways end in the same
 * verdict, so they agree on what counts as committed. That verdict also depends on the warning
 * string the caller passes: keepWarning fills it while libpq reads the answer, provided it is the
 * connection's notice receiver with that same string as target, and the string was cleared
 * beforehand.
 */
#include "store/pg_sql.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>
#include <vector>

#include "text.h"

namespace kelvra::collector::pg {

std::string firstLine(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  text = trimBlanks(text, " \t\r");
  return std::string(text);
}

std::string errorText(const PGresult* result, PGconn* conn) {
  const char* primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  std::string text = primary ? primary : firstLine(PQerrorMessage(conn));
  if (text.empty()) text = "unknown error";
  return "PostgreSQL: " + text;
}

std::string_view field(const PGresult* result, int fieldCode) {
  const char* value = result ? PQresultErrorField(result, fieldCode) : nullptr;
  return value ? std::string_view(value) : std::string_view();
}

bool hasStatus(const PgResult& result, ExecStatusType status) {
  return result && PQresultStatus(result.get()) == status;
}

bool exec(PGconn* conn, const char* sql, std::string& error) {
  PgResult r(PQexec(conn, sql));
  if (hasStatus(r, PGRES_COMMAND_OK) || hasStatus(r, PGRES_TUPLES_OK)) return true;
  error = errorText(r.get(), conn);
  return false;
}

PgResult execParams(PGconn* conn, const char* sql, std::initializer_list<const char*> params,
                    std::string& error) {
  std::vector<const char*> values(params);
  // Null types leave the server to infer each parameter's type; null lengths and formats mean
  // zero-terminated text, and the last 0 asks for text results, the form readRow parses.
  PgResult r(PQexecParams(conn, sql, static_cast<int>(values.size()), nullptr, values.data(),
                          nullptr, nullptr, 0));
  if (hasStatus(r, PGRES_COMMAND_OK) || hasStatus(r, PGRES_TUPLES_OK)) return r;
  error = errorText(r.get(), conn);
  return nullptr;
}

namespace {

// How long a COMMIT cancelled for its budget may take to answer.
constexpr auto cancelGrace = std::chrono::seconds(2);

/// The verdict on COMMIT's answer `committed` (see commitOn).
bool judgeCommit(const PgResult& committed, PGconn* conn, const std::string& warning,
                 std::string& error) {
  // COMMIT in a failed transaction also answers PGRES_COMMAND_OK, only with the command tag
  // ROLLBACK, so the status alone does not prove a commit.
  if (!hasStatus(committed, PGRES_COMMAND_OK) ||
      std::string_view(PQcmdStatus(committed.get())) != "COMMIT") {
    error = errorText(committed.get(), conn);
    return false;
  }
  if (!warning.empty()) {
    error = "PostgreSQL: the commit's outcome is unknown: " + warning;
    return false;
  }
  return true;
}

}  // namespace

bool commitOn(PGconn* conn, const std::string& warning, std::string& error) {
  PgResult committed(PQexec(conn, "COMMIT"));
  return judgeCommit(committed, conn, warning, error);
}

namespace {

/// Waits until `conn` has the answer to what was sent, or `until`; false
/// when the connection failed (then `error`) or time ran out.
bool awaitAnswer(PGconn* conn, std::chrono::steady_clock::time_point until, bool& failed,
                 std::string& error) {
  failed = false;
  for (;;) {
    // PQisBusy does not read the socket, so arrived input must be consumed first on each turn.
    if (!PQconsumeInput(conn)) {
      error = errorText(nullptr, conn);
      failed = true;
      return false;
    }
    if (!PQisBusy(conn)) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // Tested after PQisBusy, so an answer already here counts even when the time has just run out.
    if (left.count() <= 0) return false;
    pollfd fd{PQsocket(conn), POLLIN, 0};
    // With 2500 ms left this sleeps at most 1000, 1000 and 500 ms. A timeout or EINTR just loops,
    // and `left` is computed anew from the fixed deadline.
    int ready = ::poll(&fd, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) {
      error = std::string("PostgreSQL: poll: ") + std::strerror(errno);
      failed = true;
      return false;
    }
  }
}

}  // namespace

bool commitWithin(PGconn* conn, const std::string& warning, std::chrono::milliseconds budget,
                  std::string& error) {
  if (!PQsendQuery(conn, "COMMIT")) {
    error = errorText(nullptr, conn);
    return false;
  }
  bool failed = false;
  if (!awaitAnswer(conn, std::chrono::steady_clock::now() + budget, failed, error)) {
    if (failed) return false;
    // The commit's own time is up: cancel what it still waits for. A
    // cancel request opens a connection of its own to the same server.
    if (PgCancel cancel{PQgetCancel(conn)}) {
      char why[256];
      PQcancel(cancel.get(), why, sizeof why);
    }
    // The cancel is only a request: COMMIT still sends its own answer, perhaps a plain success
    // that overtook the cancel, and that answer is what gets judged.
    if (!awaitAnswer(conn, std::chrono::steady_clock::now() + cancelGrace, failed, error)) {
      if (!failed) error = "PostgreSQL: no answer to COMMIT, even once cancelled";
      return false;
    }
  }
  PgResult committed(PQgetResult(conn));
  // libpq takes no new command until PQgetResult has returned null.
  while (PgResult more{PQgetResult(conn)}) {
  }
  return judgeCommit(committed, conn, warning, error);
}

bool parseInt64(const char* text, std::int64_t& value) {
  std::string_view s(text);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The whole text must be a number: "" and "12x" fail, as does overflow, though "12x" has already
  // set `value` to 12.
  return ec == std::errc() && end == s.data() + s.size();
}

bool readRow(const PGresult* result, int i, Row& row) {
  if (PQnfields(result) != 6) return false;
  // PQgetvalue gives an empty string for NULL, so only this check tells the two apart.
  for (int col = 0; col < 6; ++col)
    if (PQgetisnull(result, i, col)) return false;
  if (!parseInt64(PQgetvalue(result, i, 0), row.id) ||
      !parseInt64(PQgetvalue(result, i, 2), row.receivedAtMs))
    return false;
  row.sha256 = PQgetvalue(result, i, 1);
  row.receipt = PQgetvalue(result, i, 3);
  row.late = std::string_view(PQgetvalue(result, i, 4)) == "t";
  row.remoteAddr = PQgetvalue(result, i, 5);
  return true;
}

void keepWarning(void* target, const PGresult* result) {
  auto* warning = static_cast<std::string*>(target);
  // The non-localized severity stays "WARNING" whatever language the server's messages use.
  if (field(result, PG_DIAG_SEVERITY_NONLOCALIZED) != "WARNING" || !warning->empty()) return;
  std::string_view message = field(result, PG_DIAG_MESSAGE_PRIMARY);
  *warning = message.empty() ? "a warning without a message" : std::string(message);
}

void ignoreNotice(void* /*arg*/, const char* /*message*/) {}

}  // namespace kelvra::collector::pg
