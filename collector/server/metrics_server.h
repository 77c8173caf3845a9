// The metrics listener: a second, small HTTP/1.1 listener on the server's
// own event loop, for Prometheus and the organisers, never for contestants
// (contest figures leak: the packaged unit puts it on loopback). It serves
//   GET /metrics      the text exposition format 0.0.4
//   GET /             the status page (status_page.h)
//   GET /status.json  what the page's script polls
// Everything it answers is built from counts kept in memory, so a scrape
// never waits for the database; the page and its JSON are built at most
// once a second and shared (StatusCache); every read and write has a time
// limit (a new connection's first byte a short one), and at most a few
// connections are open at once: a new one beyond them takes the place of
// the one that has waited longest for a request.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "observe/metrics.h"
#include "store/store.h"

namespace kelvra::collector {

class MetricsServer {
 public:
  /// `live` gives the figures read at each request (queue length, health).
  MetricsServer(boost::asio::io_context& ioc, CollectorMetrics& metrics,
                std::function<LiveFigures()> live);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  /// Binds `host`:`port` (0: any free port); false with `error` on failure.
  bool listen(const std::string& host, std::uint16_t port, std::string& error);
  /// "HOST:PORT" as bound, IPv6 in brackets.
  std::string localAddress() const;
  /// Accepts until stop().
  void start();
  /// Closes the listener and every connection of its own.
  void stop();

  struct Shared;

 private:
  void accept();

  std::shared_ptr<Shared> shared_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retryAccept_;
};

class StatusCache;

/// The answer to one request on the metrics listener: status, media type and
/// body. `live` is asked only when an answer needs it; the status page and
/// its JSON come from `status`.
struct MetricsReply {
  unsigned status = 404;
  std::string contentType;
  std::string body;
};
MetricsReply answerMetricsRequest(std::string_view method, std::string_view target,
                                  const CollectorMetrics& metrics,
                                  const std::function<LiveFigures()>& live, StatusCache& status);

}  // namespace kelvra::collector
