// One connection of the submission listener: reads a request, decides,
// waits for the commit, writes the reply, and again while the connection is
// kept alive. Lives on one of its server's event loops and nowhere else.
#pragma once

#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "rules/submission_rules.h"
#include "server/commit_wait.h"
#include "server/group_commit.h"
#include "server/listener.h"
#include "server/server.h"

namespace kelvra::collector {

class EventLoop;
class Server;

class Session : public std::enable_shared_from_this<Session> {
 public:
  using Clock = std::chrono::steady_clock;

  /// `socket` belongs to `loop`'s context; `slot` counts the connection
  /// until the session ends.
  Session(StreamSocket socket, EventLoop& loop, Server& server, ConnectionSlot slot);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void start() { readNext(); }

  /// The server stops: a connection with no request under way closes now;
  /// one whose request was read finishes it and then closes.
  void shutdown();

  /// On this session's loop: the commit of the request with `ticket` has
  /// ended (EventLoop::deliver).
  void committed(std::uint64_t ticket, CommitResult result);

 private:
  friend class CommitWait;  // answers through reply(), runs its steps through guard()

  void readNext();
  void onFirstBytes(boost::system::error_code ec, std::size_t n);
  void readHeader();
  void onHeader(boost::system::error_code ec);
  void readBody();
  void onBody(boost::system::error_code ec);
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

  // First: released last, once the socket is closed.
  ConnectionSlot slot_;
  boost::beast::basic_stream<boost::asio::generic::stream_protocol> stream_;
  EventLoop& loop_;
  Server& server_;
  std::string peer_;
  bool peerIsProxy_ = false;  // connected through the proxy's Unix socket
  boost::beast::flat_buffer buffer_{16 * 1024};
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  boost::beast::http::response<boost::beast::http::string_body> response_;
  // A request has been read and its reply is not yet written: shutdown lets
  // it finish.
  bool answering_ = false;
  // A reply has been written: from now on the connection may idle between
  // requests for the longer limit.
  bool carried_ = false;
  Clock::time_point started_;
  std::string eventMethod_;
  std::string eventPath_;
  std::string eventChecksum_;
  std::size_t lingered_ = 0;
  std::array<char, 4096> scratch_{};
  CommitWait wait_;
};

}  // namespace kelvra::collector
