// Fuzz target for the collector's request handling: the decision on a
// request's head (path, method, Content-Type, declared length), the reading
// of the JSON body and its checksum, the choice of the address recorded from
// X-Forwarded-For, and the reply rendered for a stored submission.
//
// The input is text in lines; missing lines are empty:
//   1 method          2 target          3 Content-Type ("-" alone: none)
//   4 Content-Length (digits; anything else: none)
//   5 the peer's address     6 X-Forwarded-For values, separated by tabs
//   7 the trusted proxy ("-" alone: none)
//   8 the clock, in milliseconds after the deadline (signed decimal)
//   the rest: the body.
// Each decision is checked against a plain model of the rules written here
// and against what must hold for any input: one-line texts, statuses from
// the known set, a stored checksum of 64 lower-case hexadecimal digits that
// the body really holds, a late flag that follows the whole seconds of the
// clock, a recorded address that is the peer's or the last forwarded one.

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rules/submission_rules.h"

namespace {

using namespace kelvra::collector;

constexpr std::string_view deadline = "21.11.2025";
constexpr std::int64_t deadlineSeconds = 1763683200;  // 2025-11-21 00:00:00 UTC

[[noreturn]] void disagree(const char* what, std::string_view detail) {
  std::fprintf(stderr, "collector request disagreement: %s\n%.*s\n", what,
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void check(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) disagree(what, detail);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool validUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t more = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2
                     : (c & 0xF8) == 0xF0 ? 3 : 4;
    if (more == 4 || s.size() - i <= more) return false;
    for (std::size_t k = 1; k <= more; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += more + 1;
  }
  return true;
}

// Every reply: a known status, one line of valid UTF-8 text, and headers
// that cannot split the response.
void checkReply(const Reply& reply, std::string_view where) {
  static constexpr unsigned known[] = {200, 400, 403, 404, 405, 413, 415, 431, 503};
  check(std::find(std::begin(known), std::end(known), reply.status) != std::end(known),
        "unknown status", where);
  check(!reply.text.empty(), "empty reply text", where);
  check(reply.text.find_first_of("\r\n") == std::string::npos, "reply text not one line",
        reply.text);
  check(validUTF8(reply.text), "reply text not UTF-8", reply.text);
  for (const auto& [name, value] : reply.headers) {
    check((name + value).find_first_of("\r\n") == std::string::npos, "header with a line break",
          name + ": " + value);
  }
}

std::optional<std::string> canonical(std::string_view text) {
  std::string s(text);
  char out[INET6_ADDRSTRLEN];
  unsigned char raw[16];
  if (inet_pton(AF_INET, s.c_str(), raw) == 1) return inet_ntop(AF_INET, raw, out, sizeof out);
  if (inet_pton(AF_INET6, s.c_str(), raw) != 1) return std::nullopt;
  static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(raw, raw + 12, mapped)) return inet_ntop(AF_INET, raw + 12, out, sizeof out);
  return inet_ntop(AF_INET6, raw, out, sizeof out);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct Input {
  std::string method, target, contentType, contentLength, peer, forwarded, proxy, clock;
  std::string_view body;
};

Input split(std::string_view data) {
  Input in;
  std::string* fields[] = {&in.method, &in.target,    &in.contentType, &in.contentLength,
                           &in.peer,   &in.forwarded, &in.proxy,       &in.clock};
  for (std::string* field : fields) {
    std::size_t end = data.find('\n');
    *field = std::string(data.substr(0, end));
    data.remove_prefix(end == std::string_view::npos ? data.size() : end + 1);
  }
  in.body = data;
  return in;
}

void checkHead(const Input& in, const RequestHead& head) {
  HeadDecision d = decideOnHead(head);
  std::string path = in.target.substr(0, in.target.find('?'));
  std::string detail = in.method + " " + in.target + " [" + in.contentType + "]";
  using Action = HeadDecision::Action;
  // The answers of these come later, from the server's own parts.
  bool answeredLater = d.action == Action::health || d.action == Action::readBody ||
                       d.action == Action::publicLog || d.action == Action::lookupPage;
  if (!answeredLater) checkReply(d.reply, detail);
  auto expectRefusal = [&](unsigned status) {
    check(d.action == Action::refuse && d.reply.status == status, "head decision", detail);
  };
  // The pages read with GET or HEAD, and what answers them.
  std::optional<Action> page;
  if (path == "/healthz") page = Action::health;
  if (path == "/sprawdz") page = Action::lookupPage;
  if (path.starts_with("/log/")) page = Action::publicLog;
  if (page) {
    if (in.method == "GET" || in.method == "HEAD") {
      check(d.action == *page, "a page read with GET", detail);
    } else {
      expectRefusal(405);
    }
  } else if (path != "/") {
    expectRefusal(404);
  } else if (in.method != "POST") {
    expectRefusal(405);
  } else if (!head.contentType ||
             lower(trim(head.contentType->substr(0, head.contentType->find(';')))) !=
                 "application/json") {
    expectRefusal(415);
  } else if (head.contentLength && *head.contentLength > maxBodySize) {
    expectRefusal(413);
  } else {
    check(d.action == Action::readBody, "a good head is not read on", detail);
  }
  if (d.reply.status == 405) {
    bool allow = false;
    for (const auto& [name, value] : d.reply.headers) allow |= name == "Allow";
    check(allow, "405 without Allow", detail);
  }
}

void checkBody(const Input& in, std::chrono::system_clock::time_point now, std::int64_t nowMs) {
  RulesConfig config{std::string(deadline)};
  BodyDecision d = decideOnBody(in.body, "192.0.2.7", now, config);
  if (!d.submission) {
    checkReply(d.reply, in.body);
    check(d.reply.status == 400, "a refused body is not 400", in.body);
    return;
  }
  const Submission& s = *d.submission;
  check(s.sha256.size() == 64 && s.sha256.find_first_not_of("0123456789abcdef") ==
                                     std::string::npos,
        "stored checksum is not 64 lower-case hex digits", s.sha256);
  // Without escapes the checksum stands in the body as it was sent.
  if (in.body.find('\\') == std::string_view::npos) {
    check(lower(in.body).find("\"" + s.sha256 + "\"") != std::string::npos,
          "stored checksum is not in the body", in.body);
  }
  check(s.receivedAtMs == nowMs, "arrival time is not the clock's");
  std::int64_t nowSeconds = nowMs >= 0 ? nowMs / 1000 : -((-nowMs + 999) / 1000);
  check(s.late == (nowSeconds > deadlineSeconds), "late flag does not follow the whole seconds");
  check(s.remoteAddr == "192.0.2.7", "remote address changed");

  for (bool created : {true, false}) {
    Outcome outcome{Row{1, s.sha256, s.receivedAtMs, "ABCD-EF12", s.late, s.remoteAddr}, created};
    Reply reply = replyForOutcome(outcome, config, s.remoteAddr);
    checkReply(reply, s.sha256);
    check(reply.status == (s.late ? 403u : 200u), "status of a stored submission", reply.text);
    std::string_view start = s.late ? "Po terminie: " : created ? "Przyjęto: " : "Przyjęto wcześniej: ";
    check(reply.text.starts_with(std::string(start) + s.sha256 + ", "), "reply text", reply.text);
    check(reply.text.find("potwierdzenie ABCD-EF12") != std::string::npos, "receipt missing",
          reply.text);
    // Another address is given a repeat's receipt never.
    Reply other = replyForOutcome(outcome, config, "198.51.100.9");
    check(created == (other.text.find("ABCD-EF12") != std::string::npos),
          "a repeat names its receipt to another address", other.text);
  }
}

void checkAddress(const Input& in) {
  std::vector<std::string_view> forwarded;
  if (!in.forwarded.empty()) {
    std::string_view rest = in.forwarded;
    for (std::size_t tab; (tab = rest.find('\t')) != std::string_view::npos;) {
      forwarded.push_back(rest.substr(0, tab));
      rest.remove_prefix(tab + 1);
    }
    forwarded.push_back(rest);
  }
  std::optional<std::string> proxy;
  if (in.proxy != "-") proxy = in.proxy;
  std::string chosen = chooseRemoteAddr(in.peer, forwarded, proxy);
  std::string peer = canonical(in.peer).value_or(in.peer);
  std::string detail = in.peer + " | " + in.forwarded + " | " + in.proxy + " -> " + chosen;
  if (chosen == peer) return;
  // Only a peer that is the trusted proxy may name another address, and
  // then only the last one of the header, as a canonical IP address.
  check(proxy && canonical(*proxy) && *canonical(*proxy) == peer, "untrusted forwarding", detail);
  check(!forwarded.empty(), "address from nowhere", detail);
  std::string_view last = forwarded.back();
  if (std::size_t comma = last.rfind(','); comma != std::string_view::npos) {
    last.remove_prefix(comma + 1);
  }
  check(canonical(trim(last)) == chosen, "not the last forwarded address", detail);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in = split(std::string_view(reinterpret_cast<const char*>(data), size));

  RequestHead head;
  head.method = in.method;
  head.target = in.target;
  if (in.contentType != "-") head.contentType = in.contentType;
  if (!in.contentLength.empty() && in.contentLength.size() <= 19 &&
      in.contentLength.find_first_not_of("0123456789") == std::string::npos) {
    head.contentLength = std::stoull(in.contentLength);
  }
  checkHead(in, head);

  // The clock: up to about 30 years either side of the deadline.
  std::int64_t offsetMs = std::strtoll(in.clock.c_str(), nullptr, 10) % 1'000'000'000'000;
  std::int64_t nowMs = deadlineSeconds * 1000 + offsetMs;
  checkBody(in, std::chrono::system_clock::time_point(std::chrono::milliseconds(nowMs)), nowMs);
  checkAddress(in);
  return 0;
}
