// The server's dispatch of one request, as pure steps: the head decides
// whether to read the body (and whether to send 100 Continue), the body
// whether to commit, the commit's result the reply. The HTTP layer
// (session.cc) only gathers the facts of each step and carries out what it
// returns; the request table tests drive the same steps.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/group_commit.h"
#include "rules/submission_rules.h"

namespace kelvra::collector {

/// What the server knows once a request's head is read.
struct HeadFacts {
  std::string_view method;
  std::string_view target;
  /// 10 for HTTP/1.0, 11 for HTTP/1.1.
  unsigned version = 11;
  /// The values of every Content-Type and every Transfer-Encoding header, in
  /// the order they came.
  std::vector<std::string_view> contentTypes;
  std::vector<std::string_view> transferEncodings;
  /// The declared Content-Length, when the head has one.
  std::optional<std::uint64_t> contentLength;
  /// The value of Expect, when the head has one.
  std::optional<std::string_view> expect;
  /// The head announces a body that is not read yet.
  bool bodyPending = false;
};

/// What to do after the head.
struct HeadStep {
  enum class Action {
    readBody,  // read the body, then dispatchBody
    health,    // answer with healthReply
    publicLog, // answer from the public log
    lookupPage, // answer with the lookup page (lookup_page.h)
    reply,     // answer `reply`; the body is not read
  };
  Action action = Action::reply;
  Reply reply;
  /// The connection ends after `reply`: its framing cannot be trusted, or a
  /// body was left unread.
  bool close = false;
  /// readBody: the client waits for "100 Continue" before it sends the body.
  bool sendContinue = false;
};

/// The framing first (a Transfer-Encoding other than a final "chunked", one
/// beside a Content-Length or in HTTP/1.0, two Content-Type headers: 400),
/// then decideOnHead.
HeadStep dispatchHead(const HeadFacts& head);

/// What the server knows once the body is read.
struct BodyFacts {
  std::string_view body;
  /// The peer's address and the values of every X-Forwarded-For header.
  std::string_view peer;
  std::vector<std::string_view> forwardedFor;
  /// The peer is the reverse proxy by where it connected (the Unix socket).
  bool peerIsProxy = false;
  std::chrono::system_clock::time_point now;
};

/// The remote address (chooseRemoteAddr), then decideOnBody: a submission to
/// commit, or the reply.
BodyDecision dispatchBody(const BodyFacts& body, const RulesConfig& rules,
                          const std::optional<std::string>& trustedProxy);

/// The reply once the commit is complete: replyForOutcome, or 503 with
/// Retry-After when it failed (nothing of it is stored).
Reply replyForCommit(const CommitResult& result, const RulesConfig& rules,
                     std::string_view requester);

}  // namespace kelvra::collector
