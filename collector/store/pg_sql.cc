#include "store/pg_sql.h"

#include <charconv>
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
  PgResult r(PQexecParams(conn, sql, static_cast<int>(values.size()), nullptr, values.data(),
                          nullptr, nullptr, 0));
  if (hasStatus(r, PGRES_COMMAND_OK) || hasStatus(r, PGRES_TUPLES_OK)) return r;
  error = errorText(r.get(), conn);
  return nullptr;
}

bool commitOn(PGconn* conn, const std::string& warning, std::string& error) {
  PgResult committed(PQexec(conn, "COMMIT"));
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

bool parseInt64(const char* text, std::int64_t& value) {
  std::string_view s(text);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  return ec == std::errc() && end == s.data() + s.size();
}

bool readRow(const PGresult* result, int i, Row& row) {
  if (PQnfields(result) != 6) return false;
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
  if (field(result, PG_DIAG_SEVERITY_NONLOCALIZED) != "WARNING" || !warning->empty()) return;
  std::string_view message = field(result, PG_DIAG_MESSAGE_PRIMARY);
  *warning = message.empty() ? "a warning without a message" : std::string(message);
}

void ignoreNotice(void* /*arg*/, const char* /*message*/) {}

}  // namespace kelvra::collector::pg
