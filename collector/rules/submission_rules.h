// What the collector answers: every status and every text of a reply. Pure:
// a request's head and body, the peer, the clock and the deadline come in as
// values; a reply, or a Submission to store first, goes out. The HTTP layer
// only carries bytes to and from these functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/store.h"

namespace kelvra::collector {

/// The largest request body accepted, in bytes.
inline constexpr std::uint64_t maxBodySize = 1024;

/// Seconds a client is told to wait (Retry-After) when a commit failed.
inline constexpr int retryAfterSeconds = 5;

/// One reply: status, extra headers (Allow, Retry-After) and the body, sent
/// as text/plain; charset=utf-8 with no line break at its end.
struct Reply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string text;
};

/// The head of a request, all that is known before its body is read.
struct RequestHead {
  std::string_view method;
  std::string_view target;
  std::optional<std::string_view> contentType;
  /// The declared length; nothing when the body is chunked or absent.
  std::optional<std::uint64_t> contentLength;
};

/// What to do once the head is read.
struct HeadDecision {
  enum class Action {
    readBody,  // a submission: read the body, then decideOnBody
    health,    // answer with healthReply
    publicLog, // a path below /log/: the public log answers, or 404 without one
    lookupPage, // /sprawdz: the contestants' lookup page, or 404 without a public log
    refuse,    // answer `reply` without reading the body
  };
  Action action = Action::refuse;
  Reply reply;
};

/// Decides on the head alone: the path (404; below /log/, the public log's;
/// /sprawdz, the lookup page),
/// the method (405 with Allow),
/// the Content-Type (415) and a declared length over maxBodySize (413).
HeadDecision decideOnHead(const RequestHead& head);

/// The settings of one running collector that the rules depend on.
struct RulesConfig {
  /// The deadline as DD.MM.YYYY, at 00:00:00 UTC; read by kelvra::checkDate.
  std::string deadline;
};

/// What to do with a complete body: store `submission` (then answer with
/// replyForOutcome), or answer `reply` (400) and store nothing.
struct BodyDecision {
  std::optional<Submission> submission;
  Reply reply;
  /// Why a reply refuses what the server cannot take now, for its event line.
  std::string eventNote = {};
};

/// Reads the JSON body: an object with one member "sha256" (two are refused),
/// a string of 64 hexadecimal digits (either case; stored in lower case). The submission
/// records `now` and whether it is past the deadline; a clock before 1970
/// (one that ran past its range) stores nothing: 503, with a note for the event line.
BodyDecision decideOnBody(std::string_view body, std::string remoteAddr,
                          std::chrono::system_clock::time_point now, const RulesConfig& config);

/// The reply for a committed submission: 200 "Przyjęto" for a first arrival
/// in time, 200 "Przyjęto wcześniej" for a repeat of one that arrived in time,
/// 403 "Po terminie" for a late first arrival and for a repeat of one.
/// The receipt is the contestant's, and the checksums are public in the log:
/// a repeat names it only to `requester` when that is the address the
/// checksum first came from (counted as the limit per address counts it,
/// an IPv6 address by its /64), so a lost answer can be asked for again.
Reply replyForOutcome(const Outcome& outcome, const RulesConfig& config,
                      std::string_view requester);

/// 503 with Retry-After: the store could not commit; nothing was kept.
Reply commitFailedReply();
/// 429: a new checksum from an address that has stored as many new ones as
/// the server takes from one address; nothing was kept. No Retry-After:
/// trying again does not help.
Reply overAddressLimitReply();
/// 400: the request is not readable HTTP.
Reply malformedRequestReply();
/// 400: the request has more than one Content-Type header.
Reply duplicateContentTypeReply();
/// 431: the request's header is larger than the server accepts.
Reply headerTooLargeReply();
/// 413: the body is larger than maxBodySize.
Reply bodyTooLargeReply();
/// 404: nothing is served at this path.
Reply notFoundReply();
/// GET /healthz: 200 "ok" while the store answers, else 503.
Reply healthReply(bool healthy);

/// The address recorded as remote_addr: the peer's, or, when the peer is
/// the trusted proxy (or `peerIsProxy`: it came through the proxy's Unix
/// socket), the last address of X-Forwarded-For (`forwardedFor` holds the
/// header's values in order). A last entry that is no IP address leaves the
/// peer's address.
std::string chooseRemoteAddr(std::string_view peer, const std::vector<std::string_view>& forwardedFor,
                             const std::optional<std::string>& trustedProxy,
                             bool peerIsProxy = false);

/// `ms` since the epoch as "YYYY-MM-DD HH:MM:SS" in UTC (whole seconds, the
/// fraction dropped).
std::string formatReplyTime(std::int64_t ms);

/// The first 12 characters of the sha256 member for the event line, or "-" when
/// the body holds none that reads as a checksum.
std::string checksumForEvents(const std::optional<Submission>& submission);

}  // namespace kelvra::collector
