#include "server/dispatch.h"

#include "text.h"

namespace kelvra::collector {

namespace {

// The codings of every Transfer-Encoding header, in order, empty list
// elements left out.
std::vector<std::string_view> listCodings(const std::vector<std::string_view>& headers) {
  std::vector<std::string_view> codings;
  for (std::string_view value : headers) {
    while (!value.empty()) {
      auto comma = value.find(',');
      std::string_view item = trimBlanks(value.substr(0, comma));
      if (!item.empty()) codings.push_back(item);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return codings;
}

// A head whose body could be read in more than one way: refused, and the
// connection ends, since where the next request starts is not known.
HeadStep refuseFraming(Reply reply) {
  HeadStep step;
  step.action = HeadStep::Action::reply;
  step.reply = std::move(reply);
  step.close = true;
  return step;
}

}  // namespace

HeadStep dispatchHead(const HeadFacts& head) {
  if (!head.transferEncodings.empty()) {
    // Only a body in chunks is read; any other coding (or one after the
    // chunks) would leave its bytes to be taken as the next request.
    auto codings = listCodings(head.transferEncodings);
    bool chunkedOnly = codings.size() == 1 && equalsIgnoringCase(codings[0], "chunked");
    if (head.version < 11 || head.contentLength || !chunkedOnly) {
      return refuseFraming(malformedRequestReply());
    }
  }
  if (head.contentTypes.size() > 1) return refuseFraming(duplicateContentTypeReply());

  RequestHead rulesHead;
  rulesHead.method = head.method;
  rulesHead.target = head.target;
  if (!head.contentTypes.empty()) rulesHead.contentType = head.contentTypes.front();
  rulesHead.contentLength = head.contentLength;
  HeadDecision decision = decideOnHead(rulesHead);

  HeadStep step;
  step.reply = std::move(decision.reply);
  step.close = head.bodyPending;  // an unread body ends the connection after the reply
  switch (decision.action) {
    case HeadDecision::Action::refuse:
      step.action = HeadStep::Action::reply;
      break;
    case HeadDecision::Action::health:
      step.action = HeadStep::Action::health;
      break;
    case HeadDecision::Action::publicLog:
      step.action = HeadStep::Action::publicLog;
      break;
    case HeadDecision::Action::lookupPage:
      step.action = HeadStep::Action::lookupPage;
      break;
    case HeadDecision::Action::readBody:
      step.action = HeadStep::Action::readBody;
      step.close = false;
      // HTTP/1.0 knows no interim replies.
      step.sendContinue = head.version >= 11 && head.bodyPending && head.expect &&
                          equalsIgnoringCase(trimBlanks(*head.expect), "100-continue");
      break;
  }
  return step;
}

BodyDecision dispatchBody(const BodyFacts& body, const RulesConfig& rules,
                          const std::optional<std::string>& trustedProxy) {
  std::string remote = chooseRemoteAddr(body.peer, body.forwardedFor, trustedProxy, body.peerIsProxy);
  return decideOnBody(body.body, std::move(remote), body.now, rules);
}

Reply replyForCommit(const CommitResult& result, const RulesConfig& rules,
                     std::string_view requester) {
  if (!result.ok()) return commitFailedReply();
  return replyForOutcome(result.outcome, rules, requester);
}

}  // namespace kelvra::collector
