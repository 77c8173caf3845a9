// Fuzz target for the exchange's decisions: the bytes a server sends.
//
// The input is cut into lines, each with its line feed, and handed to
// readHeaderLine as libcurl hands over a reply's head; the head it builds
// must equal the one a plain model of the rules builds, written here apart
// from the code. printableText must turn the input into well-formed UTF-8
// without control characters other than line feed and tab, leave that
// result unchanged, and leave clean text as it was. decideNextStep, given
// the head, the input as body and cause, and a request number and method
// from the first byte, must follow only a redirect, only to https and only
// below the request limit, and must otherwise print a line that starts
// with one of the three verdicts and is itself printable.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "build_config.h"
#include "exchange_decision.h"

namespace {

[[noreturn]] void disagree(const char* what, std::string_view bytes) {
  std::fprintf(stderr, "exchange disagreement: %s\ninput (%zu bytes):", what, bytes.size());
  for (std::size_t i = 0; i < bytes.size() && i < 32; ++i) {
    std::fprintf(stderr, " %02X", static_cast<unsigned>(static_cast<unsigned char>(bytes[i])));
  }
  std::fprintf(stderr, "%s\n", bytes.size() > 32 ? " ..." : "");
  std::abort();
}

// The rules of a reply's head, written plainly.
struct ModelHead {
  int status = 0;
  bool complete = false;
  std::string location;
};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

void modelLine(ModelHead& head, std::string_view line) {
  if (head.complete) return;
  if (line.rfind("HTTP/", 0) == 0) {
    std::size_t blank = line.find(' ');
    if (blank != std::string_view::npos && blank + 3 < line.size()) {
      std::string_view digits = line.substr(blank + 1, 3);
      bool all = true;
      for (char c : digits) all = all && c >= '0' && c <= '9';
      if (all) {
        head = ModelHead{std::stoi(std::string(digits)), false, ""};
        return;
      }
    }
  }
  if (line == "\n" || line == "\r\n") {
    if (head.status >= 200) head.complete = true;
    return;
  }
  if (lower(line.substr(0, 9)) == "location:") {
    std::string_view value = line.substr(9);
    while (!value.empty() && std::string_view(" \t\r\n").find(value.front()) != std::string_view::npos) {
      value.remove_prefix(1);
    }
    while (!value.empty() && std::string_view(" \t\r\n").find(value.back()) != std::string_view::npos) {
      value.remove_suffix(1);
    }
    head.location = std::string(value);
  }
}

// True when `text` is well-formed UTF-8 holding no control character but
// line feed and tab, decoded by value ranges rather than by byte table.
bool isCleanUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if ((lead >= 0x80 && lead < 0xC0) || lead > 0xF7 || i + length > text.size()) return false;
    char32_t point = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < smallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
      return false;
    }
    if ((point < 0x20 && point != '\n' && point != '\t') || (point >= 0x7F && point <= 0x9F)) {
      return false;
    }
    i += length;
  }
  return true;
}

std::optional<std::string> resolve(std::string_view base, std::string_view location) {
  if (location.find('[') != std::string_view::npos) return std::nullopt;
  if (location.rfind("http://", 0) == 0 || location.rfind("https://", 0) == 0) {
    return std::string(location);
  }
  return std::string(base) + std::string(location);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  kelvra::ReplyHead head;
  ModelHead model;
  for (std::string_view rest = input; !rest.empty();) {
    std::size_t end = rest.find('\n');
    std::size_t length = end == std::string_view::npos ? rest.size() : end + 1;
    std::string_view line = rest.substr(0, length);
    rest.remove_prefix(length);
    bool wasComplete = head.complete;
    bool began = kelvra::readHeaderLine(head, line);
    modelLine(model, line);
    if (head.status != model.status || head.complete != model.complete ||
        head.location != model.location) {
      disagree("head differs from the model", input);
    }
    if (began && (wasComplete || head.complete || !head.location.empty())) {
      disagree("a new head that is not fresh", input);
    }
  }

  std::string clean = kelvra::printableText(input);
  if (!isCleanUtf8(clean)) disagree("printable text is not clean UTF-8", input);
  if (kelvra::printableText(clean) != clean) disagree("printable text changes again", input);
  if (isCleanUtf8(input) && clean != input) disagree("clean text was changed", input);

  const unsigned char first = size > 0 ? data[0] : 0;
  const int request = first % (kelvra::maxRequests + 2) + 1;
  const auto method = (first & 0x80) != 0 ? kelvra::Method::get : kelvra::Method::post;
  const std::string url = "https://sumy.example/";
  kelvra::NextStep next = kelvra::decideNextStep(
      kelvra::SeenReply{head, input, (first & 0x40) != 0 ? input : std::string_view{}, request,
                        method, url},
      resolve);
  if (next.url) {
    if (!kelvra::isRedirect(head) || request >= kelvra::maxRequests ||
        next.url->rfind("https://", 0) != 0) {
      disagree("followed what must not be followed", input);
    }
  } else {
    if (!isCleanUtf8(next.line)) disagree("the printed line is not clean", input);
    const bool verdict = next.line.rfind("OK! Odpowiedź serwera: ", 0) == 0 ||
                         next.line.rfind("Błąd! Odpowiedź serwera: ", 0) == 0;
    const bool failure = next.line.rfind("Wystąpił błąd: Post \"", 0) == 0;
    if (!(verdict || failure) || verdict != (head.complete && !kelvra::isRedirect(head))) {
      disagree("the printed line has no proper verdict", input);
    }
  }
  return 0;
}
