// The collector's HTTP/1.1 server (Boost.Beast over Asio): one event loop
// thread accepts connections and runs every session; a request's bytes go
// to the rules (submission_rules.h), a submission to the group commit, and
// the reply is written only once its commit is complete. Knows nothing of SQL.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "store.h"
#include "submission_rules.h"

namespace kelvra::collector {

/// Everything `runServer` needs besides the store.
struct ServerConfig {
  /// The address to listen on: an IPv4 or IPv6 literal, and a port (0: any
  /// free port; the one bound is named in the start-up line).
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  RulesConfig rules;
  /// The reverse proxy whose X-Forwarded-For is believed.
  std::optional<std::string> trustedProxy;

  /// Limits against bad clients. A request (header and body) must arrive
  /// within `requestTimeout` of its first byte; a kept-alive connection may
  /// wait `idleTimeout` for its next request; a reply must be taken within
  /// `writeTimeout`.
  std::uint32_t headerLimit = 8 * 1024;
  std::chrono::milliseconds requestTimeout{5000};
  std::chrono::milliseconds idleTimeout{30000};
  std::chrono::milliseconds writeTimeout{10000};
  /// Open connections at most; beyond it new ones wait in the listen queue.
  /// 0: derived from the limit of open files.
  std::size_t maxConnections = 0;
  /// Submissions waiting for the writer at most (beyond: 503), and per batch.
  std::size_t maxQueued = 20000;
  std::size_t maxBatch = 2000;
  /// How long a request waits for its commit; then it gets 503 with
  /// Retry-After, its outcome unknown (a commit that completes later is not
  /// answered). The store's own limits (PostgreSQL: a held row lock 2 s, a
  /// statement 5 s) keep a commit shorter, also for a member retried alone.
  std::chrono::milliseconds commitTimeout{8000};
  /// After SIGTERM or SIGINT, how long replies may still be written.
  std::chrono::milliseconds shutdownGrace{4000};
};

/// Serves until SIGTERM or SIGINT, then stops accepting, answers every request
/// already read (its commit complete) and returns 0. Writes one start-up line
/// and one line per request to file descriptor `logFd`; on a failure to
/// start, one line there and returns 1.
int runServer(const ServerConfig& config, Store& store, int logFd);

}  // namespace kelvra::collector
