#include "store/pg_connector.h"

#include <libpq-fe.h>

#include <algorithm>
#include <string_view>

#include "store/pg_sql.h"

namespace kelvra::collector {

namespace {

/// The values of a comma-separated conninfo list ("h1,h2,h3"), in order.
std::vector<std::string> splitList(const char* list) {
  std::vector<std::string> items;
  if (!list || !*list) return items;
  std::string_view rest(list);
  for (;;) {
    std::size_t comma = rest.find(',');
    items.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return items;
}

/// Item `i` of a list that has one item per host, or its only item for all.
std::string itemFor(const std::vector<std::string>& items, std::size_t i) {
  if (items.empty()) return "";
  return items.size() == 1 ? items[0] : (i < items.size() ? items[i] : "");
}

}  // namespace

PgConninfo parsePgUri(const std::string& uri, std::string& error) {
  char* parseError = nullptr;
  PgConninfo parsed(PQconninfoParse(uri.c_str(), &parseError));
  if (!parsed) {
    PQfreemem(parseError);
    error = "PostgreSQL: the connection URI is malformed";
  }
  return parsed;
}

// Our defaults come before the URI's settings, so that the URI overrides
// any of them: TCP keepalives and a 20 s bound on unacknowledged data, so
// that a server gone from the network is noticed on an idle connection and
// in the middle of a request alike; UTF-8.
PgConnector::PgConnector(const PQconninfoOption* parsed, bool writer)
    : writer_(writer),
      settings_{{"keepalives", "1"}, {"keepalives_idle", "10"}, {"keepalives_interval", "5"},
                {"keepalives_count", "3"}, {"tcp_user_timeout", "20000"},
                {"client_encoding", "UTF8"}, {"fallback_application_name", "kelvra-collector"},
                {"target_session_attrs", writer ? "read-write" : "any"}} {
  for (const PQconninfoOption* o = parsed; o->keyword; ++o) {
    if (!o->val || !*o->val) continue;
    std::string_view key(o->keyword);
    if (key == "host") {
      hosts_ = splitList(o->val);
    } else if (key == "hostaddr") {
      hostaddrs_ = splitList(o->val);
    } else if (key == "port") {
      ports_ = splitList(o->val);
    } else if (key == "target_session_attrs" && writer && std::string_view(o->val) != "primary") {
      continue;  // keeps read-write ("primary" is as strict)
    } else {
      settings_.emplace_back(o->keyword, o->val);
    }
  }
  hostCount_ = std::max({hosts_.size(), hostaddrs_.size(), std::size_t{1}});
}

PgConn PgConnector::connect(const char* connectTimeout, std::string& error) const {
  std::string reasons;
  for (std::size_t i = 0; i < hostCount_; ++i) {
    std::string reason;
    if (PgConn conn = connectTo(i, connectTimeout, reason)) return conn;
    if (!reasons.empty()) reasons += "; ";
    reasons += reason;
  }
  error = "PostgreSQL: " + reasons;
  return nullptr;
}

/// One connection attempt to host `host` of the URI; on failure `reason` is
/// libpq's first line, which names the host and port it tried.
PgConn PgConnector::connectTo(std::size_t host, const char* connectTimeout,
                              std::string& reason) const {
  Settings attempt = {{"connect_timeout", connectTimeout}};
  attempt.insert(attempt.end(), settings_.begin(), settings_.end());
  for (auto [key, list] : {std::pair{"host", &hosts_}, std::pair{"hostaddr", &hostaddrs_},
                           std::pair{"port", &ports_}}) {
    if (std::string item = itemFor(*list, host); !item.empty()) attempt.emplace_back(key, item);
  }
  std::vector<const char*> keys, values;
  for (const auto& [key, value] : attempt) {
    keys.push_back(key.c_str());
    values.push_back(value.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PgConn conn(PQconnectdbParams(keys.data(), values.data(), /*expand_dbname=*/0));
  if (!conn) {
    reason = "out of memory";
    return nullptr;
  }
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    reason = pg::firstLine(PQerrorMessage(conn.get()));
    if (reason.empty()) reason = "unknown error";
    return nullptr;
  }
  // Server notices (e.g. of a table that exists) are not ours to print.
  PQsetNoticeProcessor(conn.get(), pg::ignoreNotice, nullptr);
  return conn;
}

std::string PgConnector::describe(PGconn* conn) const {
  return std::string(PQhost(conn)) + ":" + PQport(conn) + (writer_ ? " (read-write)" : "");
}

}  // namespace kelvra::collector
