// The decisions of the submission's exchange, kept apart from the HTTPS
// client that carries them out: what a line of a reply's head means,
// whether a reply sends the client on (where, and with which method), and
// the one line that tells the contestant the outcome. Everything here is
// pure, so that tables of replies can drive it and a fuzzer can feed it
// the bytes a server may send.
//
// Everything the server controls (the body, a Location, the cause of a
// failure) reaches the terminal only through printableText, so a reply
// cannot move the cursor, clear the screen or print over the verdict.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "text.h"  // printableText

namespace kelvra {

/// The most bytes of a reply body that are kept and shown, counted after
/// gzip decoding. Reading stops there, as if the read had failed.
inline constexpr std::size_t maxBodyBytes = std::size_t{1} << 20;

/// The status code of an HTTP status line ("HTTP/1.1 200 OK", "HTTP/2 404"),
/// or nothing when `line` is not one.
std::optional<int> parseStatusLine(std::string_view line);

/// True for the statuses that send the client on to their Location.
bool isRedirectStatus(int status);

/// What the head of the latest reply has said so far.
struct ReplyHead {
  int status = 0;         // of the latest status line; 0 before any
  bool complete = false;  // the head of a final (not 1xx) reply has ended
  std::string location;   // its Location header, blanks around it removed
};

/// Takes one line of a reply's head as the HTTP client hands it over (line
/// end included). A status line begins a new head, also behind an interim
/// 1xx reply; the blank line ends the head of a final reply. Header names
/// match in any case (HTTP/2 delivers them in lower case). Lines behind the
/// end of the head (trailers) change nothing. Returns true when the line
/// began a new head, whose body replaces anything received before it.
bool readHeaderLine(ReplyHead& head, std::string_view line);

/// True when the reply sends the client on: its head is complete, its
/// status is 301, 302, 303, 307 or 308, and it names a Location. (A
/// redirect status without a Location is a final reply like any other.)
bool isRedirect(const ReplyHead& head);

enum class Method { post, get };

/// One request as the exchange saw it end.
struct SeenReply {
  ReplyHead head;
  std::string_view body;     // received so far, at most maxBodyBytes
  std::string_view failure;  // why the transfer ended early; empty if it did not
  int request = 1;           // 1 for the first request of the exchange
  Method method = Method::post;
  std::string_view url;      // the URL just requested
};

/// Resolves a Location against the URL of the request that got it, into an
/// absolute, normalised URL (scheme in lower case); nothing when it names no
/// URL.
using LocationResolver =
    std::function<std::optional<std::string>(std::string_view base, std::string_view location)>;

/// What the exchange does next: a request to `url` with `method` when `url`
/// is set, else it ends by printing `line`.
struct NextStep {
  std::optional<std::string> url;
  Method method = Method::post;
  std::string line;
};

/// Decides on the reply just seen. A complete final head is the server's
/// answer, whatever stopped its body; a redirect is followed within
/// `maxRequests` requests and only to https; anything else is a failure
/// line naming the request's URL and the cause.
NextStep decideNextStep(const SeenReply& seen, const LocationResolver& resolve);

/// The line of an exchange that failed without an answer:
/// Wystąpił błąd: Post "<url>": <cause>
std::string failureLine(std::string_view url, std::string_view cause);


}  // namespace kelvra
