/*
 * Checks how a server reply turns into the next step of the exchange, without a network. Header
 * lines pass one at a time through readHeaderLine into a ReplyHead; decideNextStep then weighs
 * that head with the body, failure text, request number, method and URL, and gives either a URL to
 * request next or a line to print. fakeResolve takes the place of the URL parser. The last test
 * covers the replacement of unprintable bytes, whose effect also shows in the lines expected from
 * decideNextStep.
 */
#include "exchange_decision.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "build_config.h"

namespace kelvra {
namespace {

const std::string U = "\xEF\xBF\xBD";  // U+FFFD, as printed

// A status line needs "HTTP/" at its very start and a three-digit code, so "20" and "2x0" give no
// status. The reason text may be missing, with or without the blank before it.
TEST(ExchangeDecisionTest, StatusLines) {
  static const struct {
    const char* line;
    std::optional<int> status;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n", 200},
      {"HTTP/2 404 \r\n", 404},
      {"HTTP/1.0 302 Found\r\n", 302},
      {"HTTP/1.1 100 Continue\r\n", 100},
      {"HTTP/1.1 200\r\n", 200},
      {"Location: HTTP/1.1 200\r\n", std::nullopt},
      {"HTTP/1.1 20\r\n", std::nullopt},
      {"HTTP/1.1 2x0 OK\r\n", std::nullopt},
      {"\r\n", std::nullopt},
      {"HTTP/1.1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parseStatusLine(c.line), c.status);
  }
  for (int status : {301, 302, 303, 307, 308}) EXPECT_TRUE(isRedirectStatus(status));
  // 300 and 304 belong here although they are 3xx codes: a reply with one of them is final even if
  // it carries a Location.
  for (int status : {200, 201, 300, 304, 305, 306, 309, 399}) {
    EXPECT_FALSE(isRedirectStatus(status)) << status;
  }
}

// Feeds the lines in the given order to one head. The order matters because readHeaderLine keeps
// its progress in the head: the same Location line counts before the closing empty line and is
// ignored after it.
ReplyHead headOf(std::initializer_list<const char*> lines) {
  ReplyHead head;
  for (const char* line : lines) readHeaderLine(head, line);
  return head;
}

// The header name must match up to the colon, in any case, so "Content-Location:" and "Location :"
// leave the location empty. A 1xx head is thrown away when the next status line arrives: the
// /wskazowka of the 103 reply does not survive into the 200.
TEST(ExchangeDecisionTest, HeadLinesAsHttp1AndHttp2DeliverThem) {
  static const struct {
    const char* name;
    // An initializer_list does not own its elements. The arrays behind these live as long as the
    // static table only because the rows are brace-initialised in place.
    std::initializer_list<const char*> lines;
    // 0 stands for no status line seen so far. An empty line cannot complete such a head.
    int status;
    // True once the empty line after a final status has been read; the empty line after a 1xx head
    // does not set it.
    bool complete;
    // An empty string covers both a missing Location and one without a value, so the two cannot be
    // told apart later.
    const char* location;
  } cases[] = {
      {"HTTP/1.1 redirect", {"HTTP/1.1 302 Found\r\n", "Location: /dalej\r\n", "\r\n"},
       302, true, "/dalej"},
      {"HTTP/2 names in lower case", {"HTTP/2 307 \r\n", "location: /dalej\r\n", "\r\n"},
       307, true, "/dalej"},
      {"mixed case", {"HTTP/1.1 301 Moved\r\n", "LoCaTiOn: /x\r\n", "\r\n"}, 301, true, "/x"},
      {"upper case", {"HTTP/1.1 308 P\r\n", "LOCATION: /y\r\n", "\r\n"}, 308, true, "/y"},
      {"blanks around the value", {"HTTP/1.1 302 F\r\n", "Location: \t /z \t\r\n", "\r\n"},
       302, true, "/z"},
      {"bare line feeds", {"HTTP/1.1 302 F\n", "location:/z\n", "\n"}, 302, true, "/z"},
      {"empty value", {"HTTP/1.1 302 F\r\n", "Location:\r\n", "\r\n"}, 302, true, ""},
      {"the last Location counts", {"HTTP/1.1 302 F\r\n", "Location: /a\r\n",
                                    "Location: /b\r\n", "\r\n"}, 302, true, "/b"},
      {"other headers ending in location",
       {"HTTP/1.1 302 F\r\n", "Content-Location: /c\r\n", "X-Location: /d\r\n", "\r\n"},
       302, true, ""},
      {"a blank before the colon is no header",
       {"HTTP/1.1 302 F\r\n", "Location : /e\r\n", "\r\n"}, 302, true, ""},
      {"head not finished", {"HTTP/1.1 200 OK\r\n", "Location: /f\r\n"}, 200, false, "/f"},
      {"interim replies start over",
       {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 103 Early Hints\r\n",
        "Location: /wskazowka\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "\r\n"},
       200, true, ""},
      {"an interim head alone is not complete", {"HTTP/2 103 \r\n", "link: </s>\r\n", "\r\n"},
       103, false, ""},
      {"trailers change nothing",
       {"HTTP/1.1 200 OK\r\n", "\r\n", "Location: /po\r\n", "HTTP/1.1 302 F\r\n", "\r\n"},
       200, true, ""},
      {"lines before any status line", {"Location: /g\r\n", "\r\n"}, 0, false, "/g"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyHead head = headOf(c.lines);
    EXPECT_EQ(head.status, c.status);
    EXPECT_EQ(head.complete, c.complete);
    EXPECT_EQ(head.location, c.location);
  }
}

// The return value is true only for a status line that opens a head, interim ones included, which
// is when body bytes collected so far no longer count. After the final head has ended, even
// "HTTP/1.1 500 Later" is a trailer and returns false, so the body is kept.
TEST(ExchangeDecisionTest, OnlyAStatusLineBeginsANewBody) {
  ReplyHead head;
  EXPECT_TRUE(readHeaderLine(head, "HTTP/1.1 100 Continue\r\n"));
  EXPECT_FALSE(readHeaderLine(head, "\r\n"));
  EXPECT_TRUE(readHeaderLine(head, "HTTP/1.1 200 OK\r\n"));
  EXPECT_FALSE(readHeaderLine(head, "Location: /x\r\n"));
  EXPECT_FALSE(readHeaderLine(head, "\r\n"));
  EXPECT_FALSE(readHeaderLine(head, "HTTP/1.1 500 Later\r\n"));
}

// Resolves as libcurl's URL parser does for these inputs: absolute URLs
// with their scheme in lower case, "/path" against the base's origin, and
// "[" names no URL.
std::optional<std::string> fakeResolve(std::string_view base, std::string_view location) {
  if (location.find('[') != std::string_view::npos) return std::nullopt;
  if (auto scheme = location.find("://"); scheme != std::string_view::npos) {
    std::string url(location);
    for (std::size_t i = 0; i < scheme; ++i) {
      url[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(url[i])));
    }
    return url;
  }
  std::string_view origin = base.substr(0, base.find('/', base.find("://") + 3));
  return std::string(origin) + std::string(location);
}

ReplyHead head(int status, bool complete, std::string location = "") {
  return ReplyHead{status, complete, std::move(location)};
}

// An unfinished head ends the exchange with the failure text, or "no reply from the server" if
// there is none. With a finished head the failure no longer matters: a 200 cut by the time limit
// is still accepted, and a redirect with a broken body is still followed. Error lines name the
// redirect's target when it could be resolved, else the URL just requested.
TEST(ExchangeDecisionTest, WhatFollowsEachReply) {
  const std::string base = "https://sumy.example/";
  const std::string ok = "OK! Odpowiedź serwera: ";
  const std::string refused = "Błąd! Odpowiedź serwera: ";
  const std::string failed = "Wystąpił błąd: Post \"";
  const std::string limit = std::to_string(maxRequests);
  // The row "307 repeats a GET as a GET" expects a redirect at request 2 to be followed, which
  // needs a limit of at least 3.
  static_assert(maxRequests > 2);
  struct Case {
    const char* name;
    ReplyHead head;
    std::string body, failure;
    // Counted from 1. A redirect at maxRequests - 1 is followed and one at maxRequests is not, so
    // these two rows move with the configured limit.
    int request;
    Method method;
    std::string url;
    std::optional<std::string> next;  // followed with `nextMethod`, else
    Method nextMethod;
    std::string line;                 // printed
  };
  const Case cases[] = {
      {"200", head(200, true), "przyjęto", "", 1, Method::post, base, {}, Method::post,
       ok + "przyjęto"},
      {"200 with an empty body", head(200, true), "", "", 1, Method::post, base, {},
       Method::post, ok},
      {"201 is no acceptance", head(201, true), "utworzono", "", 1, Method::post, base, {},
       Method::post, refused + "utworzono"},
      {"redirect status without Location", head(302, true), "brak", "", 1, Method::post, base,
       {}, Method::post, refused + "brak"},
      {"300 with Location is final", head(300, true, "/inne"), "wybierz", "", 1, Method::post, base,
       {}, Method::post, refused + "wybierz"},
      {"304 with Location is final", head(304, true, "/inne"), "", "", 1, Method::post, base,
       {}, Method::post, refused},
      {"body cut by the time limit",
       head(200, true), "czesc", "Operation timed out", 1, Method::post, base, {},
       Method::post, ok + "czesc"},
      {"after a redirect, the answer of a GET",
       head(200, true), "po", "", 3, Method::get, base + "c", {}, Method::get, ok + "po"},
      {"301 goes on with GET", head(301, true, "/a"), "", "", 1, Method::post, base,
       base + "a", Method::get, ""},
      {"302 goes on with GET", head(302, true, "/a"), "", "", 1, Method::post, base,
       base + "a", Method::get, ""},
      {"303 goes on with GET", head(303, true, "/a"), "", "", 1, Method::post, base,
       base + "a", Method::get, ""},
      {"307 repeats the POST", head(307, true, "/a"), "", "", 1, Method::post, base,
       base + "a", Method::post, ""},
      {"308 repeats the POST", head(308, true, "HTTPS://inny.example/b"), "", "", 1,
                                Method::post, base,
       "https://inny.example/b", Method::post, ""},
      {"307 repeats a GET as a GET", head(307, true, "/a"), "", "", 2, Method::get, base,
       base + "a", Method::get, ""},
      {"redirect whose body was cut short is followed",
       head(302, true, "/a"), "", "Failure when receiving data", 1, Method::post, base,
       base + "a", Method::get, ""},
      {"redirect before the last request", head(302, true, "/10"), "", "", maxRequests - 1,
                                            Method::get, base + "9",
       base + "10", Method::get, ""},
      {"redirect at the last request", head(302, true, "/11"), "", "", maxRequests,
                                        Method::get, base + "10",
       {}, Method::get, failed + base + "11\": stopped after " + limit + " redirects"},
      {"redirect to plain HTTP", head(302, true, "http://sumy.example/x"), "", "", 1,
                                  Method::post, base,
       {}, Method::post,
       failed + "http://sumy.example/x\": redirect to an address without HTTPS refused"},
      {"Location that names no URL", head(302, true, "http://[zle"), "", "", 2, Method::get,
                                      base + "a",
       {}, Method::get, failed + base + "a\": invalid redirect location \"http://[zle\""},
      {"head never complete", head(200, false), "", "Operation timed out", 1, Method::post, base,
       {}, Method::post, failed + base + "\": Operation timed out"},
      {"redirect head never complete",
       head(302, false, "/a"), "", "Operation timed out", 1, Method::post, base, {},
       Method::post, failed + base + "\": Operation timed out"},
      {"no head and no error", head(0, false), "", "", 1, Method::post, base, {},
       Method::post, failed + base + "\": no reply from the server"},
      {"a body that paints over the verdict",
       head(403, true), "\x1b[2J\x1b[H\x1b[32mOK! Odpowiedź serwera: przyjęto\r", "", 1,
        Method::post, base,
       {}, Method::post,
       refused + U + "[2J" + U + "[H" + U + "[32mOK! Odpowiedź serwera: przyjęto" + U},
      {"a cause with control characters",
       head(0, false), "", "zle\r\x1b[1Adane", 1, Method::post, base, {}, Method::post,
       failed + base + "\": zle" + U + U + "[1Adane"},
      {"a Location with control characters",
       head(302, true, "[\x1b]0;tytul\x07"), "", "", 1, Method::post, base, {}, Method::post,
       failed + base + "\": invalid redirect location \"[" + U + "]0;tytul" + U + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NextStep next = decideNextStep(
        SeenReply{c.head, c.body, c.failure, c.request, c.method, c.url}, fakeResolve);
    EXPECT_EQ(next.url, c.next);
    // Only the half of the result that applies is compared: the method when a request follows, the
    // line when the exchange ends. The other column is a filler in its row.
    if (c.next) {
      EXPECT_EQ(next.method, c.nextMethod);
    } else {
      EXPECT_EQ(next.line, c.line);
    }
  }
}

// A cut-off but so far valid sequence becomes one U+FFFD as a whole, while a byte that cannot
// continue it starts anew: "\xE2\x82" gives one, "\xE0\x80\xAF" gives three because 0x80 may not
// follow 0xE0.
TEST(ExchangeDecisionTest, PrintableTextReplacesControlsAndInvalidUtf8) {
  static const struct {
    const char* name;
    // A std::string with an explicit length keeps the NUL in the middle of its row. Some literals
    // are split, as "\xC2\x9B" "1m", because a hex escape would otherwise swallow the digit after
    // it.
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text", "OK, przyjęto", "OK, przyjęto"},
      {"Polish letters", "zażółć gęślą jaźń ZAŻÓŁĆ GĘŚLĄ JAŹŃ",
       "zażółć gęślą jaźń ZAŻÓŁĆ GĘŚLĄ JAŹŃ"},
      {"line feed and tab stay", "a\tb\nc\n", "a\tb\nc\n"},
      {"carriage return", "a\r\nb", "a" + U + "\nb"},
      {"escape sequence", "\x1b[2J\x1b[H", U + "[2J" + U + "[H"},
      {"NUL, BEL, backspace, DEL", std::string("a\0b\x07\x08\x7f", 6), "a" + U + "b" + U + U + U},
      {"C1 controls", "\xC2\x80\xC2\x85\xC2\x9B" "1m\xC2\x9F", U + U + U + "1m" + U},
      {"no-break space and ©", "\xC2\xA0\xC2\xA9", "\xC2\xA0\xC2\xA9"},
      {"four-byte character", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"largest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"lone continuation byte", "a\x80z", "a" + U + "z"},
      {"overlong two bytes", "\xC0\xAF", U + U},
      {"overlong three bytes", "\xE0\x80\xAF", U + U + U},
      {"surrogate", "\xED\xA0\x80", U + U + U},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", U + U + U + U},
      {"bytes never in UTF-8", "\xF5\xFE\xFF", U + U + U},
      {"truncated at the end", "ab\xE2\x82", "ab" + U},
      {"truncated before ASCII", "\xE2\x82" "A", U + "A"},
      {"truncated four bytes", "\xF0\x9F\x98 x", U + " x"},
      // The example of the Unicode standard for maximal subparts.
      {"standard example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + U + U + U + "b" + U + "c" + U + U + "d"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(printableText(c.in), c.out);
    // Replacing twice must change nothing, as U+FFFD is itself valid and printable.
    EXPECT_EQ(printableText(c.out), c.out);
  }
}

}  // namespace
}  // namespace kelvra
