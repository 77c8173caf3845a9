#include "server/server.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <thread>
#include <utility>

#include "server/listener.h"
#include "server/session.h"

namespace kelvra::collector {

namespace asio = boost::asio;

namespace {

// After the grace time of a shutdown, how long the writer may take to finish
// (half of it committing what is queued, then the commit under way is
// interrupted) before the process exits without it.
constexpr std::chrono::milliseconds writerStopTime{500};

// Accepting pauses this long after running out of file descriptors, and
// this long after any other failure.
constexpr std::chrono::milliseconds outOfFilesPause{500};
constexpr std::chrono::milliseconds acceptFailedPause{100};
// While accepting keeps running out of file descriptors, its pause is
// logged at most this often.
constexpr std::chrono::seconds outOfFilesLogInterval{60};

}  // namespace

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
  if (this != &other) {
    release();
    server_ = other.server_;
    other.server_ = nullptr;
  }
  return *this;
}

void ConnectionSlot::release() noexcept {
  if (server_) server_->connectionClosed();
  server_ = nullptr;
}

void EventLoop::adopt(StreamSocket socket, ConnectionSlot slot) {
  if (server_.stopping()) return;  // the socket closes with its slot
  try {
    std::make_shared<Session>(std::move(socket), *this, server_, std::move(slot))->start();
  } catch (const std::exception& e) {
    // The new connection is closed with its socket; the loop goes on.
    server_.events().write(std::string("accept: ") + e.what());
  }
}

bool EventLoop::open(std::string& error) {
  try {
    // A timer needs the loop's reactor, which makes all three.
    asio::steady_timer ready(ioc_);
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

void EventLoop::shutdownSessions() {
  busy_.reset();
  // shutdown() may end a session at once, which changes the set.
  std::vector<Session*> open(sessions_.begin(), sessions_.end());
  for (Session* s : open) {
    if (sessions_.count(s)) s->shutdown();
  }
}

void EventLoop::deliver(std::weak_ptr<Session> session, std::uint64_t ticket,
                        CommitResult result) {
  std::lock_guard lock(deliveredMutex_);
  delivered_.push_back({std::move(session), ticket, std::move(result)});
  if (handOverPosted_) return;
  // A failed post leaves the flag down: the next delivery tries again, and
  // a session that waits too long meanwhile is answered by its own timer.
  asio::post(ioc_, [this] { handOver(); });
  handOverPosted_ = true;
}

void EventLoop::handOver() {
  {
    std::lock_guard lock(deliveredMutex_);
    handOverPosted_ = false;
    std::swap(delivered_, handing_);
  }
  for (Delivery& d : handing_) {
    if (auto session = d.session.lock()) session->committed(d.ticket, std::move(d.result));
  }
  handing_.clear();
}

void EventLoop::run(EventWriter& events) {
  // A handler that throws leaves run(), which then goes on where it was;
  // sessions catch their own (Session::guard), so this is the last resort.
  for (;;) {
    try {
      ioc_.run();
      return;
    } catch (const std::exception& e) {
      events.write(std::string("kelvra-collector: event loop: ") + e.what());
    } catch (...) {
      events.write("kelvra-collector: event loop: unknown exception");
    }
  }
}

Server::Server(const ServerConfig& config, Store& store, EventWriter& events, std::size_t maxConnections,
               CollectorMetrics& metrics, std::size_t threads, AddressQuota& quota)
    : config_(config),
      store_(store),
      events_(events),
      maxConnections_(maxConnections),
      metrics_(metrics),
      quota_(quota),
      commits_(store, config.maxQueued, config.maxBatch, config.commitTimeout, &metrics) {
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
    loops_.push_back(std::make_unique<EventLoop>(*this, i));
  }
  asio::io_context& first = context();
  acceptor_.emplace(first);
  signals_.emplace(first);
  retryAccept_.emplace(first);
  shutdownTimer_.emplace(first);
}

Server::~Server() {
  finished_.store(true);
  commits_.stop();
  shutdownTimer_.reset();
  retryAccept_.reset();
  signals_.reset();
  acceptor_.reset();
  for (auto& loop : loops_) loop.reset();
}

void Server::connectionClosed() noexcept {
  std::size_t left = open_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (finished_.load()) return;  // released while the loops are torn down
  if (stopping()) {
    if (left != 0) return;
    try {
      asio::post(context(), [this] { allClosed(); });
    } catch (...) {
      // Nothing to post with: the grace timer ends the stop instead.
    }
    return;
  }
  if (!pausedAtCap_.load() || !pausedAtCap_.exchange(false)) return;
  try {
    asio::post(context(), [this] {
      if (!accepting_ && !stopping()) acceptOrPause();
    });
  } catch (...) {
    pausedAtCap_.store(true);  // the next connection to end tries again
  }
}

void Server::allClosed() {
  shutdownTimer_->cancel();
  signals_->cancel();
}

bool Server::listen(std::string& error) {
  for (auto& loop : loops_) {
    std::string why;
    if (!loop->open(why)) {
      error = "cannot make event loop " + std::to_string(loop->index() + 1) + " of " +
              std::to_string(loops_.size()) + ": " + why + " (give fewer with --threads)";
      return false;
    }
  }
  if (!config_.socketPath.empty()) {
    return openSocketListener(*acceptor_, config_.socketPath, socketFile_, error);
  }
  return openListener(*acceptor_, config_.host, config_.port, "", error);
}

std::string Server::localAddress() const { return listenerAddress(*acceptor_); }

void Server::accept() {
  accepting_ = true;
  // The connection is accepted straight into the next loop's context, in
  // turn, and handed to that loop.
  EventLoop& target = *loops_[nextLoop_];
  nextLoop_ = (nextLoop_ + 1) % loops_.size();
  try {
    acceptor_->async_accept(target.context(),
                            [this, &target](boost::system::error_code ec, StreamSocket socket) {
                              onAccept(ec, std::move(socket), target);
                            });
  } catch (const std::exception& e) {
    // Nothing was accepted: accepting pauses and tries again, never stops.
    events_.write(std::string("accept: ") + e.what());
    pauseAccepting(acceptFailedPause);
  }
}

void Server::pauseAccepting(std::chrono::milliseconds pause) {
  accepting_ = true;
  retryAccept_->expires_after(pause);
  retryAccept_->async_wait([this](boost::system::error_code tec) {
    accepting_ = false;
    if (!tec && !stopping()) acceptOrPause();
  });
}

void Server::acceptOrPause() {
  if (open_.load() < maxConnections_) {
    accept();
    return;
  }
  // At the cap, new connections wait in the kernel's listen queue until a
  // connection ends on any loop (connectionClosed resumes accepting). One
  // that ended between the test and the flag is seen here.
  pausedAtCap_.store(true);
  if (open_.load() < maxConnections_ && pausedAtCap_.exchange(false)) accept();
}

void Server::onAccept(boost::system::error_code ec, StreamSocket socket, EventLoop& target) {
  accepting_ = false;
  if (stopping()) return;
  if (ec) {
    if (ec == asio::error::operation_aborted) return;
    // Out of file descriptors, or a connection gone before it was taken:
    // wait a little rather than spin on the same error. Running out of
    // descriptors repeats until a connection ends; it is logged once.
    bool outOfFiles = ec == asio::error::no_descriptors ||
                      ec == boost::system::errc::too_many_files_open_in_system;
    if (!outOfFiles) {
      events_.write("accept: " + ec.message());
    } else if (acceptsSkipped_++ == 0) {
      // Connections handed to other loops free their descriptors there, a
      // little later: accepting may run out again just after it resumed.
      // One line says so for every such run of pauses.
      auto now = std::chrono::steady_clock::now();
      if (!pauseLoggedAt_ || now - *pauseLoggedAt_ >= outOfFilesLogInterval) {
        events_.write("accept: " + ec.message() + " (pausing)");
        pauseLoggedAt_ = now;
      }
    }
    pauseAccepting(outOfFiles ? outOfFilesPause : acceptFailedPause);
    return;
  }
  if (acceptsSkipped_ > 0) {
    events_.write("accept: resumed after " + std::to_string(acceptsSkipped_) +
                  " attempts failed for want of file descriptors");
    acceptsSkipped_ = 0;
  }
  open_.fetch_add(1, std::memory_order_acq_rel);
  ConnectionSlot slot(*this);
  try {
    if (&target == loops_.front().get()) {
      target.adopt(std::move(socket), std::move(slot));
    } else {
      asio::post(target.context(),
                 [&target, socket = std::move(socket), slot = std::move(slot)]() mutable {
                   target.adopt(std::move(socket), std::move(slot));
                 });
    }
  } catch (const std::exception& e) {
    // The new connection is closed with its socket; the listener goes on.
    events_.write(std::string("accept: ") + e.what());
  }
  acceptOrPause();
}

void Server::beginShutdown() {
  if (stopping()) return;
  stopping_.store(true, std::memory_order_release);
  boost::system::error_code ec;
  acceptor_->close(ec);
  retryAccept_->cancel();
  for (auto& stop : onStop_) stop();
  events_.write("stopping: " + std::to_string(openConnections()) + " open connections");
  for (auto& loop : loops_) {
    EventLoop* l = loop.get();
    asio::post(l->context(), [l] { l->shutdownSessions(); });
  }
  if (openConnections() == 0) {
    signals_->cancel();
    return;
  }
  shutdownTimer_->expires_after(config_.shutdownGrace);
  shutdownTimer_->async_wait([this](boost::system::error_code tec) {
    if (tec) return;
    events_.write("stopping: " + std::to_string(openConnections()) +
                  " connections still open after the grace time; closing them");
    for (auto& loop : loops_) loop->context().stop();
  });
}

bool Server::catchSignals(std::string& error) {
  if (signalsCaught_) return true;
  boost::system::error_code ec;
  signals_->add(SIGTERM, ec);
  if (!ec) signals_->add(SIGINT, ec);
  // A closed terminal or a reload by mistake stops the server in order too.
  if (!ec) signals_->add(SIGHUP, ec);
  if (ec) {
    error = "cannot catch SIGTERM, SIGINT and SIGHUP: " + ec.message();
    return false;
  }
  signalsCaught_ = true;
  return true;
}

int Server::run() {
  std::string error;
  if (!catchSignals(error)) {
    events_.write("kelvra-collector: " + error);
    return 1;
  }
  // A signal caught before this wait is kept by the set and delivered now.
  signals_->async_wait([this](boost::system::error_code sec, int) {
    if (!sec) beginShutdown();
  });
  accept();
  std::vector<std::thread> threads;
  bool started = true;
  for (std::size_t i = 1; i < loops_.size(); ++i) {
    EventLoop* loop = loops_[i].get();
    try {
      threads.emplace_back([this, loop] { loop->run(events_); });
    } catch (const std::exception& e) {
      // The loops without a thread would hold their connections for good:
      // the server stops before it serves.
      events_.write(std::string("kelvra-collector: cannot start an event loop thread: ") + e.what());
      for (auto& l : loops_) l->context().stop();
      started = false;
      break;
    }
  }
  loops_.front()->run(events_);
  for (auto& t : threads) t.join();
  finished_.store(true);
  // Every session answered (or the grace time ran out): commits still queued
  // complete before the writer stops, briefly. A commit that hangs (a
  // database that stopped answering) is interrupted, and one that does not
  // end even then is left behind with the process: nobody waits for it.
  if (!commits_.stopWithin(writerStopTime)) {
    events_.write("stopped with a commit still running after " +
                  std::to_string(commits_.submissions()) + " submissions; exiting without it");
    events_.stop();  // _Exit runs no destructor: the last event lines go out first
    std::_Exit(1);
  }
  events_.write("stopped after " + std::to_string(commits_.submissions()) + " submissions in " +
                std::to_string(commits_.batches()) + " commits");
  return started ? 0 : 1;
}

}  // namespace kelvra::collector
