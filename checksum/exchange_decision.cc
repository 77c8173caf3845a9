#include "exchange_decision.h"

#include "build_config.h"
#include "text.h"

namespace kelvra {

namespace {

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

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

// Length of the well-formed UTF-8 sequence that begins `text`, or of its
// maximal invalid subpart (at least 1) with `valid` false. The ranges are
// those of the standard table of well-formed byte sequences.
std::size_t nextSequence(std::string_view text, bool& valid) {
  auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char secondLow = 0x80, secondHigh = 0xBF;
  if (lead < 0x80) {
    valid = true;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead == 0xE0) {
    length = 3, secondLow = 0xA0;
  } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
    length = 3;
  } else if (lead == 0xED) {
    length = 3, secondHigh = 0x9F;
  } else if (lead == 0xF0) {
    length = 4, secondLow = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    length = 4;
  } else if (lead == 0xF4) {
    length = 4, secondHigh = 0x8F;
  } else {
    valid = false;
    return 1;
  }
  for (std::size_t i = 1; i < length; ++i) {
    unsigned char low = i == 1 ? secondLow : 0x80;
    unsigned char high = i == 1 ? secondHigh : 0xBF;
    if (i >= text.size() || byte(i) < low || byte(i) > high) {
      valid = false;
      return i;
    }
  }
  valid = true;
  return length;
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

std::string printableText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    bool valid = false;
    std::size_t length = nextSequence(text, valid);
    std::string_view sequence = text.substr(0, length);
    text.remove_prefix(length);
    if (!valid) {
      out += replacementCharacter;
      continue;
    }
    auto lead = static_cast<unsigned char>(sequence[0]);
    bool control = false;
    if (length == 1) {
      control = (lead < 0x20 && lead != '\n' && lead != '\t') || lead == 0x7F;
    } else if (length == 2 && lead == 0xC2) {
      // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F.
      control = static_cast<unsigned char>(sequence[1]) <= 0x9F;
    }
    if (control) {
      out += replacementCharacter;
    } else {
      out += sequence;
    }
  }
  return out;
}

}  // namespace kelvra
