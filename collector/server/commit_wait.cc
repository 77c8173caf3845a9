#include "server/commit_wait.h"

#include <boost/asio/post.hpp>
#include <utility>

#include "ip_address.h"
#include "server/dispatch.h"
#include "server/server.h"
#include "server/session.h"

namespace kelvra::collector {

namespace asio = boost::asio;

CommitWait::CommitWait(Session& session, EventLoop& loop, Server& server,
                       const asio::any_io_executor& executor)
    : session_(session), loop_(loop), server_(server), timer_(executor) {}

void CommitWait::answer(Submission submission) {
  requester_ = submission.remoteAddr;
  // A checksum committed before is answered from its stored row at once,
  // not behind the writer (whose commit another process's lock may hold).
  if (auto stored = server_.store().findWithoutWaiting(submission.sha256)) {
    CommitResult repeat{{std::move(*stored), /*created=*/false}, {}};
    server_.metrics().countSubmission(repeat.outcome);
    session_.reply(replyForCommit(repeat, server_.config().rules, requester_), /*close=*/false);
    return;
  }
  // A place within the address's quota is taken before queueing, and given
  // back by the writer unless the commit created the row; an address
  // without one may still get the receipt of a checksum stored before.
  AddressQuota& quota = server_.quota();
  std::string address = submission.remoteAddr;
  if (!quota.reserve(address)) {
    lookUpOverLimit(std::move(submission));
    return;
  }
  const std::uint64_t ticket = ++lastTicket_;
  // The completion runs on the writer thread: it settles the quota (also
  // for a request answered 503 meanwhile) and hands the result back to
  // this session's event loop, which takes a whole batch's results for its
  // sessions at once. It holds no reference of its own (the commit's timer
  // does, while the session waits), so a session answered 503 meanwhile
  // ends without waiting for a commit that may hang; the one taken on the
  // loop is released there and nowhere else.
  bool queued = server_.commits().submit(
      std::move(submission), [weak = session_.weak_from_this(), loop = &loop_, ticket, &quota,
                              address](CommitResult result) {
        quota.settle(address, result.ok() && result.outcome.created);
        loop->deliver(weak, ticket, std::move(result));
      });
  if (!queued) {
    quota.settle(address, /*created=*/false);
    session_.reply(commitFailedReply(), /*close=*/false);
    return;
  }
  awaitFor(ticket, server_.config().commitTimeout);
}

void CommitWait::lookUpOverLimit(Submission submission) {
  const std::uint64_t ticket = ++lastTicket_;
  auto executor = timer_.get_executor();
  bool queued = server_.commits().lookup(
      submission.sha256,
      [weak = session_.weak_from_this(), this, executor, ticket,
       address = submission.remoteAddr](FindResult found) mutable {
        // `this` lives as long as its session, which `weak` tells.
        asio::post(executor, [weak = std::move(weak), this, ticket, address = std::move(address),
                              found = std::move(found)]() mutable {
          if (auto self = weak.lock())
            self->guard([&] { onLookedUp(ticket, address, std::move(found)); });
        });
      });
  if (!queued) {
    session_.reply(commitFailedReply(), /*close=*/false);
    return;
  }
  awaitFor(ticket, server_.config().commitTimeout);
}

void CommitWait::onLookedUp(std::uint64_t ticket, const std::string& address, FindResult found) {
  if (awaited_ != ticket) return;  // answered 503 already
  awaited_ = 0;
  timer_.cancel();
  if (!found.ok()) {
    server_.events().write("lookup failed: " + found.error);
    session_.reply(commitFailedReply(), /*close=*/false);
    return;
  }
  if (found.row) {
    CommitResult repeat{{std::move(*found.row), /*created=*/false}, {}};
    server_.metrics().countSubmission(repeat.outcome);
    session_.reply(replyForCommit(repeat, server_.config().rules, requester_), /*close=*/false);
    return;
  }
  server_.metrics().countRefusedOverAddressLimit();
  if (server_.quota().firstRefusal(address)) {
    // Named as it is counted: an IPv6 address by its /64.
    server_.events().write("kelvra-collector: " + addressLimitKey(address) + " has stored " +
                        std::to_string(server_.quota().limit()) +
                        " new checksums, the limit per address (--max-new-per-address); its "
                        "further new checksums are refused with 429");
  }
  session_.reply(overAddressLimitReply(), /*close=*/false);
}

void CommitWait::shorten(Clock::duration left) {
  if (awaited_ != 0 && timer_.expiry() - Clock::now() > left) awaitFor(awaited_, left);
}

void CommitWait::awaitFor(std::uint64_t ticket, Clock::duration limit) {
  awaited_ = ticket;
  timer_.expires_after(limit);  // cancels a wait set before
  timer_.async_wait(
      [self = session_.shared_from_this(), this, ticket](boost::system::error_code tec) {
        if (!tec) onCommitOverdue(ticket);
      });
}

void CommitWait::onCommitOverdue(std::uint64_t ticket) {
  if (awaited_ != ticket) return;
  awaited_ = 0;
  // Its outcome is unknown: it may still commit, and a repeat then gets the
  // stored receipt. Never a 200 for it from here on.
  server_.events().write(server_.stopping() ? "commit not complete while stopping"
                                         : "commit not complete within " +
                                               std::to_string(server_.config().commitTimeout.count()) +
                                               " ms");
  session_.reply(commitFailedReply(), /*close=*/false);
}

void CommitWait::committed(std::uint64_t ticket, CommitResult result) {
  if (awaited_ != ticket) return;  // answered 503 already
  awaited_ = 0;
  timer_.cancel();
  if (!result.ok()) {
    server_.events().write("commit failed: " + result.error);
  } else {
    server_.metrics().countSubmission(result.outcome);
  }
  session_.reply(replyForCommit(result, server_.config().rules, requester_), /*close=*/false);
}

}  // namespace kelvra::collector
