// The submission listener and what all its sessions share: the event loops
// (one thread each), the acceptor that hands connections to them in turn
// with a cap on open connections across all of them, the group commit, the
// event lines, the metrics, and the order of a stop on SIGTERM, SIGINT or SIGHUP.
#pragma once

#include <atomic>
#include <chrono>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "server/address_quota.h"
#include "publish/public_log.h"
#include "observe/event_writer.h"
#include "observe/metrics.h"
#include "server/group_commit.h"
#include "server/http_server.h"
#include "server/listener.h"
#include "store/store.h"

namespace kelvra::collector {

class Server;
class Session;

/// One open connection counted against the server's cap, from its accept
/// until whatever holds it (the hand-over to a loop, then its session) is
/// destroyed.
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  explicit ConnectionSlot(Server& server) : server_(&server) {}
  ConnectionSlot(ConnectionSlot&& other) noexcept : server_(other.server_) { other.server_ = nullptr; }
  ConnectionSlot& operator=(ConnectionSlot&& other) noexcept;
  ~ConnectionSlot() { release(); }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

 private:
  void release() noexcept;
  Server* server_ = nullptr;
};

/// One event loop and the sessions it runs. A session lives on one loop
/// only, so a session and its loop's set need no lock.
class EventLoop {
 public:
  EventLoop(Server& server, std::size_t index) : server_(server), index_(index) {}
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  boost::asio::io_context& context() { return ioc_; }
  std::size_t index() const { return index_; }

  /// Makes the loop's own files (its epoll, its interrupter, its timers),
  /// which Asio would otherwise make on first use, where a failure leaves
  /// the loop unable to take a connection. False, with `error`, when they
  /// cannot be made.
  bool open(std::string& error);

  /// On this loop: a session for `socket`, which holds `slot`; none once
  /// the server stops.
  void adopt(StreamSocket socket, ConnectionSlot slot);
  /// On this loop: the server stops. Sessions with nothing under way close,
  /// the others finish their request; the loop then runs out of work.
  void shutdownSessions();
  /// Runs the loop until it runs out of work or is stopped. A handler that
  /// throws is logged and the loop goes on.
  void run(EventWriter& events);

  void sessionOpened(Session* s) { sessions_.insert(s); }
  void sessionClosed(Session* s) { sessions_.erase(s); }

  /// From any thread (the writer's): the result of a commit for the session
  /// `session` of this loop, which gets it on the loop unless it has ended.
  /// The results of one batch wake the loop once, not once each.
  void deliver(std::weak_ptr<Session> session, std::uint64_t ticket, CommitResult result);

 private:
  struct Delivery {
    std::weak_ptr<Session> session;
    std::uint64_t ticket = 0;
    CommitResult result;
  };
  /// On the loop: hands over every result delivered so far.
  void handOver();

  Server& server_;
  const std::size_t index_;
  std::unordered_set<Session*> sessions_;
  std::mutex deliveredMutex_;
  std::vector<Delivery> delivered_;
  // A handOver is posted and has not yet taken delivered_.
  bool handOverPosted_ = false;
  // The loop's own, swapped with delivered_ so that both keep their room.
  std::vector<Delivery> handing_;
  // Declared after the set: destroying the context destroys the sessions
  // still held by its handlers, and they leave the set.
  boost::asio::io_context ioc_{1};
  // Keeps run() going while the loop has no session, until the stop.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> busy_{
      ioc_.get_executor()};
};

class Server {
 public:
  /// `threads` event loops (at least one).
  Server(const ServerConfig& config, Store& store, EventWriter& events, std::size_t maxConnections,
         CollectorMetrics& metrics, std::size_t threads, AddressQuota& quota);
  /// On every path, run() having returned or not: the writer stops while
  /// the event loops it posts to still exist; then the loops go, the first
  /// first (its pending accept may hold a socket of another loop).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Makes every event loop's files, then opens the listener. False, with
  /// `error` (one line), when either fails.
  bool listen(std::string& error);
  /// "HOST:PORT" as bound, or "unix:PATH".
  std::string localAddress() const;
  /// Catches SIGTERM, SIGINT and SIGHUP from now on, each a request to stop
  /// in order once the server runs (run() does it if not done before).
  /// False, with `error`, when they cannot be caught.
  bool catchSignals(std::string& error);
  /// Runs every loop, the first on the calling thread, until the stop.
  int run();

  const ServerConfig& config() const { return config_; }
  Store& store() { return store_; }
  GroupCommit& commits() { return commits_; }
  EventWriter& events() { return events_; }
  CollectorMetrics& metrics() { return metrics_; }
  AddressQuota& quota() { return quota_; }
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }
  /// Connections open now, across all loops (for the metrics).
  std::size_t openConnections() const { return open_.load(std::memory_order_relaxed); }
  std::size_t threads() const { return loops_.size(); }
  /// The first loop, which also runs the acceptor, the signals, the metrics
  /// listener and the clock's watch.
  boost::asio::io_context& context() { return loops_.front()->context(); }
  /// The public log, when there is one; set before run().
  const PublicLog* publicLog() const { return publicLog_; }
  void setPublicLog(const PublicLog* log) { publicLog_ = log; }

  /// `stop` runs on the first loop when the server begins to stop: what
  /// else that loop serves (the metrics listener, the clock's watch) ends
  /// with it.
  void onStop(std::function<void()> stop) { onStop_.push_back(std::move(stop)); }

 private:
  friend class ConnectionSlot;
  /// A connection counted by a slot has ended; any thread.
  void connectionClosed() noexcept;
  // The rest runs on the first loop.
  void accept();
  void onAccept(boost::system::error_code ec, StreamSocket socket, EventLoop& target);
  /// Accepts again unless at the cap; at the cap, connectionClosed resumes.
  void acceptOrPause();
  /// Accepts again after `pause`.
  void pauseAccepting(std::chrono::milliseconds pause);
  void beginShutdown();
  void allClosed();

  const ServerConfig& config_;
  Store& store_;
  EventWriter& events_;
  const std::size_t maxConnections_;
  CollectorMetrics& metrics_;
  AddressQuota& quota_;  // settled from the writer's completions
  const PublicLog* publicLog_ = nullptr;
  GroupCommit commits_;
  std::vector<std::function<void()>> onStop_;
  std::atomic<std::size_t> open_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> finished_{false};
  // Accepting waits for a connection to end (the cap was reached).
  std::atomic<bool> pausedAtCap_{false};
  // First loop only.
  bool accepting_ = false;
  std::size_t nextLoop_ = 0;
  // Accepts that failed for want of file descriptors since the last that
  // succeeded: only the first is logged.
  std::size_t acceptsSkipped_ = 0;
  // When accepting last logged that it pauses for want of descriptors.
  std::optional<std::chrono::steady_clock::time_point> pauseLoggedAt_;
  // Declared after everything the sessions touch; the first loop's objects
  // go before the loops (see ~Server).
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::optional<StreamAcceptor> acceptor_;
  SocketFile socketFile_;  // --listen unix:PATH: removed when the server goes
  std::optional<boost::asio::signal_set> signals_;
  bool signalsCaught_ = false;
  std::optional<boost::asio::steady_timer> retryAccept_;
  std::optional<boost::asio::steady_timer> shutdownTimer_;
};

}  // namespace kelvra::collector
