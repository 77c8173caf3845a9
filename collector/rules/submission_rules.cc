/*
 * Decides what a request is answered, in up to three steps. decideOnHead judges the path, method,
 * type and declared length, and refuses, names a page to serve or lets the body be read.
 * decideOnBody turns the body, the clock and the deadline into a Submission to store, or into a
 * refusal. After the commit, replyForOutcome words the answer from the row the store gives back,
 * which for a repeat is the first arrival's. The functions keep no state between calls, so the
 * same input gives the same reply.
 */
#include "rules/submission_rules.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstdio>
#include <cstring>

#include "deadline.h"
#include "ip_address.h"
#include "iso_time.h"
#include "text.h"

namespace kelvra::collector {

namespace {

// The texts of the refusals: one line each, saying what is wrong.
constexpr std::string_view notJSONText = "Treść zapytania nie jest poprawnym dokumentem JSON";
constexpr std::string_view notObjectText = "Treść zapytania nie jest obiektem JSON";
constexpr std::string_view noChecksumText = "Brak pola \"sha256\" w treści zapytania";
constexpr std::string_view duplicateChecksumText =
    "Pole \"sha256\" występuje w treści zapytania więcej niż raz";
constexpr std::string_view badChecksumText =
    "Pole \"sha256\" musi być napisem z 64 cyfr szesnastkowych";
constexpr std::string_view malformedText = "Niepoprawne zapytanie HTTP";
constexpr std::string_view headerTooLargeText = "Nagłówek zapytania jest za duży";
// The number is written out here, so it has to change together with maxBodySize.
constexpr std::string_view bodyTooLargeText = "Treść zapytania przekracza 1024 bajty";
constexpr std::string_view wrongTypeText =
    "Treść zapytania musi mieć typ application/json";
constexpr std::string_view duplicateContentTypeText =
    "Zapytanie ma więcej niż jeden nagłówek Content-Type";
// Ends in a blank because wrongMethod appends the allowed method.
constexpr std::string_view wrongMethodText = "Pod tym adresem dozwolona jest tylko metoda ";
constexpr std::string_view notFoundText =
    "Nie ma takiego adresu; sumy kontrolne przyjmuje adres /";
constexpr std::string_view commitFailedText =
    "Serwer chwilowo nie może zapisać sumy kontrolnej; spróbuj ponownie za chwilę";
constexpr std::string_view unhealthyText = "Baza danych nie odpowiada";
constexpr std::string_view overAddressLimitText =
    "Przekroczono limit nowych sum kontrolnych z tego adresu; tej sumy kontrolnej nie zapisano, "
    "zgłoś to organizatorom";
// A repeat from another address than the checksum's first: the receipt was
// given to its first sender, and only to them.
constexpr std::string_view receiptWithFirstSenderText =
    "kod potwierdzenia otrzymał pierwszy nadawca";

Reply makeReply(unsigned status, std::string_view text) {
  Reply reply;
  reply.status = status;
  reply.text = text;
  return reply;
}

Reply wrongMethod(std::string_view allowed) {
  Reply reply = makeReply(405, std::string(wrongMethodText) + std::string(allowed));
  reply.headers.emplace_back("Allow", allowed);
  return reply;
}

// "application/json", in any case, with or without parameters such as
// "; charset=utf-8".
bool isJSONType(std::string_view contentType) {
  // Without a ';' find gives npos and substr keeps the whole value. Trimming comes after the cut,
  // so "Application/JSON ; charset=utf-8" leaves "Application/JSON", which matches.
  return equalsIgnoringCase(trimBlanks(contentType.substr(0, contentType.find(';'))),
                            "application/json");
}

// Counts the members named "sha256" of the outermost object: a parsed
// boost::json::object keeps only one of keys that repeat.
class ChecksumKeyCounter {
 public:
  // basic_parser reads these four limits from its handler. They are set to the largest value so
  // that no size limit ends the count early.
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  using error_code = boost::system::error_code;
  using string_view = boost::json::string_view;

  std::size_t count = 0;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) { return enter(); }
  bool on_array_end(std::size_t, error_code&) { return leave(); }
  bool on_object_begin(error_code&) { return enter(); }
  bool on_object_end(std::size_t, error_code&) { return leave(); }
  bool on_string_part(string_view, std::size_t, error_code&) { return true; }
  bool on_string(string_view, std::size_t, error_code&) { return true; }
  // The parser may hand over a key in pieces, for instance around an escape. The pieces gather in
  // key_, and on_key adds the last one before comparing, so a key spelled with escapes counts like
  // the plain one.
  bool on_key_part(string_view s, std::size_t, error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    key_.append(s.data(), s.size());
    // Depth 1 is the inside of the outermost object. In {"sha256":"x","a":[{"sha256":"y"}]} the
    // first key is met at depth 1 and counts; the second is met at depth 3, since arrays add a
    // level too, and does not.
    if (depth_ == 1 && key_ == "sha256") ++count;
    // Cleared after every key, matching or not; otherwise the next key would be appended to this
    // one.
    key_.clear();
    return true;
  }
  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, string_view, error_code&) { return true; }
  bool on_uint64(std::uint64_t, string_view, error_code&) { return true; }
  bool on_double(double, string_view, error_code&) { return true; }
  bool on_bool(bool, error_code&) { return true; }
  bool on_null(error_code&) { return true; }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  // Handlers return true to let the parser go on; false would stop it and leave the count short.
  bool enter() {
    ++depth_;
    return true;
  }
  bool leave() {
    --depth_;
    return true;
  }
  std::size_t depth_ = 0;
  std::string key_;
};

// How many members named "sha256" the outermost object of the JSON text
// `body` has (read before, so `body` is known to parse).
std::size_t countChecksumKeys(std::string_view body) {
  // Default options, as in the boost::json::parse call of decideOnBody, so both passes accept the
  // same texts. This is why the error code below needs no check.
  boost::json::basic_parser<ChecksumKeyCounter> parser{boost::json::parse_options{}};
  boost::system::error_code ec;
  // The false says that no more data follows: the body is complete in this one call.
  parser.write_some(false, body.data(), body.size(), ec);
  return parser.handler().count;
}

// Compares ASCII ranges directly, so the locale has no say and bytes of non-ASCII letters are
// refused.
bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

HeadDecision decideOnHead(const RequestHead& head) {
  // The query plays no part in routing: "/healthz?x=1" is treated as "/healthz". Without a '?' the
  // whole target is the path.
  std::string_view path = head.target.substr(0, head.target.find('?'));
  if (path == "/healthz") {
    if (head.method == "GET" || head.method == "HEAD") return {HeadDecision::Action::health, {}};
    return {HeadDecision::Action::refuse, wrongMethod("GET")};
  }
  if (path == "/sprawdz") {
    if (head.method == "GET" || head.method == "HEAD") return {HeadDecision::Action::lookupPage, {}};
    return {HeadDecision::Action::refuse, wrongMethod("GET")};
  }
  // The slash at the end is part of the test: "/log" alone falls through to the 404 below.
  if (path.starts_with("/log/")) {
    if (head.method == "GET" || head.method == "HEAD") return {HeadDecision::Action::publicLog, {}};
    return {HeadDecision::Action::refuse, wrongMethod("GET")};
  }
  // From here on the first failing check picks the status, so the order matters: a GET of an
  // unknown path gets 404, not 405, and a POST to "/" with both a wrong type and too great a
  // length gets 415, not 413.
  if (path != "/") return {HeadDecision::Action::refuse, notFoundReply()};
  if (head.method != "POST") return {HeadDecision::Action::refuse, wrongMethod("POST")};
  if (!head.contentType || !isJSONType(*head.contentType)) {
    return {HeadDecision::Action::refuse, makeReply(415, wrongTypeText)};
  }
  // A length of exactly 1024 passes. A request that declares no length passes as well, since its
  // size cannot be known from the head.
  if (head.contentLength && *head.contentLength > maxBodySize) {
    return {HeadDecision::Action::refuse, bodyTooLargeReply()};
  }
  return {HeadDecision::Action::readBody, {}};
}

// The checks run from the outside in: JSON, object, member present, member given once, string of
// 64 digits, and last the clock. A nullopt submission means that the reply is to be sent and
// nothing stored; a filled one leaves the reply at its default, as the real answer depends on the
// commit.
BodyDecision decideOnBody(std::string_view body, std::string remoteAddr,
                          std::chrono::system_clock::time_point now, const RulesConfig& config) {
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(body, ec);
  if (ec) return {std::nullopt, makeReply(400, notJSONText)};
  const boost::json::object* obj = doc.if_object();
  if (!obj) return {std::nullopt, makeReply(400, notObjectText)};
  const boost::json::value* member = obj->if_contains("sha256");
  if (!member) return {std::nullopt, makeReply(400, noChecksumText)};
  // Which of two would count is a guess; the client must say it once.
  if (countChecksumKeys(body) > 1) return {std::nullopt, makeReply(400, duplicateChecksumText)};
  const boost::json::string* text = member->if_string();
  // The size is counted in bytes and checked before the loop, so a string that gets through the
  // loop has given exactly 64 lower-case digits. Lower case makes the two spellings of one
  // checksum equal when stored.
  if (!text || text->size() != 64) return {std::nullopt, makeReply(400, badChecksumText)};

  Submission sub;
  sub.sha256.reserve(64);
  for (char c : *text) {
    if (!isHexDigit(c)) return {std::nullopt, makeReply(400, badChecksumText)};
    sub.sha256 += lowerASCII(c);
  }
  // A clock before 1970 is one that went wrong (past 11.04.2262 the
  // system clock's count wraps round to 1677): every arrival would be
  // stored in time, so nothing is stored until it is set right.
  if (now.time_since_epoch().count() < 0) {
    BodyDecision refused{std::nullopt, commitFailedReply()};
    refused.eventNote = "the system clock reads before 1970 (past its range?); nothing is stored "
                      "until it is set right";
    return refused;
  }
  // Rounds down, so the stored time is never later than the arrival: 1999.6 ms is kept as 1999.
  sub.receivedAtMs =
      std::chrono::floor<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // The contestants' own rule: in time while the whole seconds of now are
  // not past the deadline's.
  sub.late = !kelvra::checkDate(now, config.deadline);
  sub.deadlineSeconds = kelvra::parseDeadline(config.deadline);
  // remoteAddr is taken by value and moved here, after the last refusal that could return without
  // it.
  sub.remoteAddr = std::move(remoteAddr);
  return {std::move(sub), {}};
}

Reply replyForOutcome(const Outcome& outcome, const RulesConfig& config,
                      std::string_view requester) {
  const Row& row = outcome.row;
  // A new row was made by this very request, so its sender is the first one without comparing. For
  // a repeat both addresses go through addressLimitKey, so two IPv6 hosts in one /64 count as the
  // same sender.
  const bool firstSender =
      outcome.created || addressLimitKey(requester) == addressLimitKey(row.remoteAddr);
  std::string proof = row.sha256 + ", " + formatReplyTime(row.receivedAtMs) + " UTC, " +
                      (firstSender ? "potwierdzenie " + row.receipt
                                   : std::string(receiptWithFirstSenderText));
  // The earliest arrival is the proof: a repeat of a late checksum is still late.
  if (row.late) {
    // A late checksum has a row and a receipt like one in time, so the 403 carries the same proof.
    // The lateness comes from the row, while the deadline shown is the configured one.
    return makeReply(403, "Po terminie: " + proof + "; termin minął " + config.deadline +
                              " 00:00:00 UTC");
  }
  return makeReply(200, (outcome.created ? "Przyjęto: " : "Przyjęto wcześniej: ") + proof);
}

// Also used by decideOnBody when the clock is wrong: in both cases nothing was stored and the
// client may send the same checksum again.
Reply commitFailedReply() {
  Reply reply = makeReply(503, commitFailedText);
  reply.headers.emplace_back("Retry-After", std::to_string(retryAfterSeconds));
  return reply;
}

Reply overAddressLimitReply() { return makeReply(429, overAddressLimitText); }

Reply malformedRequestReply() { return makeReply(400, malformedText); }

Reply duplicateContentTypeReply() { return makeReply(400, duplicateContentTypeText); }

Reply headerTooLargeReply() { return makeReply(431, headerTooLargeText); }

Reply bodyTooLargeReply() { return makeReply(413, bodyTooLargeText); }

Reply notFoundReply() { return makeReply(404, notFoundText); }

Reply healthReply(bool healthy) {
  return healthy ? makeReply(200, "ok") : makeReply(503, unhealthyText);
}

// Starts from the peer's address and replaces it only when the peer is known to be the proxy and
// the last forwarded entry parses. Each other path returns the peer, so a header sent by a client
// that connects directly changes nothing.
std::string chooseRemoteAddr(std::string_view peer, const std::vector<std::string_view>& forwardedFor,
                             const std::optional<std::string>& trustedProxy, bool peerIsProxy) {
  auto peerAddress = parseIPAddress(peer);
  // A peer that is no IP address is kept as its own text. Otherwise the canonical form is used, so
  // that the comparison with the proxy below does not depend on how either address is spelled.
  std::string peerText = peerAddress ? peerAddress->canonical : std::string(peer);
  if (forwardedFor.empty()) return peerText;
  if (!peerIsProxy) {
    if (!trustedProxy) return peerText;
    auto proxyAddress = parseIPAddress(*trustedProxy);
    // A configured proxy that does not parse matches no peer, and the header is then ignored.
    if (!proxyAddress || proxyAddress->canonical != peerText) return peerText;
  }
  // The proxy appends the address it saw; everything before it came from
  // the client and proves nothing.
  std::string_view last = forwardedFor.back();
  // The last header value may itself be a list: of "a, b" only " b" remains, and the blank is
  // trimmed below. A value ending in a comma leaves an empty entry, which does not parse, so the
  // peer's address is used.
  if (auto comma = last.rfind(','); comma != std::string_view::npos) last.remove_prefix(comma + 1);
  auto address = parseIPAddress(trimBlanks(last));
  return address ? address->canonical : peerText;
}

std::string formatReplyTime(std::int64_t ms) {
  // The same instant to the second, with a blank for the "T".
  std::string text = formatISOMillis(ms);
  // Relies on formatISOMillis writing both a '.' before the milliseconds and a 'T' before the
  // time; without the dot, resize would be given npos and throw. The fraction is cut, not rounded:
  // 12:34:56.999 becomes 12:34:56.
  text.resize(text.rfind('.'));
  text[text.find('T')] = ' ';
  return text;
}

std::string checksumForEvents(const std::optional<Submission>& submission) {
  if (!submission) return "-";
  // substr takes at most 12 characters, so a shorter text would come back whole.
  return submission->sha256.substr(0, 12);
}

}  // namespace kelvra::collector
