#include "server/session.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <utility>

#include "publish/public_log.h"
#include "pages/lookup_page.h"
#include "server/dispatch.h"
#include "server/server.h"

namespace kelvra::collector {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view continueLine = "HTTP/1.1 100 Continue\r\n\r\n";

// After refusing a request whose body was not read, the connection is closed
// only once the client has stopped sending or this much time has passed:
// closing with unread bytes would reset the connection and could destroy the
// reply before the client reads it.
constexpr std::chrono::milliseconds lingerTime{2000};
constexpr std::size_t lingerBytes = 1 << 20;

// A piece of the client's request made safe for the log: printable ASCII
// only, at most `limit` characters.
std::string printable(std::string_view text, std::size_t limit) {
  std::string out;
  for (char c : text.substr(0, limit)) out += (c >= 0x21 && c <= 0x7e) ? c : '?';
  if (text.size() > limit) out += "...";
  return out.empty() ? "-" : out;
}

/// The public log's answer for a target below /log/ (404 without a log).
/// A lookup may carry the receipt code a contestant typed (?receipt=).
Reply logReply(const PublicLog* log, std::string_view target) {
  if (!log) return notFoundReply();
  const auto q = target.find('?');
  std::string_view path = target.substr(0, q);
  path.remove_prefix(std::string_view("/log/").size());
  LogAnswer answer;
  if (path.starts_with("lookup/")) {
    std::optional<std::string> receipt;
    if (q != std::string_view::npos) receipt = queryParameter(target.substr(q + 1), "receipt");
    answer = log->lookupAnswer(path.substr(std::string_view("lookup/").size()), receipt);
  } else {
    answer = log->answer(path);
  }
  Reply r;
  r.status = answer.status;
  r.text = std::move(answer.body);
  r.headers.emplace_back("Content-Type", std::move(answer.contentType));
  r.headers.emplace_back("Cache-Control", std::move(answer.cacheControl));
  if (answer.retryAfter) r.headers.emplace_back("Retry-After", std::to_string(retryAfterSeconds));
  return r;
}

/// The lookup page for /sprawdz[?sha256=...] (404 without a log).
Reply lookupPage(const PublicLog* log, std::string_view target) {
  if (!log) return notFoundReply();
  // The same answer as GET /log/lookup/<sha256>: from the log's memory and
  // the store's findWithoutWaiting, never a wait for the store.
  return lookupPageReply(target, tlog::formatVerifierKey(log->verifier()),
                         [log](std::string_view sha256, std::string_view receipt) {
                           LogAnswer answer = log->lookupAnswer(
                               sha256, receipt.empty() ? std::nullopt
                                                       : std::optional<std::string_view>(receipt));
                           return LookupAnswer{answer.status, std::move(answer.body)};
                         });
}

}  // namespace

Session::Session(StreamSocket socket, EventLoop& loop, Server& server, ConnectionSlot slot)
    : slot_(std::move(slot)),
      stream_(std::move(socket)),
      loop_(loop),
      server_(server),
      wait_(*this, loop, server, stream_.get_executor()) {
  // Only the reverse proxy can reach the Unix socket (its file's mode).
  peerIsProxy_ = !server_.config().socketPath.empty();
  bool local = false;
  peer_ = peerAddress(stream_.socket(), local);
  loop_.sessionOpened(this);
}

Session::~Session() { loop_.sessionClosed(this); }

void Session::shutdown() {
  if (!answering_) {
    stream_.cancel();
    boost::system::error_code ec;
    stream_.socket().close(ec);
    return;
  }
  // A request still waiting for its commit is answered 503 within the
  // grace time rather than cut off silently at its end.
  wait_.shorten(server_.config().shutdownGrace / 2);
}

void Session::readNext() {
  parser_.emplace();
  parser_->header_limit(server_.config().headerLimit);
  // The declared length is judged by the rules once the head is read; the
  // limit for the body itself is set before reading it.
  parser_->body_limit(boost::none);
  eventMethod_ = "-";
  eventPath_ = "-";
  eventChecksum_ = "-";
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
  eventMethod_ = printable(req.method_string(), 16);
  std::string_view target = req.target();
  eventPath_ = printable(target.substr(0, target.find('?')), 64);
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
      reply(logReply(server_.publicLog(), target), step.close);
      return;
    case HeadStep::Action::lookupPage:
      reply(lookupPage(server_.publicLog(), target), step.close);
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
  body.peerIsProxy = peerIsProxy_;
  for (auto [it, end] = req.equal_range("X-Forwarded-For"); it != end; ++it) {
    body.forwardedFor.push_back(it->value());
  }
  const auto& clock = server_.config().arrivalClock;
  body.now = clock ? clock->now() : std::chrono::system_clock::now();
  const auto arrivedAt = std::chrono::steady_clock::now();
  BodyDecision decision =
      dispatchBody(body, server_.config().rules, server_.config().trustedProxy);
  if (decision.submission) decision.submission->arrivedAt = arrivedAt;
  if (!decision.submission) {
    if (!decision.eventNote.empty()) server_.events().write("kelvra-collector: " + decision.eventNote);
    reply(std::move(decision.reply), /*close=*/false);
    return;
  }
  eventChecksum_ = checksumForEvents(decision.submission);
  answering_ = true;
  stream_.expires_never();  // the wait for the commit has a deadline of its own
  wait_.answer(std::move(*decision.submission));
}

void Session::committed(std::uint64_t ticket, CommitResult result) {
  guard([&] { wait_.committed(ticket, std::move(result)); });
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
  server_.events().write(eventMethod_ + " " + eventPath_ + " " + std::string(outcome) + " " + ms + " " +
                      eventChecksum_);
}

void Session::fail(std::string_view what) {
  server_.events().write(eventMethod_ + " " + eventPath_ + " failed: " + std::string(what) +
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
  stream_.socket().shutdown(asio::socket_base::shutdown_send, sec);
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

}  // namespace kelvra::collector
