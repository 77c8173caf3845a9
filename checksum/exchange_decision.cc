#include "exchange_decision.h"

#include "build_config.h"
#include "text.h"

namespace kelvra {

namespace {

// The value of header line `line` when its name is `name` (in any case),
// with the blanks and the line end around it removed.
std::optional<std::string_view> headerValue(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':' ||
      !equalsIgnoringCase(line.substr(0, name.size()), name)) {
    return std::nullopt;
  }
  return trimBlanks(line.substr(name.size() + 1), " \t\r\n");
}

bool isBlankLine(std::string_view line) { return line == "\r\n" || line == "\n"; }

bool isHttpsUrl(std::string_view url) {
  constexpr std::string_view prefix = "https://";
  return url.size() > prefix.size() && startsWithIgnoringCase(url, prefix);
}

}  // namespace

std::optional<int> parseStatusLine(std::string_view line) {
  if (line.substr(0, 5) != "HTTP/") return std::nullopt;
  auto blank = line.find(' ');
  if (blank == std::string_view::npos || line.size() < blank + 4) return std::nullopt;
  int status = 0;
  for (char c : line.substr(blank + 1, 3)) {
    if (c < '0' || c > '9') return std::nullopt;
    status = status * 10 + (c - '0');
  }
  return status;
}

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool readHeaderLine(ReplyHead& head, std::string_view line) {
  if (head.complete) return false;
  if (auto status = parseStatusLine(line)) {
    head = ReplyHead{*status, false, {}};
    return true;
  }
  if (isBlankLine(line)) {
    // An interim 1xx head ends too; the next status line starts over.
    if (head.status >= 200) head.complete = true;
  } else if (auto location = headerValue(line, "location")) {
    head.location = *location;
  }
  return false;
}

bool isRedirect(const ReplyHead& head) {
  return head.complete && isRedirectStatus(head.status) && !head.location.empty();
}

NextStep decideNextStep(const SeenReply& seen, const LocationResolver& resolve) {
  const ReplyHead& head = seen.head;
  if (!isRedirect(head)) {
    // The head of the final reply arrived: whatever ended the body after
    // it (the time limit, a broken connection, the size cap), what came of
    // it is the server's answer.
    if (head.complete) {
      std::string line = head.status == 200 ? "OK! Odpowiedź serwera: " : "Błąd! Odpowiedź serwera: ";
      line += printableText(seen.body);
      return {std::nullopt, seen.method, line};
    }
    return {std::nullopt, seen.method,
            failureLine(seen.url, seen.failure.empty() ? "no reply from the server" : seen.failure)};
  }

  // The body of a redirect is never shown, so a failure while it came does
  // not keep the client from going on.
  auto target = resolve(seen.url, head.location);
  if (!target) {
    return {std::nullopt, seen.method,
            failureLine(seen.url, "invalid redirect location \"" + head.location + "\"")};
  }
  if (seen.request >= maxRequests) {
    return {std::nullopt, seen.method,
            failureLine(*target, "stopped after " + std::to_string(maxRequests) + " redirects")};
  }
  // An answer over plain HTTP could come from anyone on the network, and
  // "OK!" must mean the collection server.
  if (!isHttpsUrl(*target)) {
    return {std::nullopt, seen.method,
            failureLine(*target, "redirect to an address without HTTPS refused")};
  }
  // 307 and 308 repeat the request as it was; the others go on with GET.
  bool same = head.status == 307 || head.status == 308;
  return {std::move(target), same ? seen.method : Method::get, {}};
}

std::string failureLine(std::string_view url, std::string_view cause) {
  std::string line = "Wystąpił błąd: Post \"";
  line += printableText(url);
  line += "\": ";
  line += printableText(cause);
  return line;
}

}  // namespace kelvra
