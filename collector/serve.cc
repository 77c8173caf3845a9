#include "serve.h"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "build_config.h"
#include "deadline.h"
#include "observe/clock_watch.h"
#include "observe/event_writer.h"
#include "observe/figure_watch.h"
#include "observe/metrics.h"
#include "pages/lookup_page.h"
#include "publish/public_log.h"
#include "server/address_quota.h"
#include "server/group_commit.h"
#include "server/metrics_server.h"
#include "server/server.h"

namespace kelvra::collector {

namespace {

// Files the process needs besides its connections: the standard streams,
// the listener, the event loop's own (epoll, its interrupter, the signal
// pipe, timers) and the store's (SQLite's database, journal and shared
// memory; PostgreSQL's socket), about 15 in all, with room to spare. The
// connections get the rest of the open-files limit.
constexpr std::uint64_t reservedFiles = 32;
// Each event loop has three of its own (epoll, its interrupter, its
// timers): the room to spare above holds those of the first few loops, and
// beyond them each loop is counted.
constexpr std::uint64_t filesPerLoop = 3;
constexpr std::uint64_t loopsInReserve = 5;

// The CPUs this process may run on; 1 when that cannot be read.
std::size_t usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<std::size_t>(count) : 1;
}

// Raises the soft limit of open files to the hard limit; gives the new soft
// limit, or nothing (with `error`) on failure.
std::optional<std::uint64_t> raiseOpenFilesLimit(std::string& error) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    error = std::string("getrlimit: ") + std::strerror(errno);
    return std::nullopt;
  }
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
      error = std::string("setrlimit: ") + std::strerror(errno);
      return std::nullopt;
    }
  }
  return static_cast<std::uint64_t>(lim.rlim_cur);
}

// The database's rows are judged against one deadline, and its deadline
// checkpoint is signed with one key: a server with another refuses to
// start (one line, saying what to do), and a closed deadline raises the
// arrival clock to the instant it closed. A database that cannot be read
// yet (PostgreSQL) is checked by every commit instead.
bool checkStoredDeadline(const ServerConfig& config, Store& store, ArrivalClock& clock,
                         EventWriter& events) {
  std::optional<DeadlineRecord> record;
  std::string error;
  if (!store.readDeadline(record, error)) {
    events.write("kelvra-collector: cannot read the database's deadline yet (" + error +
              "); every commit checks it");
    return true;
  }
  if (!record) return true;
  const auto seconds = kelvra::parseDeadline(config.rules.deadline);
  const std::string recorded = formatDeadlineDay(record->deadlineMs);
  if (seconds && *seconds * 1000 != record->deadlineMs) {
    events.write("kelvra-collector: the database's checksums are judged against the deadline " +
              recorded + (record->closed() ? " (its deadline checkpoint is signed for it)" : "") +
              ", not --deadline " + config.rules.deadline + ": serve it with --deadline " +
              recorded + ", or start a new stage on a new database");
    return false;
  }
  if (!record->closed()) return true;
  if (config.signingKey && (config.signingKey->name != record->keyName ||
                            PublicLog::keyIdOf(config.signingKey->hash) != record->keyId)) {
    events.write("kelvra-collector: the database's deadline checkpoint is signed with the key " +
              record->keyName + "+" + record->keyId + ", not " + config.signingKey->name + "+" +
              PublicLog::keyIdOf(config.signingKey->hash) +
              ": serve it with that key, or start a new stage on a new database");
    return false;
  }
  clock.raiseTo(ArrivalClock::TimePoint(std::chrono::milliseconds(*record->closedAtMs)));
  return true;
}

// Files kept before any connection by `loops` event loops.
std::uint64_t filesBeforeConnections(std::size_t loops) {
  return reservedFiles + filesPerLoop * (loops > loopsInReserve ? loops - loopsInReserve : 0);
}

// The event loops to run under a limit of `files` open files: `wanted`, or
// fewer when they were not asked for (--threads) and the limit cannot hold
// the files of those beyond the first few with a connection beside;
// nothing, with `error`, when they were asked for and it cannot.
std::optional<std::size_t> loopsWithin(std::uint64_t files, std::size_t wanted, bool asked,
                                       std::string& error) {
  if (wanted <= loopsInReserve || files > filesBeforeConnections(wanted)) return wanted;
  if (asked) {
    error = std::to_string(wanted) + " event loops (--threads) need " +
            std::to_string(filesBeforeConnections(wanted)) +
            " open files before any connection, more than the limit of " + std::to_string(files) +
            " (LimitNOFILE=, ulimit -n): give fewer or raise the limit";
    return std::nullopt;
  }
  std::size_t loops = wanted;
  while (loops > loopsInReserve && files <= filesBeforeConnections(loops)) --loops;
  error = std::to_string(loops) + " event loops, not the default " + std::to_string(wanted) +
          ": the limit of " + std::to_string(files) + " open files holds no more";
  return loops;
}

// The connections served at once: the configured number, or as many as the
// limit of `files` open files leaves after the process's own and the
// loops': at least one, at most 16384, where the buffers of the connections
// reach some hundreds of megabytes.
std::size_t connectionLimit(const ServerConfig& config, std::uint64_t files, std::size_t loops) {
  if (config.maxConnections != 0) return config.maxConnections;
  const std::uint64_t reserved = filesBeforeConnections(loops);
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(files > reserved ? files - reserved : 1, 1, 16384));
}

// Starts the public log's thread. It asks `running` (set once the server
// runs) for the oldest arrival still queued or being committed, and reads
// the time from `arrivals`, the clock that judges them.
void startPublicLog(std::optional<PublicLog>& publicLog, const ServerConfig& config, Store& store,
                    EventWriter& events, std::atomic<Server*>& running, ArrivalClock& arrivals) {
  PublicLogConfig logConfig;
  logConfig.key = *config.signingKey;
  if (auto seconds = kelvra::parseDeadline(config.rules.deadline)) {
    logConfig.deadlineMs = *seconds * 1000;
  }
  logConfig.commitBudget = config.commitTimeout;
  publicLog.emplace(store, std::move(logConfig),
                    [&events](std::string line) { events.write(std::move(line)); },
                    [&running]() -> std::optional<PublicLog::Pending> {
                      Server* server = running.load();
                      // Before the server exists nothing is pending, but
                      // the deadline checkpoint waits for it all the same.
                      if (!server) {
                        return PublicLog::Pending{std::numeric_limits<std::int64_t>::min(), {}};
                      }
                      auto oldest = server->commits().oldestPendingArrival();
                      if (!oldest) return std::nullopt;
                      return PublicLog::Pending{oldest->receivedAtMs, oldest->arrivedAt};
                    },
                    // The deadline checkpoint waits for the clock that
                    // judges arrivals.
                    [&arrivals] { return arrivals.now(); });
  publicLog->start();
}

// What the store already holds: the figures (so the page's totals and plot
// include what came before this start) and each address's new checksums
// (so that a restart gives no address its quota again).
void countStored(const ServerConfig& config, Store& store, CollectorMetrics& metrics,
                 AddressQuota& quota, EventWriter& events) {
  std::string error;
  if (!metrics.seedFromStore(store, error)) {
    events.write("kelvra-collector: cannot count the stored submissions for the metrics: " + error);
  }
  if (config.maxNewPerAddress != 0 &&
      !store.countRowsByAddress(
          [&quota](const std::string& address, std::uint64_t rows) { quota.addStored(address, rows); },
          error)) {
    // A database not reachable yet (PostgreSQL) must not keep the server
    // from starting: the counts then begin at this start, and the line
    // says so.
    events.write("kelvra-collector: cannot count the stored submissions per address: " + error +
                 "; each address is counted from this start on");
  }
}

// What the metrics listener reads from the running server at a scrape.
LiveFigures liveFigures(Server& server, const EventWriter& events) {
  LiveFigures live{server.commits().queued(), server.commits().healthy(), events.dropped(),
                   server.openConnections()};
  if (const PublicLog* shown = server.publicLog()) {
    live.publicLog = PublicLogFigures{tlog::formatVerifierKey(shown->verifier()),
                                      shown->publishedSize(), shown->deadlineCheckpoint()};
  }
  return live;
}

// The start-up line. A deadline already behind the clock is worth a word:
// every new checksum will be stored as late, which a forgotten --deadline
// also causes.
std::string startLine(const ServerConfig& config, std::chrono::system_clock::time_point now,
                      const std::string& address, std::size_t maxConnections,
                      std::size_t threads) {
  bool passed = !kelvra::checkDate(now, config.rules.deadline);
  return "kelvra-collector: listening on " + address + ", deadline " + config.rules.deadline +
         " 00:00:00 UTC" + (passed ? " (passed: new checksums are stored as late)" : "") +
         ", at most " + std::to_string(maxConnections) + " connections, " +
         std::to_string(threads) + (threads == 1 ? " event loop" : " event loops");
}

int failToStart(EventWriter& events, const std::string& error) {
  events.write("kelvra-collector: " + error);
  return 1;
}

}  // namespace

std::size_t defaultEventLoops(std::size_t usableCpus) {
  return usableCpus > 1 ? usableCpus - 1 : 1;
}

int runServer(const ServerConfig& given, Store& store, EventWriter& events) {
  ServerConfig config = given;
  // 1. What the store and the system allow: a public log only in a store
  //    that keeps one; the limit of open files, raised to its hard limit;
  //    the event loops (each one's files are made at start, in
  //    Server::listen: loops the limit cannot hold are refused, or fewer
  //    run when none were asked for); the connections.
  if (config.signingKey && !store.keepsPublicLog()) {
    return failToStart(events, "--signing-key: this database cannot keep a public log");
  }
  //    The clock that judges arrivals never reads earlier than it has, and
  //    no earlier than a closed deadline; a database judged against another
  //    deadline, or whose deadline checkpoint another key signed, is
  //    refused.
  if (!config.arrivalClock) config.arrivalClock = std::make_shared<ArrivalClock>();
  ArrivalClock& arrivals = *config.arrivalClock;
  if (!checkStoredDeadline(config, store, arrivals, events)) return 1;
  std::string limitError;
  auto files = raiseOpenFilesLimit(limitError);
  if (!files) {
    events.write("kelvra-collector: " + limitError);
    files = 1024;
  }
  std::string loopsError;
  auto loops = loopsWithin(*files, config.threads != 0 ? config.threads : defaultEventLoops(usableCpus()),
                           config.threads != 0, loopsError);
  if (!loopsError.empty()) events.write("kelvra-collector: " + loopsError);
  if (!loops) return 1;
  const std::size_t threads = *loops;
  const std::size_t maxConnections = connectionLimit(config, *files, threads);

  // 2. The public log, on a thread of its own, first: on a large stage its
  //    reading of every row runs beside the counting below. Declared before
  //    the server, it outlives it.
  std::atomic<Server*> running{nullptr};
  std::optional<PublicLog> publicLog;
  if (config.signingKey) startPublicLog(publicLog, config, store, events, running, arrivals);

  // 3. What the store holds, counted before the first request is taken.
  CollectorMetrics metrics(config.rules.deadline, std::string(kelvra::programVersion));
  AddressQuota quota(config.maxNewPerAddress);
  countStored(config, store, metrics, quota, events);

  // 4. The HTTP server binds its address; it accepts once it runs (8).
  //    The stop signals are caught from here on: a SIGTERM sent as soon as
  //    the start-up line is out stops the server in order, never by the
  //    signal's default action.
  Server server(config, store, events, maxConnections, metrics, threads, quota);
  std::string error;
  if (!server.listen(error)) return failToStart(events, error);
  if (!server.catchSignals(error)) return failToStart(events, error);

  // 5. The metrics listener and the status page, on the server's first loop.
  std::optional<MetricsServer> metricsServer;
  if (config.metricsHost) {
    metricsServer.emplace(server.context(), metrics,
                          [&server, &events] { return liveFigures(server, events); });
    if (!metricsServer->listen(*config.metricsHost, config.metricsPort, error)) {
      return failToStart(events, error);
    }
  }

  // 6. The watches: whether the store answers and the slow figures, on a
  //    thread of their own (requests load what it kept); the clock against
  //    the deadline, on the first loop.
  FigureWatch figures([&server, &store, &metrics] {
    server.commits().probeStore();
    refreshSlowFigures(store, metrics);
  });
  if (!figures.start(error)) return failToStart(events, error);
  ClockWatch clock(server.context(), metrics,
                   [&events](std::string line) { events.write(std::move(line)); });

  // 7. The start-up lines, and what the server's stop stops with it.
  events.write(startLine(config, arrivals.now(), server.localAddress(), maxConnections, threads));
  if (metricsServer) {
    events.write("kelvra-collector: metrics and status page on http://" +
                 metricsServer->localAddress() + "/ (/metrics, /status.json)");
    metricsServer->start();
    server.onStop([&metricsServer] { metricsServer->stop(); });
  }
  clock.start();
  server.onStop([&clock] { clock.stop(); });
  if (publicLog) {
    server.setPublicLog(&*publicLog);
    // The lookup page's policy carries the hashes of its script and style:
    // made now, not on the first request.
    (void)lookupPagePolicy();
    server.commits().onStored([&publicLog] { publicLog->wake(); });
    running.store(&server);
    events.write("kelvra-collector: public log " + config.signingKey->name +
                 " at /log/, verifier key " + tlog::formatVerifierKey(publicLog->verifier()));
  }

  // 8. Serve until SIGTERM, SIGINT or SIGHUP: then the server stops
  //    accepting, stops the metrics listener and the clock's watch, answers
  //    every request already read and lets the writer's last commit end.
  const int status = server.run();

  // 9. The public log reads what is left and signs a last checkpoint; the
  //    watches and the server end as this function returns.
  if (publicLog) {
    server.commits().onStored(nullptr);
    running.store(nullptr);
    publicLog->stop();
    if (publicLog->checkpoint()) {
      events.write("kelvra-collector: public log stopped at tree size " +
                   std::to_string(publicLog->publishedSize()));
    }
  }
  return status;
}

}  // namespace kelvra::collector
