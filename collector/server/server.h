// The submission listener and what all its sessions share: the acceptor
// with its cap on open connections, the group commit, the log, the metrics,
// and the order of a stop on SIGTERM, SIGINT or SIGHUP.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "log/public_log.h"
#include "observe/line_log.h"
#include "observe/metrics.h"
#include "server/group_commit.h"
#include "server/http_server.h"
#include "store/store.h"

namespace kelvra::collector {

class Session;


/// The listener and what all sessions share.
class Server {
 public:
  Server(const ServerConfig& config, Store& store, LineLog& log, std::size_t maxConnections,
         CollectorMetrics& metrics)
      : config_(config),
        store_(store),
        log_(log),
        maxConnections_(maxConnections),
        metrics_(metrics),
        commits_(store, config.maxQueued, config.maxBatch, config.commitTimeout, &metrics) {}
  // On every path, run() having returned or not: the writer stops while the
  // event loop it posts to still exists, and sessions released with the
  // event loop no longer reach for the acceptor.
  ~Server() {
    finished_ = true;
    commits_.stop();
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool listen(std::string& error);
  /// "HOST:PORT" as bound.
  std::string localAddress() const;
  int run();

  const ServerConfig& config() const { return config_; }
  Store& store() { return store_; }
  GroupCommit& commits() { return commits_; }
  LineLog& log() { return log_; }
  bool stopping() const { return stopping_; }
  /// Connections open now (for the metrics).
  std::size_t openConnections() const { return sessions_.size(); }
  CollectorMetrics& metrics() { return metrics_; }
  boost::asio::io_context& context() { return ioc_; }
  /// The public log, when there is one; set before run().
  const tlog::PublicLog* publicLog() const { return publicLog_; }
  void setPublicLog(const tlog::PublicLog* log) { publicLog_ = log; }

  /// `stop` runs when the server begins to stop: what else the event loop
  /// serves (the metrics listener, the clock's watch) ends with it.
  void onStop(std::function<void()> stop) { onStop_.push_back(std::move(stop)); }

  void sessionOpened(Session* s) { sessions_.insert(s); }
  void sessionClosed(Session* s);

 private:
  void accept();
  void onAccept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);
  void beginShutdown();

  const ServerConfig& config_;
  Store& store_;
  LineLog& log_;
  const std::size_t maxConnections_;
  CollectorMetrics& metrics_;
  const tlog::PublicLog* publicLog_ = nullptr;
  GroupCommit commits_;
  std::unordered_set<Session*> sessions_;
  std::vector<std::function<void()>> onStop_;
  bool accepting_ = false;
  // Accepts that failed for want of file descriptors since the last that
  // succeeded: only the first is logged.
  std::size_t acceptsSkipped_ = 0;
  bool stopping_ = false;
  bool finished_ = false;
  // Declared after everything the sessions touch: destroying the context
  // destroys sessions still held by unfinished handlers, and their
  // destructors report to this object.
  boost::asio::io_context ioc_{1};
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  boost::asio::signal_set signals_{ioc_};
  boost::asio::steady_timer retryAccept_{ioc_};
  boost::asio::steady_timer shutdownTimer_{ioc_};
};

}  // namespace kelvra::collector
