#include "store/pg_connector.h"

#include <libpq-fe.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <system_error>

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
    } else if (key == "connect_timeout") {
      // libpq's rule: whole seconds, 2 at least; none or 0: no limit of the
      // host's own, the connect's budget bounds it.
      std::string_view text(o->val);
      int seconds = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
      if (ec == std::errc() && end == text.data() + text.size())
        hostLimit_ = seconds > 0 ? std::chrono::seconds(std::max(seconds, 2))
                                 : std::chrono::milliseconds::max();
    } else {
      settings_.emplace_back(o->keyword, o->val);
    }
  }
  hostCount_ = std::max({hosts_.size(), hostaddrs_.size(), std::size_t{1}});
}

PgConn PgConnector::connect(Clock::time_point deadline, std::string& error) const {
  std::string reasons;
  const std::size_t first = std::min<std::size_t>(lastGood_, hostCount_ - 1);
  for (std::size_t k = 0; k < hostCount_; ++k) {
    // The first host, then the others in the URI's order.
    std::size_t host = k == 0 ? first : (k <= first ? k - 1 : k);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto share = std::min(hostLimit_, left / static_cast<std::int64_t>(hostCount_ - k));
    std::string reason;
    if (share <= std::chrono::milliseconds::zero()) {
      reason = "no time left to try " + hostName(host);
    } else if (PgConn conn = connectTo(host, Clock::now() + share, reason)) {
      lastGood_ = host;
      return conn;
    }
    if (!reasons.empty()) reasons += "; ";
    reasons += reason;
  }
  error = "PostgreSQL: " + reasons;
  return nullptr;
}

/// One connection attempt to host `host` of the URI, given up at
/// `deadline`; on failure `reason` is libpq's first line, which names the
/// host and port it tried. libpq's non-blocking connect, so that the limit
/// is ours to the millisecond (its connect_timeout counts whole seconds,
/// each address of a name anew); a host name is resolved before it starts.
PgConn PgConnector::connectTo(std::size_t host, Clock::time_point deadline,
                              std::string& reason) const {
  Settings attempt = settings_;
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
  PgConn conn(PQconnectStartParams(keys.data(), values.data(), /*expand_dbname=*/0));
  if (!conn) {
    reason = "out of memory";
    return nullptr;
  }
  // As if PQconnectPoll had asked to write (libpq's rule for the start).
  PostgresPollingStatusType state =
      PQstatus(conn.get()) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
  while (state == PGRES_POLLING_READING || state == PGRES_POLLING_WRITING) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) {
      reason = "connection to server at " + hostName(host) + ": timeout expired";
      return nullptr;
    }
    pollfd watched{PQsocket(conn.get()),
                   static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    int ready = ::poll(&watched, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60000)));
    if (ready < 0 && errno != EINTR) {
      reason = std::string("poll: ") + std::strerror(errno);
      return nullptr;
    }
    if (ready > 0) state = PQconnectPoll(conn.get());
  }
  if (state != PGRES_POLLING_OK || PQstatus(conn.get()) != CONNECTION_OK) {
    reason = pg::firstLine(PQerrorMessage(conn.get()));
    if (reason.empty()) reason = "unknown error";
    return nullptr;
  }
  // Server notices (e.g. of a table that exists) are not ours to print.
  PQsetNoticeProcessor(conn.get(), pg::ignoreNotice, nullptr);
  return conn;
}

/// Host `host` of the URI as an error names it.
std::string PgConnector::hostName(std::size_t host) const {
  std::string name = itemFor(hosts_, host);
  if (name.empty()) name = itemFor(hostaddrs_, host);
  if (name.empty()) name = "the default host";
  std::string port = itemFor(ports_, host);
  return "\"" + name + "\"" + (port.empty() ? "" : " port " + port);
}

std::string PgConnector::describe(PGconn* conn) const {
  return std::string(PQhost(conn)) + ":" + PQport(conn) + (writer_ ? " (read-write)" : "");
}

}  // namespace kelvra::collector
