#include "server/metrics_server.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <optional>
#include <unordered_set>
#include <utility>

#include "pages/status_page.h"
#include "server/listener.h"

namespace kelvra::collector {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Prometheus and a few browsers: more than this many open connections at
// once is a mistake or an attack, and costs the event loop. A new one beyond
// it takes the place of the connection that has waited longest for a
// request, so that connections that say nothing cannot shut out a scrape.
constexpr std::size_t maxConnections = 32;
// A new connection must bring the first byte of its request within this
// time: a scraper sends its request as soon as it is connected.
constexpr std::chrono::seconds firstByteTimeout{1};
// A request (or the next one on a kept-alive connection) must come, and an
// answer be taken, within this time.
constexpr std::chrono::seconds ioTimeout{10};

class MetricsSession;

}  // namespace

struct MetricsServer::Shared {
  Shared(CollectorMetrics& m, std::function<LiveFigures()> l) : metrics(m), live(std::move(l)) {}
  CollectorMetrics& metrics;
  std::function<LiveFigures()> live;
  StatusCache status;
  std::unordered_set<MetricsSession*> sessions;
  bool stopping = false;
  /// Closes the session that has waited longest for (the rest of) a
  /// request, if one does; false when every session is writing an answer.
  bool evictLongestWaiting();
};

namespace {

class MetricsSession : public std::enable_shared_from_this<MetricsSession> {
 public:
  using Clock = std::chrono::steady_clock;

  MetricsSession(tcp::socket socket, std::shared_ptr<MetricsServer::Shared> shared)
      : stream_(std::move(socket)), shared_(std::move(shared)) {
    shared_->sessions.insert(this);
  }
  ~MetricsSession() { shared_->sessions.erase(this); }

  void start() {
    if (shared_->stopping) return;
    waitingSince_ = Clock::now();
    stream_.expires_after(firstByteTimeout);
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                              if (ec) return;  // silent too long, closed, or evicted
                              self->buffer_.commit(n);
                              self->readNext();
                            });
  }

  /// Ends the connection now; it no longer counts as open.
  void close() {
    shared_->sessions.erase(this);
    stream_.cancel();
    boost::system::error_code ec;
    stream_.socket().close(ec);
  }

  /// Waiting for a request, or reading one: since when (else writing).
  std::optional<Clock::time_point> waitingSince() const {
    if (writing_) return std::nullopt;
    return waitingSince_;
  }

 private:
  void readNext() {
    if (shared_->stopping) return;
    writing_ = false;
    if (buffer_.size() == 0) waitingSince_ = Clock::now();
    parser_.emplace();
    parser_->header_limit(8 * 1024);
    parser_->body_limit(1024);
    stream_.expires_after(ioTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                       self->onRead(ec);
                     });
  }

  void onRead(boost::system::error_code ec) {
    if (ec || !stream_.socket().is_open()) return;  // timeout, closed, not HTTP, or stopping
    writing_ = true;
    const auto& req = parser_->get();
    MetricsReply answer = answerMetricsRequest(req.method_string(), req.target(),
                                               shared_->metrics, shared_->live, shared_->status);
    response_ = {};
    response_.version(req.version() == 10 ? 10 : 11);
    response_.result(answer.status);
    response_.set(http::field::content_type, answer.contentType);
    response_.set(http::field::cache_control, "no-store");
    response_.set("X-Content-Type-Options", "nosniff");
    response_.set("Content-Security-Policy", statusPagePolicy());
    response_.set("Referrer-Policy", "no-referrer");
    if (answer.status == 405) response_.set(http::field::allow, "GET, HEAD");
    response_.keep_alive(req.keep_alive() && !shared_->stopping);
    if (req.method() == http::verb::head) {
      response_.content_length(answer.body.size());
    } else {
      response_.body() = std::move(answer.body);
      response_.prepare_payload();
    }
    stream_.expires_after(ioTimeout);
    http::async_write(stream_, response_,
                      [self = shared_from_this()](boost::system::error_code wec, std::size_t) {
                        self->onWritten(wec);
                      });
  }

  void onWritten(boost::system::error_code ec) {
    if (ec) return;
    if (response_.keep_alive()) {
      readNext();
      return;
    }
    boost::system::error_code sec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, sec);
  }

  beast::tcp_stream stream_;
  std::shared_ptr<MetricsServer::Shared> shared_;
  beast::flat_buffer buffer_{16 * 1024};
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
  Clock::time_point waitingSince_;
  bool writing_ = false;
};

}  // namespace

bool MetricsServer::Shared::evictLongestWaiting() {
  MetricsSession* oldest = nullptr;
  MetricsSession::Clock::time_point since{};
  for (MetricsSession* s : sessions) {
    auto waiting = s->waitingSince();
    if (waiting && (!oldest || *waiting < since)) {
      oldest = s;
      since = *waiting;
    }
  }
  if (!oldest) return false;
  oldest->close();
  return true;
}

MetricsReply answerMetricsRequest(std::string_view method, std::string_view target,
                                  const CollectorMetrics& metrics,
                                  const std::function<LiveFigures()>& live, StatusCache& status) {
  MetricsReply r;
  r.contentType = "text/plain; charset=utf-8";
  std::string_view path = target.substr(0, target.find('?'));
  if (path != "/" && path != "/metrics" && path != "/status.json") {
    r.status = 404;
    r.body = "Nie ma takiej strony: / (stan), /metrics, /status.json";
    return r;
  }
  if (method != "GET" && method != "HEAD") {
    r.status = 405;
    r.body = "Tylko GET i HEAD";
    return r;
  }
  r.status = 200;
  if (path == "/metrics") {
    r.contentType = std::string(expositionContentType);
    r.body = metrics.renderExposition(live());
    return r;
  }
  auto rendered = status.get(metrics, live, std::chrono::system_clock::now(),
                             std::chrono::steady_clock::now());
  if (path == "/status.json") {
    r.contentType = "application/json";
    r.body = rendered->json;
  } else {
    r.contentType = "text/html; charset=utf-8";
    r.body = rendered->page;
  }
  return r;
}

MetricsServer::MetricsServer(asio::io_context& ioc, CollectorMetrics& metrics,
                             std::function<LiveFigures()> live)
    : shared_(std::make_shared<Shared>(metrics, std::move(live))), acceptor_(ioc), retryAccept_(ioc) {}

MetricsServer::~MetricsServer() {
  // Sessions still held by the event loop's handlers must not reach back.
  shared_->stopping = true;
}

bool MetricsServer::listen(const std::string& host, std::uint16_t port, std::string& error) {
  return openListener(acceptor_, host, port, " for metrics", error);
}

std::string MetricsServer::localAddress() const { return listenerAddress(acceptor_); }

void MetricsServer::start() { accept(); }

void MetricsServer::accept() {
  acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    if (shared_->stopping || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of file descriptors, or a connection gone before it was taken:
      // wait a little rather than spin on the same error.
      retryAccept_.expires_after(std::chrono::milliseconds(100));
      retryAccept_.async_wait([this](boost::system::error_code tec) {
        if (!tec && !shared_->stopping) accept();
      });
      return;
    }
    if (shared_->sessions.size() < maxConnections || shared_->evictLongestWaiting()) {
      std::make_shared<MetricsSession>(std::move(socket), shared_)->start();
    } else {
      boost::system::error_code cec;
      socket.close(cec);
    }
    accept();
  });
}

void MetricsServer::stop() {
  shared_->stopping = true;
  boost::system::error_code ec;
  acceptor_.close(ec);
  retryAccept_.cancel();
  // close() may end a session at once, which changes the set.
  std::vector<MetricsSession*> open(shared_->sessions.begin(), shared_->sessions.end());
  for (MetricsSession* s : open) {
    if (shared_->sessions.count(s)) s->close();
  }
}

}  // namespace kelvra::collector
