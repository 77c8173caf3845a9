// The configuration of the collector's HTTP/1.1 server (Boost.Beast over
// thread each, run the sessions that one acceptor hands them in turn; a
// request's bytes go to the rules (submission_rules.h), a submission to the
// group commit, and the reply is written only once its commit is complete.
// Knows nothing of SQL.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "rules/submission_rules.h"
#include "server/arrival_clock.h"
#include "tlog/note.h"

namespace kelvra::collector {

/// Everything the server needs besides the store (serve.h starts it).
struct ServerConfig {
  /// The address to listen on: an IPv4 or IPv6 literal, and a port (0: any
  /// free port; the one bound is named in the start-up line).
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  /// Instead of host and port: a Unix stream socket at this path, made
  /// mode 0660 (a stale one of this user's is replaced). Only the reverse
  /// proxy can reach it, so its X-Forwarded-For is believed.
  std::string socketPath;
  RulesConfig rules;
  /// The reverse proxy whose X-Forwarded-For is believed on host and port.
  std::optional<std::string> trustedProxy;
  /// New checksums stored from one remote address at most, those stored
  /// before this start included (address_quota.h); 0: no limit.
  std::uint64_t maxNewPerAddress = 10000;

  /// Limits against bad clients. A new connection must bring the first byte
  /// of its first request within `firstRequestTimeout`; a request (header
  /// and body) must arrive within `requestTimeout` of its first byte; a
  /// kept-alive connection that has carried a request may wait `idleTimeout`
  /// for its next one; a reply must be taken within `writeTimeout`.
  std::uint32_t headerLimit = 8 * 1024;
  std::chrono::milliseconds firstRequestTimeout{5000};
  std::chrono::milliseconds requestTimeout{5000};
  std::chrono::milliseconds idleTimeout{30000};
  std::chrono::milliseconds writeTimeout{10000};
  /// Open connections at most; beyond it new ones wait in the listen queue.
  /// 0: derived from the limit of open files, less the files the process
  /// needs for itself.
  std::size_t maxConnections = 0;
  /// Submissions waiting for the writer at most (beyond: 503), and per batch.
  std::size_t maxQueued = 20000;
  std::size_t maxBatch = 2000;
  /// How long a request waits for its commit; then it gets 503 with
  /// Retry-After, its outcome unknown (a commit that completes later is not
  /// answered). The store's own limits (PostgreSQL: a held row lock 2 s, a
  /// statement 5 s) keep a commit shorter, also for a member retried alone.
  std::chrono::milliseconds commitTimeout{8000};
  /// The clock that stamps arrivals (arrival_clock.h), shared with the
  /// public log; none: the system clock as it reads.
  std::shared_ptr<ArrivalClock> arrivalClock;
  /// After SIGTERM, SIGINT or SIGHUP, how long replies may still be written.
  std::chrono::milliseconds shutdownGrace{4000};
  /// Event loops, one thread each; 0: one per CPU the process may run on.
  std::size_t threads = 0;
  /// For tests only: called with each request's target once its head is
  /// read. What it throws ends that connection, as any failure in one
  /// request's handling does.
  std::function<void(std::string_view target)> requestHook;

  /// The public log's secret key: with one, every stored checksum enters the
  /// signed public log (publish/public_log.h), served below /log/.
  std::optional<tlog::SignerKey> signingKey;

  /// The metrics listener (metrics_server.h): its address and port (0: any
  /// free port; named in a start-up line), or none.
  std::optional<std::string> metricsHost;
  std::uint16_t metricsPort = 0;
};

}  // namespace kelvra::collector
