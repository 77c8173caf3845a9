// The contestants' lookup page, GET /sprawdz on the submission listener: one
// self-contained page in Polish where a contestant chooses their solution
// file (the browser computes its SHA-256; the file never leaves it) or
// pastes a checksum, and sees what the public log holds for it: whether and
// when it arrived, on time or late, and the entry number, with the
// inclusion proofs, the consistency of the deadline checkpoint with the
// latest one and the checkpoints' signatures checked in the page itself
// (WebCrypto). The receipt code is never shown: a contestant who types the
// one their program showed is told whether it matches. Without JavaScript
// the form's GET is answered here, from the same lookup that the page's
// script reads (GET /log/lookup/<sha256>[?receipt=<code>]), with the stored
// facts and no proof.
//
// Pure: the target, the verifier key and a way to look a checksum up come
// in, a reply goes out. The page, its style and its two scripts are the
// files of pages/web/ compiled in; the Content-Security-Policy allows
// exactly those scripts and that style, by their SHA-256, and nothing from
// any other host.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "rules/submission_rules.h"

namespace kelvra::collector {

/// What GET /log/lookup/<sha256> answers: its status and its JSON body.
struct LookupAnswer {
  unsigned status = 0;
  std::string json;
};
/// Looks up a checksum of 64 lower-case hex digits, as /log/lookup/ does,
/// with the receipt code typed beside it (empty: none), which the answer
/// says matches or not.
using LookUp = std::function<LookupAnswer(std::string_view sha256, std::string_view receipt)>;

/// The reply to GET or HEAD /sprawdz[?sha256=...[&receipt=...]]: the page with its empty
/// form (200); with a checksum (64 hex digits in either case, blanks around
/// it ignored), the page with the facts `lookUp` gives for it (200), or
/// saying plainly that the log does not hold it (404); with anything else
/// in the field, the page with one line saying what is wrong (400).
/// `verifierKey` is the log's verifier key, shown on the page and used by
/// its script.
Reply lookupPageReply(std::string_view target, std::string_view verifierKey, const LookUp& lookUp);

/// The page's inline scripts (the log's checks, then the page's own) and
/// style, exactly as served.
std::array<std::string_view, 2> lookupPageScripts();
std::string_view lookupPageStyle();
/// The page's Content-Security-Policy: its own script and style by hash,
/// requests and the form to its own origin only, no frames. Computed once.
const std::string& lookupPagePolicy();

/// "'sha256-<base64>'": the CSP source that allows an inline element whose
/// text is `text`.
std::string cspHashSource(std::string_view text);

/// The value of the first parameter `name` of a query string (the part
/// after '?'), with %XX and '+' decoded; nothing when it is absent or its
/// encoding is broken.
std::optional<std::string> queryParameter(std::string_view query, std::string_view name);

}  // namespace kelvra::collector
