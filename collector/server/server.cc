#include "server/server.h"

#include <boost/asio/post.hpp>
#include <cstdlib>
#include <csignal>
#include <memory>
#include <utility>

#include "server/listener.h"
#include "server/session.h"

namespace kelvra::collector {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// After the grace time of a shutdown, how long the writer may take to finish
// (half of it committing what is queued, then the commit under way is
// interrupted) before the process exits without it.
constexpr std::chrono::milliseconds writerStopTime{500};

// Accepting pauses this long after running out of file descriptors, and
// this long after any other failure.
constexpr std::chrono::milliseconds outOfFilesPause{500};
constexpr std::chrono::milliseconds acceptFailedPause{100};

}  // namespace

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
  return openListener(acceptor_, config_.host, config_.port, "", error);
}

std::string Server::localAddress() const { return listenerAddress(acceptor_); }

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

}  // namespace kelvra::collector
