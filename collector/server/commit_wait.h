// The part of one connection that waits for the writer: a submission
// queued for its commit within its address's quota, or looked up behind the
// commits when the address is at its limit; the deadline of that wait; and
// the answer once the writer has one. Lives inside its Session, on its loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "server/batch_commit.h"
#include "store/store.h"

namespace kelvra::collector {

class EventLoop;
class Server;
class Session;

class CommitWait {
 public:
  using Clock = std::chrono::steady_clock;

  /// Waits for `session`, whose socket runs on `executor` of `loop`.
  CommitWait(Session& session, EventLoop& loop, Server& server,
             const boost::asio::any_io_executor& executor);
  CommitWait(const CommitWait&) = delete;
  CommitWait& operator=(const CommitWait&) = delete;

  /// Answers `submission`, the body of a whole request: from its stored row
  /// at once when it was committed before; else after its commit, or after
  /// a lookup when its address is at its limit; 503 when that takes longer
  /// than the commit timeout.
  void answer(Submission submission);

  /// On the session's loop: the commit of the request with `ticket` has
  /// ended. A result for a request already answered is dropped.
  void committed(std::uint64_t ticket, CommitResult result);

  /// The server stops: a wait that would end later than `left` from now
  /// ends then.
  void shorten(Clock::duration left);

 private:
  /// Queues a submission from an address at its limit as a lookup only: a
  /// repeat gets its receipt, a new checksum 429.
  void lookUpOverLimit(Submission submission);
  void onLookedUp(std::uint64_t ticket, const std::string& address, FindResult found);
  void onCommitOverdue(std::uint64_t ticket);
  void awaitFor(std::uint64_t ticket, Clock::duration limit);

  Session& session_;
  EventLoop& loop_;
  Server& server_;
  // The ticket this session's request waits for (0: none). A completion
  // with another ticket belongs to a request already answered.
  std::uint64_t awaited_ = 0;
  std::uint64_t lastTicket_ = 0;
  // The address of the request being answered: a repeat names its receipt
  // only to the checksum's first sender.
  std::string requester_;
  boost::asio::steady_timer timer_;
};

}  // namespace kelvra::collector
