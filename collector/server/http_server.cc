#include "server/http_server.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

#include "build_config.h"
#include "observe/clock_watch.h"
#include "observe/figure_watch.h"
#include "deadline.h"
#include "server/address_quota.h"
#include "server/dispatch.h"
#include "server/group_commit.h"
#include "observe/line_log.h"
#include "log/public_log.h"
#include "pages/lookup_page.h"
#include "observe/metrics.h"
#include "server/metrics_server.h"

namespace kelvra::collector {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view continueLine = "HTTP/1.1 100 Continue\r\n\r\n";

// After refusing a request whose body was not read, the connection is closed
// only once the client has stopped sending or this much time has passed:
// closing with unread bytes would reset the connection and could destroy the
// reply before the client reads it.
constexpr std::chrono::milliseconds lingerTime{2000};
constexpr std::size_t lingerBytes = 1 << 20;

// Files the process needs besides its connections: the standard streams,
// the listener, the event loop's own (epoll, its interrupter, the signal
// pipe, timers) and the store's (SQLite's database, journal and shared
// memory; PostgreSQL's socket), about 15 in all, with room to spare. The
// connections get the rest of the open-files limit.
constexpr std::uint64_t reservedFiles = 32;

// After the grace time of a shutdown, how long the writer may take to finish
// (half of it committing what is queued, then the commit under way is
// interrupted) before the process exits without it.
constexpr std::chrono::milliseconds writerStopTime{500};

// Accepting pauses this long after running out of file descriptors, and
// this long after any other failure.
constexpr std::chrono::milliseconds outOfFilesPause{500};
constexpr std::chrono::milliseconds acceptFailedPause{100};

// A piece of the client's request made safe for the log: printable ASCII
// only, at most `limit` characters.
std::string printable(std::string_view text, std::size_t limit) {
  std::string out;
  for (char c : text.substr(0, limit)) out += (c >= 0x21 && c <= 0x7e) ? c : '?';
  if (text.size() > limit) out += "...";
  return out.empty() ? "-" : out;
}

class Session;

/// The listener and what all sessions share.
class Server {
 public:
  Server(const ServerConfig& config, Store& store, LineLog& log, std::size_t maxConnections,
         CollectorMetrics& metrics, AddressQuota& quota)
      : config_(config),
        store_(store),
        log_(log),
        maxConnections_(maxConnections),
        metrics_(metrics),
        quota_(quota),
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
  tcp::endpoint localEndpoint() const {
    boost::system::error_code ec;
    return acceptor_.local_endpoint(ec);
  }
  int run();

  const ServerConfig& config() const { return config_; }
  Store& store() { return store_; }
  GroupCommit& commits() { return commits_; }
  LineLog& log() { return log_; }
  bool stopping() const { return stopping_; }
  /// Connections open now (for the metrics).
  std::size_t openConnections() const { return sessions_.size(); }
  CollectorMetrics& metrics() { return metrics_; }
  AddressQuota& quota() { return quota_; }
  asio::io_context& context() { return ioc_; }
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
  void onAccept(boost::system::error_code ec, tcp::socket socket);
  void beginShutdown();

  const ServerConfig& config_;
  Store& store_;
  LineLog& log_;
  const std::size_t maxConnections_;
  CollectorMetrics& metrics_;
  AddressQuota& quota_;  // settled from the writer's completions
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
  asio::io_context ioc_{1};
  tcp::acceptor acceptor_{ioc_};
  asio::signal_set signals_{ioc_};
  asio::steady_timer retryAccept_{ioc_};
  asio::steady_timer shutdownTimer_{ioc_};
};

/// One connection: reads a request, decides, waits for the commit, writes
/// the reply, and again while the connection is kept alive.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Server& server)
      : stream_(std::move(socket)), server_(server), commitTimer_(stream_.get_executor()) {
    boost::system::error_code ec;
    auto remote = stream_.socket().remote_endpoint(ec);
    peer_ = ec ? std::string("-") : remote.address().to_string();
    server_.sessionOpened(this);
  }
  ~Session() { server_.sessionClosed(this); }

  void start() { readNext(); }

  /// The server stops: a connection with no request under way closes now;
  /// one whose request was read finishes it and then closes.
  void shutdown() {
    if (!answering_) {
      stream_.cancel();
      boost::system::error_code ec;
      stream_.socket().close(ec);
      return;
    }
    // A request still waiting for its commit is answered 503 within the
    // grace time rather than cut off silently at its end.
    auto left = server_.config().shutdownGrace / 2;
    if (awaitedCommit_ != 0 && commitTimer_.expiry() - Clock::now() > left)
      awaitCommitFor(awaitedCommit_, left);
  }

 private:
  void readNext();
  void onFirstBytes(boost::system::error_code ec, std::size_t n);
  void readHeader();
  void onHeader(boost::system::error_code ec);
  void readBody();
  void onBody(boost::system::error_code ec);
  /// The public log's answer for a target below /log/ (404 without a log).
  Reply logReply(std::string_view target) const;
  /// The lookup page for /sprawdz[?sha256=...] (404 without a log).
  Reply lookupPage(std::string_view target) const;
  void onCommitted(std::uint64_t ticket, CommitResult result);
  /// Queues a submission from an address at its limit as a lookup only: a
  /// repeat gets its receipt, a new checksum 429.
  void lookUpOverLimit(Submission submission);
  void onLookedUp(std::uint64_t ticket, const std::string& address, FindResult found);
  void onCommitOverdue(std::uint64_t ticket);
  void awaitCommitFor(std::uint64_t ticket, Clock::duration limit);
  void reply(Reply r, bool close);
  void onWritten(boost::system::error_code ec);
  void linger();
  void refuseUnreadable(boost::system::error_code ec);
  /// Runs one step of the exchange: what it throws ends this connection
  /// with a log line, and nothing else.
  template <class Step>
  void guard(Step step) {
    try {
      step();
    } catch (const std::exception& e) {
      fail(e.what());
    } catch (...) {
      fail("unknown exception");
    }
  }
  void fail(std::string_view what);
  /// The request's log line; `outcome` is the status sent, or "dropped".
  void logRequest(std::string_view outcome);

  beast::tcp_stream stream_;
  Server& server_;
  std::string peer_;
  beast::flat_buffer buffer_{16 * 1024};
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
  // A request has been read and its reply is not yet written: shutdown lets
  // it finish.
  bool answering_ = false;
  // A reply has been written: from now on the connection may idle between
  // requests for the longer limit.
  bool carried_ = false;
  Clock::time_point started_;
  std::string logMethod_;
  std::string logPath_;
  std::string logChecksum_;
  std::size_t lingered_ = 0;
  std::array<char, 4096> scratch_{};
  // The commit this session's request waits for (0: none), and its deadline.
  // A completion with another ticket belongs to a request already answered.
  std::uint64_t awaitedCommit_ = 0;
  std::uint64_t lastTicket_ = 0;
  asio::steady_timer commitTimer_;
};

void Server::sessionClosed(Session* s) {
  sessions_.erase(s);
  if (finished_) return;  // sessions released while the event loop is torn down
  if (stopping_) {
    if (sessions_.empty()) {
      shutdownTimer_.cancel();
      signals_.cancel();
    }
    return;
  }
  if (!accepting_ && sessions_.size() < maxConnections_) accept();
}

bool Server::listen(std::string& error) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(config_.host, ec);
  if (ec) {
    error = "not an IP address: " + config_.host;
    return false;
  }
  tcp::endpoint endpoint(address, config_.port);
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error = "cannot listen on " + config_.host + ":" + std::to_string(config_.port) + ": " +
            ec.message();
    return false;
  }
  return true;
}

void Server::accept() {
  accepting_ = true;
  acceptor_.async_accept(
      [this](boost::system::error_code ec, tcp::socket socket) { onAccept(ec, std::move(socket)); });
}

void Server::onAccept(boost::system::error_code ec, tcp::socket socket) {
  accepting_ = false;
  if (stopping_) return;
  if (ec) {
    if (ec == asio::error::operation_aborted) return;
    // Out of file descriptors, or a connection gone before it was taken:
    // wait a little rather than spin on the same error. Running out of
    // descriptors repeats until a connection ends; it is logged once.
    bool outOfFiles = ec == asio::error::no_descriptors ||
                      ec == boost::system::errc::too_many_files_open_in_system;
    if (!outOfFiles) {
      log_.write("accept: " + ec.message());
    } else if (acceptsSkipped_++ == 0) {
      log_.write("accept: " + ec.message() + " (pausing)");
    }
    accepting_ = true;
    retryAccept_.expires_after(outOfFiles ? outOfFilesPause : acceptFailedPause);
    retryAccept_.async_wait([this](boost::system::error_code tec) {
      accepting_ = false;
      if (!tec && !stopping_ && sessions_.size() < maxConnections_) accept();
    });
    return;
  }
  if (acceptsSkipped_ > 0) {
    log_.write("accept: resumed after " + std::to_string(acceptsSkipped_) +
               " attempts failed for want of file descriptors");
    acceptsSkipped_ = 0;
  }
  try {
    std::make_shared<Session>(std::move(socket), *this)->start();
  } catch (const std::exception& e) {
    // The new connection is closed with its socket; the listener goes on.
    log_.write(std::string("accept: ") + e.what());
  }
  // At the cap, new connections wait in the kernel's listen queue until a
  // session ends (sessionClosed resumes accepting).
  if (sessions_.size() < maxConnections_) accept();
}

void Server::beginShutdown() {
  if (stopping_) return;
  stopping_ = true;
  boost::system::error_code ec;
  acceptor_.close(ec);
  retryAccept_.cancel();
  for (auto& stop : onStop_) stop();
  log_.write("stopping: " + std::to_string(sessions_.size()) + " open connections");
  // shutdown() may end a session at once, which changes the set.
  std::vector<Session*> open(sessions_.begin(), sessions_.end());
  for (Session* s : open) {
    if (sessions_.count(s)) s->shutdown();
  }
  if (sessions_.empty()) {
    signals_.cancel();
    return;
  }
  shutdownTimer_.expires_after(config_.shutdownGrace);
  shutdownTimer_.async_wait([this](boost::system::error_code tec) {
    if (tec) return;
    log_.write("stopping: " + std::to_string(sessions_.size()) +
               " connections still open after the grace time; closing them");
    ioc_.stop();
  });
}

int Server::run() {
  boost::system::error_code ec;
  signals_.add(SIGTERM, ec);
  if (!ec) signals_.add(SIGINT, ec);
  // A closed terminal or a reload by mistake stops the server in order too.
  if (!ec) signals_.add(SIGHUP, ec);
  if (ec) {
    log_.write("kelvra-collector: cannot catch SIGTERM, SIGINT and SIGHUP: " + ec.message());
    return 1;
  }
  signals_.async_wait([this](boost::system::error_code sec, int) {
    if (!sec) beginShutdown();
  });
  accept();
  // A handler that throws leaves run(), which then goes on where it was;
  // sessions catch their own (Session::guard), so this is the last resort.
  for (;;) {
    try {
      ioc_.run();
      break;
    } catch (const std::exception& e) {
      log_.write(std::string("kelvra-collector: event loop: ") + e.what());
    } catch (...) {
      log_.write("kelvra-collector: event loop: unknown exception");
    }
  }
  finished_ = true;
  // Every session answered (or the grace time ran out): commits still queued
  // complete before the writer stops, briefly. A commit that hangs (a
  // database that stopped answering) is interrupted, and one that does not
  // end even then is left behind with the process: nobody waits for it.
  if (!commits_.stopWithin(writerStopTime)) {
    log_.write("stopped with a commit still running after " +
               std::to_string(commits_.submissions()) + " submissions; exiting without it");
    log_.stop();  // _Exit runs no destructor: the log's last lines go out first
    std::_Exit(1);
  }
  log_.write("stopped after " + std::to_string(commits_.submissions()) + " submissions in " +
             std::to_string(commits_.batches()) + " commits");
  return 0;
}

void Session::readNext() {
  parser_.emplace();
  parser_->header_limit(server_.config().headerLimit);
  // The declared length is judged by the rules once the head is read; the
  // limit for the body itself is set before reading it.
  parser_->body_limit(boost::none);
  logMethod_ = "-";
  logPath_ = "-";
  logChecksum_ = "-";
  if (server_.stopping()) return;  // the session ends here
  if (buffer_.size() > 0) {
    readHeader();  // a pipelined request is already here
    return;
  }
  answering_ = false;
  // A connection that has not yet carried a request gets the short limit:
  // one that never says anything must not hold a place for long.
  stream_.expires_after(carried_ ? server_.config().idleTimeout
                                 : server_.config().firstRequestTimeout);
  stream_.async_read_some(buffer_.prepare(4096),
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                            self->guard([&] { self->onFirstBytes(ec, n); });
                          });
}

void Session::onFirstBytes(boost::system::error_code ec, std::size_t n) {
  if (ec) return;  // idle timeout, the client closed, or shutdown
  buffer_.commit(n);
  readHeader();
}

void Session::readHeader() {
  started_ = Clock::now();
  stream_.expires_after(server_.config().requestTimeout);
  http::async_read_header(stream_, buffer_, *parser_,
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                            self->guard([&] { self->onHeader(ec); });
                          });
}

void Session::refuseUnreadable(boost::system::error_code ec) {
  // A request that timed out, or a connection that failed, is dropped with
  // no reply; one that is not HTTP gets its one-line answer.
  if (ec == http::error::header_limit) {
    reply(headerTooLargeReply(), /*close=*/true);
  } else if (ec == http::error::body_limit) {
    reply(bodyTooLargeReply(), /*close=*/true);
  } else if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
             ec != http::error::end_of_stream && ec != http::error::partial_message) {
    reply(malformedRequestReply(), /*close=*/true);
  } else if (ec == beast::error::timeout) {
    logRequest("dropped");  // too slow: the connection is already closed
  }
}

void Session::onHeader(boost::system::error_code ec) {
  if (!ec && !stream_.socket().is_open()) return;  // see onBody
  if (ec) {
    refuseUnreadable(ec);
    return;
  }
  const auto& req = parser_->get();
  logMethod_ = printable(req.method_string(), 16);
  std::string_view target = req.target();
  logPath_ = printable(target.substr(0, target.find('?')), 64);
  if (server_.config().requestHook) server_.config().requestHook(target);

  HeadFacts head;
  head.method = req.method_string();
  head.target = target;
  head.version = req.version();
  for (auto [it, end] = req.equal_range(http::field::content_type); it != end; ++it) {
    head.contentTypes.push_back(it->value());
  }
  for (auto [it, end] = req.equal_range(http::field::transfer_encoding); it != end; ++it) {
    head.transferEncodings.push_back(it->value());
  }
  if (auto length = parser_->content_length()) head.contentLength = *length;
  if (auto it = req.find(http::field::expect); it != req.end()) head.expect = it->value();
  head.bodyPending = !parser_->is_done();
  HeadStep step = dispatchHead(head);
  switch (step.action) {
    case HeadStep::Action::reply:
      reply(std::move(step.reply), step.close);
      return;
    case HeadStep::Action::health:
      reply(healthReply(server_.commits().healthy()), step.close);
      return;
    case HeadStep::Action::publicLog:
      reply(logReply(target), step.close);
      return;
    case HeadStep::Action::lookupPage:
      reply(lookupPage(target), step.close);
      return;
    case HeadStep::Action::readBody:
      break;
  }
  if (step.sendContinue) {
    asio::async_write(stream_, asio::buffer(continueLine.data(), continueLine.size()),
                      [self = shared_from_this()](boost::system::error_code wec, std::size_t) {
                        if (!wec) self->guard([&] { self->readBody(); });
                      });
    return;
  }
  readBody();
}

Reply Session::logReply(std::string_view target) const {
  const tlog::PublicLog* log = server_.publicLog();
  if (!log) return notFoundReply();
  std::string_view path = target.substr(0, target.find('?'));
  path.remove_prefix(std::string_view("/log/").size());
  tlog::LogAnswer answer = log->answer(path);
  Reply r;
  r.status = answer.status;
  r.text = std::move(answer.body);
  r.headers.emplace_back("Content-Type", std::move(answer.contentType));
  r.headers.emplace_back("Cache-Control", std::move(answer.cacheControl));
  if (answer.retryAfter) r.headers.emplace_back("Retry-After", std::to_string(retryAfterSeconds));
  return r;
}

Reply Session::lookupPage(std::string_view target) const {
  const tlog::PublicLog* log = server_.publicLog();
  if (!log) return notFoundReply();
  // The same answer as GET /log/lookup/<sha256>: from the log's memory and
  // the store's findWithoutWaiting, never a wait for the store.
  return lookupPageReply(target, tlog::formatVerifierKey(log->verifier()),
                         [log](std::string_view sha256) {
                           tlog::LogAnswer answer = log->answer("lookup/" + std::string(sha256));
                           return LookupAnswer{answer.status, std::move(answer.body)};
                         });
}

void Session::readBody() {
  parser_->body_limit(maxBodySize);
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                     self->guard([&] { self->onBody(ec); });
                   });
}

void Session::onBody(boost::system::error_code ec) {
  // shutdown() closed the socket while this completion was already queued:
  // no reply can reach the client any more, so nothing is stored either.
  if (!ec && !stream_.socket().is_open()) return;
  if (ec) {
    refuseUnreadable(ec);
    return;
  }
  const auto& req = parser_->get();
  BodyFacts body;
  body.body = req.body();
  body.peer = peer_;
  for (auto [it, end] = req.equal_range("X-Forwarded-For"); it != end; ++it) {
    body.forwardedFor.push_back(it->value());
  }
  const auto arrivedAt = std::chrono::steady_clock::now();
  body.now = std::chrono::system_clock::now();
  BodyDecision decision =
      dispatchBody(body, server_.config().rules, server_.config().trustedProxy);
  if (decision.submission) decision.submission->arrivedAt = arrivedAt;
  if (!decision.submission) {
    if (!decision.logNote.empty()) server_.log().write("kelvra-collector: " + decision.logNote);
    reply(std::move(decision.reply), /*close=*/false);
    return;
  }
  logChecksum_ = checksumForLog(decision.submission);
  answering_ = true;
  // A checksum committed before is answered from its stored row at once,
  // not behind the writer (whose commit another process's lock may hold).
  if (auto stored = server_.store().findWithoutWaiting(decision.submission->sha256)) {
    CommitResult repeat{{std::move(*stored), /*created=*/false}, {}};
    server_.metrics().countSubmission(repeat.outcome);
    reply(replyForCommit(repeat, server_.config().rules), /*close=*/false);
    return;
  }
  stream_.expires_never();  // the wait for the commit has a deadline of its own
  // A place within the address's quota is taken before queueing, and given
  // back by the writer unless the commit created the row; an address
  // without one may still get the receipt of a checksum stored before.
  AddressQuota& quota = server_.quota();
  std::string address = decision.submission->remoteAddr;
  if (!quota.reserve(address)) {
    lookUpOverLimit(std::move(*decision.submission));
    return;
  }
  const std::uint64_t ticket = ++lastTicket_;
  // The completion runs on the writer thread: it settles the quota (also
  // for a request answered 503 meanwhile) and hands the result back to
  // this session's event loop. It holds no reference of its own (the
  // commit's timer does, while the session waits), so a session answered
  // 503 meanwhile ends without waiting for a commit that may hang; the one
  // taken on the loop is released there and nowhere else.
  auto executor = stream_.get_executor();
  bool queued = server_.commits().submit(
      std::move(*decision.submission),
      [weak = weak_from_this(), executor, ticket, &quota, address](CommitResult result) mutable {
        quota.settle(address, result.ok() && result.outcome.created);
        asio::post(executor, [weak = std::move(weak), ticket, result = std::move(result)]() mutable {
          if (auto self = weak.lock()) self->guard([&] { self->onCommitted(ticket, std::move(result)); });
        });
      });
  if (!queued) {
    quota.settle(address, /*created=*/false);
    reply(commitFailedReply(), /*close=*/false);
    return;
  }
  awaitCommitFor(ticket, server_.config().commitTimeout);
}

void Session::lookUpOverLimit(Submission submission) {
  const std::uint64_t ticket = ++lastTicket_;
  auto executor = stream_.get_executor();
  bool queued = server_.commits().lookup(
      submission.sha256,
      [weak = weak_from_this(), executor, ticket,
       address = submission.remoteAddr](FindResult found) mutable {
        asio::post(executor, [weak = std::move(weak), ticket, address = std::move(address),
                              found = std::move(found)]() mutable {
          if (auto self = weak.lock())
            self->guard([&] { self->onLookedUp(ticket, address, std::move(found)); });
        });
      });
  if (!queued) {
    reply(commitFailedReply(), /*close=*/false);
    return;
  }
  awaitCommitFor(ticket, server_.config().commitTimeout);
}

void Session::onLookedUp(std::uint64_t ticket, const std::string& address, FindResult found) {
  if (awaitedCommit_ != ticket) return;  // answered 503 already
  awaitedCommit_ = 0;
  commitTimer_.cancel();
  if (!found.ok()) {
    server_.log().write("lookup failed: " + found.error);
    reply(commitFailedReply(), /*close=*/false);
    return;
  }
  if (found.row) {
    CommitResult repeat{{std::move(*found.row), /*created=*/false}, {}};
    server_.metrics().countSubmission(repeat.outcome);
    reply(replyForCommit(repeat, server_.config().rules), /*close=*/false);
    return;
  }
  server_.metrics().countRefusedOverAddressLimit();
  if (server_.quota().firstRefusal(address)) {
    server_.log().write("kelvra-collector: " + address + " has stored " +
                        std::to_string(server_.quota().limit()) +
                        " new checksums, the limit per address (--max-new-per-address); its "
                        "further new checksums are refused with 429");
  }
  reply(overAddressLimitReply(), /*close=*/false);
}

void Session::awaitCommitFor(std::uint64_t ticket, Clock::duration limit) {
  awaitedCommit_ = ticket;
  commitTimer_.expires_after(limit);  // cancels a wait set before
  commitTimer_.async_wait([self = shared_from_this(), ticket](boost::system::error_code tec) {
    if (!tec) self->onCommitOverdue(ticket);
  });
}

void Session::onCommitOverdue(std::uint64_t ticket) {
  if (awaitedCommit_ != ticket) return;
  awaitedCommit_ = 0;
  // Its outcome is unknown: it may still commit, and a repeat then gets the
  // stored receipt. Never a 200 for it from here on.
  server_.log().write(server_.stopping() ? "commit not complete while stopping"
                                         : "commit not complete within " +
                                               std::to_string(server_.config().commitTimeout.count()) +
                                               " ms");
  reply(commitFailedReply(), /*close=*/false);
}

void Session::onCommitted(std::uint64_t ticket, CommitResult result) {
  if (awaitedCommit_ != ticket) return;  // answered 503 already
  awaitedCommit_ = 0;
  commitTimer_.cancel();
  if (!result.ok()) {
    server_.log().write("commit failed: " + result.error);
  } else {
    server_.metrics().countSubmission(result.outcome);
  }
  reply(replyForCommit(result, server_.config().rules), /*close=*/false);
}

void Session::reply(Reply r, bool close) {
  answering_ = true;
  const auto& req = parser_->get();
  response_ = {};
  response_.version(req.version() == 10 ? 10 : 11);
  response_.result(r.status);
  response_.set(http::field::content_type, "text/plain; charset=utf-8");
  for (const auto& [name, value] : r.headers) response_.set(name, value);
  response_.keep_alive(!close && !server_.stopping() && req.keep_alive());
  if (req.method() == http::verb::head) {
    response_.content_length(r.text.size());  // the length the body would have
  } else {
    response_.body() = std::move(r.text);
    response_.prepare_payload();
  }
  stream_.expires_after(server_.config().writeTimeout);
  http::async_write(stream_, response_,
                    [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                      self->guard([&] { self->onWritten(ec); });
                    });
}

void Session::logRequest(std::string_view outcome) {
  auto took = std::chrono::duration<double, std::milli>(Clock::now() - started_).count();
  char ms[32];
  std::snprintf(ms, sizeof ms, "%.1fms", took);
  server_.log().write(logMethod_ + " " + logPath_ + " " + std::string(outcome) + " " + ms + " " +
                      logChecksum_);
}

void Session::fail(std::string_view what) {
  server_.log().write(logMethod_ + " " + logPath_ + " failed: " + std::string(what) +
                      "; connection closed");
  answering_ = false;
  stream_.cancel();
  boost::system::error_code ec;
  stream_.socket().close(ec);
}

void Session::onWritten(boost::system::error_code ec) {
  server_.metrics().countResponse(response_.result_int(),
                                  std::chrono::duration<double>(Clock::now() - started_).count());
  logRequest(std::to_string(response_.result_int()));
  if (ec) return;
  carried_ = true;
  if (response_.keep_alive()) {
    readNext();
    return;
  }
  boost::system::error_code sec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, sec);
  if (parser_->is_done() || server_.stopping()) return;  // nothing unread: close now
  answering_ = false;
  stream_.expires_after(lingerTime);
  linger();
}

void Session::linger() {
  stream_.async_read_some(asio::buffer(scratch_),
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                            self->lingered_ += n;
                            if (!ec && self->lingered_ < lingerBytes) self->linger();
                          });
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

}  // namespace

int runServer(const ServerConfig& config, Store& store, LineLog& log) {
  if (config.signingKey && !store.keepsPublicLog()) {
    log.write("kelvra-collector: --signing-key: this database cannot keep a public log");
    return 1;
  }
  std::size_t maxConnections = config.maxConnections;
  if (maxConnections == 0) {
    std::string error;
    auto files = raiseOpenFilesLimit(error);
    if (!files) {
      log.write("kelvra-collector: " + error);
      files = 1024;
    }
    // Never more connections than descriptors left for them (at least one,
    // however small the limit); at most 16384, where the buffers of the
    // connections reach some hundreds of megabytes.
    maxConnections = static_cast<std::size_t>(std::clamp<std::uint64_t>(
        *files > reservedFiles ? *files - reservedFiles : 1, 1, 16384));
  }
  // The public log follows the store on a thread of its own, started
  // first: on a large stage its reading of every row runs beside the
  // counting below. The writer it asks about arrivals still pending exists
  // only once the server does. After the server has stopped (the writer's
  // last commit done) it reads what is left and signs a last checkpoint.
  std::atomic<Server*> running{nullptr};
  std::optional<tlog::PublicLog> publicLog;
  if (config.signingKey) {
    tlog::PublicLogConfig logConfig;
    logConfig.key = *config.signingKey;
    if (auto seconds = kelvra::parseDeadline(config.rules.deadline)) {
      logConfig.deadlineMs = *seconds * 1000;
    }
    logConfig.commitBudget = config.commitTimeout;
    publicLog.emplace(store, std::move(logConfig), [&log](std::string line) { log.write(std::move(line)); },
                      [&running]() -> std::optional<std::int64_t> {
                        Server* server = running.load();
                        // Before the server exists nothing is pending, but
                        // the deadline checkpoint waits for it all the same.
                        if (!server) return std::numeric_limits<std::int64_t>::min();
                        return server->commits().oldestPendingArrivalMs();
                      });
    publicLog->start();
  }
  // The figures start from what the store holds, so the page's totals and
  // plot include what came before this start.
  CollectorMetrics metrics(config.rules.deadline, std::string(kelvra::programVersion));
  std::string error;
  if (!metrics.seedFromStore(store, error)) {
    log.write("kelvra-collector: cannot count the stored submissions for the metrics: " + error);
  }
  // Each address's new checksums so far, counted before the first request
  // is taken, so that a restart gives no address its quota again.
  AddressQuota quota(config.maxNewPerAddress);
  if (config.maxNewPerAddress != 0 &&
      !store.countRowsByAddress(
          [&quota](const std::string& address, std::uint64_t rows) { quota.addStored(address, rows); },
          error)) {
    // A database not reachable yet (PostgreSQL) must not keep the server
    // from starting: the counts then begin at this start, and the line
    // says so.
    log.write("kelvra-collector: cannot count the stored submissions per address: " + error +
              "; each address is counted from this start on");
  }
  Server server(config, store, log, maxConnections, metrics, quota);
  if (!server.listen(error)) {
    log.write("kelvra-collector: " + error);
    return 1;
  }
  auto logLine = [&log](std::string line) { log.write(std::move(line)); };
  std::optional<MetricsServer> metricsServer;
  if (config.metricsHost) {
    metricsServer.emplace(server.context(), metrics, [&server, &log] {
      LiveFigures live{server.commits().queued(), server.commits().healthy(), log.dropped(),
                       server.openConnections()};
      if (const tlog::PublicLog* shown = server.publicLog()) {
        live.publicLog = PublicLogFigures{tlog::formatVerifierKey(shown->verifier()),
                                          shown->publishedSize(), shown->deadlineCheckpoint()};
      }
      return live;
    });
    if (!metricsServer->listen(*config.metricsHost, config.metricsPort, error)) {
      log.write("kelvra-collector: " + error);
      return 1;
    }
  }
  // Whether the store answers, and the figures of the store and the
  // process, are read on a thread of their own: requests load what it kept.
  FigureWatch figures([&server, &store, &metrics] {
    server.commits().probeStore();
    refreshSlowFigures(store, metrics);
  });
  if (!figures.start(error)) {
    log.write("kelvra-collector: " + error);
    return 1;
  }
  ClockWatch clock(server.context(), metrics, logLine);
  auto local = server.localEndpoint();
  std::string address = local.address().to_string();
  if (local.address().is_v6()) address = "[" + address + "]";
  // A deadline already behind the clock is worth a word: every new checksum
  // will be refused as late, which a forgotten --deadline also causes.
  bool passed = !kelvra::checkDate(std::chrono::system_clock::now(), config.rules.deadline);
  log.write("kelvra-collector: listening on " + address + ":" + std::to_string(local.port()) +
            ", deadline " + config.rules.deadline + " 00:00:00 UTC" +
            (passed ? " (passed: new checksums are stored as late)" : "") + ", at most " +
            std::to_string(maxConnections) + " connections");
  if (metricsServer) {
    log.write("kelvra-collector: metrics and status page on http://" +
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
    log.write("kelvra-collector: public log " + config.signingKey->name + " at /log/, verifier key " +
              tlog::formatVerifierKey(publicLog->verifier()));
  }
  int status = server.run();
  if (publicLog) {
    server.commits().onStored(nullptr);
    running.store(nullptr);
    publicLog->stop();
    if (auto note = publicLog->checkpoint()) {
      log.write("kelvra-collector: public log stopped at tree size " +
                std::to_string(publicLog->publishedSize()));
    }
  }
  return status;
}

}  // namespace kelvra::collector
