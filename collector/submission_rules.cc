/*
 * Works out the HTTP answers for a service that takes in SHA-256 checksums, with texts in Polish.
 * A request is judged in two stages: decideOnHead looks at path, method and headers, and where it
 * says readBody, decideOnBody turns the body into a Submission or a 400 reply. Once a submission
 * has an Outcome, replyForOutcome words the answer from its row. Nothing is kept between calls;
 * time, deadline and addresses come in as arguments.
 */
#include "submission_rules.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstdio>
#include <cstring>

#include "date_gate.h"

namespace kelvra::collector {

namespace {

// The texts of the refusals: one line each, saying what is wrong.
constexpr std::string_view notJSONText = "Treść zapytania nie jest poprawnym dokumentem JSON";
constexpr std::string_view notObjectText = "Treść zapytania nie jest obiektem JSON";
constexpr std::string_view noChecksumText = "Brak pola \"sha256\" w treści zapytania";
constexpr std::string_view badChecksumText =
    "Pole \"sha256\" musi być napisem z 64 cyfr szesnastkowych";
constexpr std::string_view malformedText = "Niepoprawne zapytanie HTTP";
constexpr std::string_view headerTooLargeText = "Nagłówek zapytania jest za duży";
// The 1024 is written out here while decideOnHead compares with maxBodySize, so the two have to
// change together.
constexpr std::string_view bodyTooLargeText = "Treść zapytania przekracza 1024 bajty";
constexpr std::string_view wrongTypeText =
    "Treść zapytania musi mieć typ application/json";
// Ends in a space because wrongMethod appends the name of the allowed method.
constexpr std::string_view wrongMethodText = "Pod tym adresem dozwolona jest tylko metoda ";
constexpr std::string_view notFoundText =
    "Nie ma takiego adresu; sumy kontrolne przyjmuje adres /";
constexpr std::string_view commitFailedText =
    "Serwer chwilowo nie może zapisać sumy kontrolnej; spróbuj ponownie za chwilę";
constexpr std::string_view unhealthyText = "Baza danych nie odpowiada";

Reply makeReply(unsigned status, std::string_view text) {
  Reply reply;
  reply.status = status;
  reply.text = text;
  return reply;
}

// HTTP requires a 405 to carry an Allow header, so the method goes both into the text and into
// that header.
Reply wrongMethod(std::string_view allowed) {
  Reply reply = makeReply(405, std::string(wrongMethodText) + std::string(allowed));
  reply.headers.emplace_back("Allow", allowed);
  return reply;
}

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // The loop indexes b by the length of a, so unequal lengths must leave first.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

// The result is a view into the caller's text and must not outlive it.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "application/json", in any case, with or without parameters such as
// "; charset=utf-8".
bool isJSONType(std::string_view contentType) {
  // Without a ';' find gives npos and substr takes the whole value. "Application/JSON ;
  // charset=utf-8" is cut to "Application/JSON ", then trimmed and matched.
  return equalsIgnoringCase(trimBlanks(contentType.substr(0, contentType.find(';'))),
                            "application/json");
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The canonical text of an IP address (an IPv4-mapped IPv6 address as the
// IPv4 one), or nothing when `text` is no address.
std::optional<std::string> canonicalAddress(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  char out[INET6_ADDRSTRLEN];
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    if (!inet_ntop(AF_INET, &v4, out, sizeof out)) return std::nullopt;
    return std::string(out);
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
    if (!inet_ntop(AF_INET, &v4, out, sizeof out)) return std::nullopt;
  } else if (!inet_ntop(AF_INET6, &v6, out, sizeof out)) {
    return std::nullopt;
  }
  return std::string(out);
}

}  // namespace

// The path is checked before the method, so an unknown path gets 404 whatever the method.
HeadDecision decideOnHead(const RequestHead& head) {
  // The query is ignored: "/healthz?x=1" counts as "/healthz".
  std::string_view path = head.target.substr(0, head.target.find('?'));
  if (path == "/healthz") {
    if (head.method == "GET" || head.method == "HEAD") return {HeadDecision::Action::health, {}};
    return {HeadDecision::Action::refuse, wrongMethod("GET")};
  }
  if (path != "/") return {HeadDecision::Action::refuse, makeReply(404, notFoundText)};
  if (head.method != "POST") return {HeadDecision::Action::refuse, wrongMethod("POST")};
  if (!head.contentType || !isJSONType(*head.contentType)) {
    return {HeadDecision::Action::refuse, makeReply(415, wrongTypeText)};
  }
  // Only a declared length can be judged here; a request without one goes on to readBody. Exactly
  // maxBodySize bytes still pass.
  if (head.contentLength && *head.contentLength > maxBodySize) {
    return {HeadDecision::Action::refuse, bodyTooLargeReply()};
  }
  return {HeadDecision::Action::readBody, {}};
}

// Gives either a submission or a refusal: the first is empty whenever the reply is a 400.
BodyDecision decideOnBody(std::string_view body, std::string remoteAddr,
                          std::chrono::system_clock::time_point now, const RulesConfig& config) {
  boost::system::error_code ec;
  // With an error code passed in, bad syntax is reported through ec instead of thrown.
  boost::json::value doc = boost::json::parse(body, ec);
  if (ec) return {std::nullopt, makeReply(400, notJSONText)};
  const boost::json::object* obj = doc.if_object();
  if (!obj) return {std::nullopt, makeReply(400, notObjectText)};
  // Other members are ignored. A "sha256" that is null or a number is present, so it is refused as
  // a bad checksum, not as a missing one.
  const boost::json::value* member = obj->if_contains("sha256");
  if (!member) return {std::nullopt, makeReply(400, noChecksumText)};
  const boost::json::string* text = member->if_string();
  if (!text || text->size() != 64) return {std::nullopt, makeReply(400, badChecksumText)};

  Submission sub;
  sub.sha256.reserve(64);
  for (char c : *text) {
    if (!isHexDigit(c)) return {std::nullopt, makeReply(400, badChecksumText)};
    // Lower case makes one checksum of the same digits sent as "AB" or "ab".
    sub.sha256 += lowerASCII(c);
  }
  sub.receivedAtMs =
      std::chrono::floor<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // The contestants' own rule: in time while the whole seconds of now are
  // not past the deadline's.
  sub.late = !kelvra::checkDate(now, config.deadline);
  sub.remoteAddr = std::move(remoteAddr);
  return {std::move(sub), {}};
}

Reply replyForOutcome(const Outcome& outcome, const RulesConfig& config) {
  // Time and receipt come from the row, not from the request being answered, and lateness is
  // tested before created.
  const Row& row = outcome.row;
  std::string proof = row.sha256 + ", " + formatReplyTime(row.receivedAtMs) +
                      " UTC, potwierdzenie " + row.receipt;
  // The earliest arrival is the proof: a repeat of a late checksum is still late.
  if (row.late) {
    // The time of day is appended here, so config.deadline has to be the date alone.
    return makeReply(403, "Po terminie: " + proof + "; termin minął " + config.deadline +
                              " 00:00:00 UTC");
  }
  return makeReply(200, (outcome.created ? "Przyjęto: " : "Przyjęto wcześniej: ") + proof);
}

Reply commitFailedReply() {
  Reply reply = makeReply(503, commitFailedText);
  reply.headers.emplace_back("Retry-After", std::to_string(retryAfterSeconds));
  return reply;
}

Reply malformedRequestReply() { return makeReply(400, malformedText); }

Reply headerTooLargeReply() { return makeReply(431, headerTooLargeText); }

Reply bodyTooLargeReply() { return makeReply(413, bodyTooLargeText); }

Reply healthReply(bool healthy) {
  return healthy ? makeReply(200, "ok") : makeReply(503, unhealthyText);
}

std::string chooseRemoteAddr(std::string_view peer, const std::vector<std::string_view>& forwardedFor,
                             const std::optional<std::string>& trustedProxy) {
  // A peer that is no IP address keeps its own text.
  std::string peerText = canonicalAddress(peer).value_or(std::string(peer));
  if (!trustedProxy || forwardedFor.empty()) return peerText;
  auto proxy = canonicalAddress(*trustedProxy);
  if (!proxy || *proxy != peerText) return peerText;
  // The proxy appends the address it saw; everything before it came from
  // the client and proves nothing.
  std::string_view last = forwardedFor.back();
  if (auto comma = last.rfind(','); comma != std::string_view::npos) last.remove_prefix(comma + 1);
  return canonicalAddress(trimBlanks(last)).value_or(peerText);
}

std::string formatReplyTime(std::int64_t ms) {
  using namespace std::chrono;
  // Rounds down, so the text never shows a second later than the arrival: 86399999 ms becomes
  // 86399 s, printed as 1970-01-01 23:59:59.
  sys_seconds t = floor<seconds>(sys_time<milliseconds>(milliseconds(ms)));
  sys_days day = floor<days>(t);
  year_month_day date(day);
  // As day is rounded down too, the difference stays from 0 up to just under 24 hours, even for
  // times before 1970.
  hh_mm_ss<seconds> time(t - day);
  char out[64];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u %02ld:%02ld:%02ld", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                static_cast<long>(time.seconds().count()));
  return out;
}

std::string checksumForLog(const std::optional<Submission>& submission) {
  if (!submission) return "-";
  // The first 12 of the 64 digits, enough to find an entry while keeping log lines short.
  return submission->sha256.substr(0, 12);
}

}  // namespace kelvra::collector
