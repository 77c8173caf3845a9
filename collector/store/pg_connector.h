// The hosts of a PostgreSQL store's URI, and a session on one of them.
//
// libpq, given several hosts, gives up at the first one that answers with
// an error of its own (a database that a standby has not replayed yet, a
// refused role), so each host is tried here on its own, and an error names
// every host's reason. A writer always wants a read-write session, whatever
// the URI says: a standby, or a primary demoted since, must never take a
// commit. Safe to use from several threads at once.
#pragma once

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

  /// A session on the first host that gives one, each tried at most
  /// `connectTimeout` seconds (libpq's connect_timeout, unless the URI sets
  /// its own); null with an `error` that names each host's reason.
  PgConn connect(const char* connectTimeout, std::string& error) const;

  bool writer() const { return writer_; }

  /// Which host `conn` reached: "host:port", and " (read-write)" for a writer.
  std::string describe(PGconn* conn) const;

 private:
  using Settings = std::vector<std::pair<std::string, std::string>>;
  PgConn connectTo(std::size_t host, const char* connectTimeout, std::string& reason) const;

  bool writer_;
  Settings settings_;  // the URI's settings but its hosts, after our defaults
  std::vector<std::string> hosts_, hostaddrs_, ports_;
  std::size_t hostCount_ = 1;
};

}  // namespace kelvra::collector
