// The hosts of a PostgreSQL store's URI, and a session on one of them.
//
// libpq, given several hosts, gives up at the first one that answers with
// an error of its own (a database that a standby has not replayed yet, a
// refused role), so each host is tried here on its own, and an error names
// every host's reason. A writer always wants a read-write session, whatever
// the URI says: a standby, or a primary demoted since, must never take a
// commit.
//
// The host that gave the last session is tried first, then the others in
// the URI's order: after a failover the new primary is found once, and a
// host that went away (powered off: no answer at all) costs its share of a
// connect's budget only until another host has answered. A connect, all
// hosts together, ends within its budget. Safe to use from several threads
// at once: the sessions of the writer, the public log and the health check
// share what was learnt.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "store/pg_handles.h"

namespace kelvra::collector {

/// `uri` read by libpq, or nothing with `error`. libpq's own parse errors may
/// quote the URI, password and all: the error says only that it is malformed.
PgConninfo parsePgUri(const std::string& uri, std::string& error);

class PgConnector {
 public:
  /// The settings of `parsed` (parsePgUri), for a writer or a reader.
  PgConnector(const PQconninfoOption* parsed, bool writer);

  using Clock = std::chrono::steady_clock;

  /// A session on the first host that gives one before `deadline`; null
  /// with an `error` that names each host's reason. Each host tried gets
  /// the time left shared among the hosts not tried yet, and never more
  /// than the URI's connect_timeout (5 s without one).
  PgConn connect(Clock::time_point deadline, std::string& error) const;
  PgConn connect(std::chrono::milliseconds budget, std::string& error) const {
    return connect(Clock::now() + budget, error);
  }

  /// The host tried first by the next connect: its place in the URI's list.
  std::size_t firstHost() const { return lastGood_; }

  bool writer() const { return writer_; }

  /// Which host `conn` reached: "host:port", and " (read-write)" for a writer.
  std::string describe(PGconn* conn) const;

 private:
  using Settings = std::vector<std::pair<std::string, std::string>>;
  PgConn connectTo(std::size_t host, Clock::time_point deadline, std::string& reason) const;
  std::string hostName(std::size_t host) const;

  bool writer_;
  Settings settings_;  // the URI's settings but its hosts, after our defaults
  std::vector<std::string> hosts_, hostaddrs_, ports_;
  std::size_t hostCount_ = 1;
  std::chrono::milliseconds hostLimit_{5000};  // the longest one host is tried
  mutable std::atomic<std::size_t> lastGood_ = 0;
};

}  // namespace kelvra::collector
