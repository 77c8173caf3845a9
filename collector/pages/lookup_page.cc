#include "pages/lookup_page.h"

#include <nettle/sha2.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "tlog/note.h"  // base64Encode
#include "pages/status_page.h"  // escapeHtml
#include "pages/web_files.h"
#include "pages/web_template.h"
#include "text.h"

namespace kelvra::collector {

namespace {

// A longer value of a field is not repeated back in full.
constexpr std::size_t echoLimit = 128;

std::string sha256Base64(std::string_view text) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, text.size(), reinterpret_cast<const std::uint8_t*>(text.data()));
  std::array<std::uint8_t, SHA256_DIGEST_SIZE> digest{};
  sha256_digest(&ctx, digest.size(), digest.data());
  return tlog::base64Encode(digest);
}

int hexDigit(char c) {
  return c >= '0' && c <= '9'   ? c - '0'
         : c >= 'a' && c <= 'f' ? c - 'a' + 10
         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                : -1;
}

// Percent-decoding of a form's value; a '%' without two hex digits after it
// stays as it is (the value is then no checksum anyway).
std::string formDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 &&
               hexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

bool isChecksum(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (hexDigit(c) < 0) return false;
  }
  return true;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

// "2025-11-20T23:41:07.123Z" as "2025-11-20 23:41:07.123 UTC", or without
// the milliseconds as "2025-11-20 23:41:07 UTC".
std::string utcText(std::string_view iso, bool millis) {
  std::string out(iso);
  if (auto t = out.find('T'); t != std::string::npos) out[t] = ' ';
  if (!out.empty() && out.back() == 'Z') out.pop_back();
  if (auto dot = out.rfind('.'); !millis && dot != std::string::npos) out.erase(dot);
  return out + " UTC";
}

/// The facts of a lookup's JSON, as far as the page shows them.
struct Facts {
  std::string sha256;
  std::uint64_t index = 0;
  std::string receivedAt;
  bool late = false;
  std::optional<bool> receiptMatches;
  std::optional<std::string> deadline;
  std::uint64_t treeSize = 0;
  std::optional<std::uint64_t> deadlineTreeSize;
};

std::optional<std::uint64_t> unsignedMember(const boost::json::object& obj, std::string_view name) {
  const boost::json::value* v = obj.if_contains(name);
  if (!v) return std::nullopt;
  boost::system::error_code ec;
  auto n = v->to_number<std::uint64_t>(ec);
  if (ec) return std::nullopt;
  return n;
}

std::optional<std::string> stringMember(const boost::json::object& obj, std::string_view name) {
  const boost::json::value* v = obj.if_contains(name);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

std::optional<Facts> readFacts(std::string_view json) {
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(json, ec);
  if (ec || !doc.is_object()) return std::nullopt;
  const boost::json::object& obj = doc.get_object();
  Facts f;
  auto sha = stringMember(obj, "sha256");
  auto index = unsignedMember(obj, "index");
  auto received = stringMember(obj, "receivedAt");
  const boost::json::value* late = obj.if_contains("late");
  const boost::json::value* checkpoint = obj.if_contains("checkpoint");
  if (!sha || !index || !received || !late || !late->is_bool() || !checkpoint ||
      !checkpoint->is_object()) {
    return std::nullopt;
  }
  auto size = unsignedMember(checkpoint->get_object(), "size");
  if (!size) return std::nullopt;
  f.sha256 = *sha;
  f.index = *index;
  f.receivedAt = *received;
  f.late = late->get_bool();
  if (const boost::json::value* m = obj.if_contains("receiptMatches"); m && m->is_bool()) {
    f.receiptMatches = m->get_bool();
  }
  f.deadline = stringMember(obj, "deadline");
  f.treeSize = *size;
  if (const boost::json::value* d = obj.if_contains("deadlineCheckpoint"); d && d->is_object()) {
    f.deadlineTreeSize = unsignedMember(d->get_object(), "size");
  }
  return f;
}

// What the page says of the receipt code typed with the checksum (none
// typed: empty), and the class of its element; the page's script says the
// same (lookup.js, receiptFact).
std::pair<std::string, std::string_view> receiptFact(std::string_view typed,
                                                     std::optional<bool> matches) {
  if (typed.empty()) {
    return {"nie podano; wpisz kod, który pokazał program, a strona sprawdzi, czy się zgadza", ""};
  }
  const std::string code(typed);
  if (matches == true) return {code + ": zgadza się z kodem zapisanym przez serwer", "receipt-ok"};
  if (matches == false) {
    return {code + ": NIE zgadza się z kodem zapisanym dla tej sumy; sprawdź, czy przepisano go "
                   "bez błędu",
            "receipt-bad"};
  }
  return {"chwilowo nie można go sprawdzić; spróbuj ponownie za chwilę", ""};
}

std::string factsHtml(const Facts& f, std::string_view typedReceipt) {
  const std::string sha256 = escapeHtml(f.sha256);
  const auto [receipt, receiptClass] = receiptFact(typedReceipt, f.receiptMatches);
  std::string deadlineFact;
  if (f.deadlineTreeSize) {
    deadlineFact = fillTemplate(fragmentText(web::lookupDeadlineFactHtml),
                                {{"size", std::to_string(*f.deadlineTreeSize)}});
  }
  return fillTemplate(
      fragmentText(web::lookupFactsHtml),
      {{"sha256", sha256},
       {"received", escapeHtml(utcText(f.receivedAt, true))},
       {"timely", f.late ? "po terminie" : "w terminie"},
       {"deadline", f.deadline ? escapeHtml(utcText(*f.deadline, false)) : "nie ustalono"},
       {"receipt", escapeHtml(receipt)},
       {"receiptClass", receiptClass},
       {"index", std::to_string(f.index)},
       {"treeSize", std::to_string(f.treeSize)},
       {"deadlineCheckpoint", deadlineFact}});
}

std::string renderPage(std::string_view verifierKey, std::string_view fieldValue,
                       std::string_view receiptValue, std::string_view resultHtml) {
  const std::string key = escapeHtml(verifierKey);
  return fillTemplate(web::lookupHtml, {{"style", web::lookupCss},
                                        {"sha256", escapeHtml(fieldValue)},
                                        {"receipt", escapeHtml(receiptValue)},
                                        {"result", resultHtml},
                                        {"key", key},
                                        {"unknown", fragmentText(web::lookupUnknownHtml)},
                                        {"malformed", fragmentText(web::lookupMalformedHtml)},
                                        {"checksScript", web::logChecksJs},
                                        {"pageScript", web::lookupJs}});
}

Reply pageReply(unsigned status, std::string body, bool stored) {
  Reply r;
  r.status = status;
  r.text = std::move(body);
  r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  r.headers.emplace_back("Content-Security-Policy", lookupPagePolicy());
  // An answer is the log's state of the moment; the bare page names the
  // key, which changes with the server's configuration.
  r.headers.emplace_back("Cache-Control", stored ? "no-store" : "no-cache");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.headers.emplace_back("Referrer-Policy", "no-referrer");
  return r;
}

}  // namespace

std::array<std::string_view, 2> lookupPageScripts() { return {web::logChecksJs, web::lookupJs}; }
std::string_view lookupPageStyle() { return web::lookupCss; }

std::string cspHashSource(std::string_view text) { return "'sha256-" + sha256Base64(text) + "'"; }

const std::string& lookupPagePolicy() {
  static const std::string policy =
      "default-src 'none'; script-src " + cspHashSource(web::logChecksJs) + " " +
      cspHashSource(web::lookupJs) + "; style-src " + cspHashSource(web::lookupCss) +
      "; connect-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'";
  return policy;
}

std::optional<std::string> queryParameter(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    if (formDecode(pair.substr(0, eq)) == name) {
      return eq == std::string_view::npos ? std::string() : formDecode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

Reply lookupPageReply(std::string_view target, std::string_view verifierKey, const LookUp& lookUp) {
  std::optional<std::string> asked;
  std::optional<std::string> typedReceipt;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    asked = queryParameter(target.substr(q + 1), "sha256");
    typedReceipt = queryParameter(target.substr(q + 1), "receipt");
  }
  std::string_view value = asked ? trimBlanks(*asked, " \t\r\n") : std::string_view();
  const std::string receipt(
      (typedReceipt ? trimBlanks(*typedReceipt, " \t\r\n") : std::string_view()).substr(0, echoLimit));
  if (value.empty()) return pageReply(200, renderPage(verifierKey, "", receipt, ""), false);
  const std::string echo(value.substr(0, echoLimit));
  if (!isChecksum(value)) {
    return pageReply(400,
                     renderPage(verifierKey, echo, receipt, fragmentText(web::lookupMalformedHtml)),
                     true);
  }
  const std::string sha256 = lower(value);
  LookupAnswer answer = lookUp(sha256, receipt);
  if (answer.status == 404) {
    return pageReply(404,
                     renderPage(verifierKey, sha256, receipt, fragmentText(web::lookupUnknownHtml)),
                     true);
  }
  std::optional<Facts> facts;
  if (answer.status == 200) facts = readFacts(answer.json);
  if (!facts) {
    Reply r = pageReply(
        503, renderPage(verifierKey, sha256, receipt, fragmentText(web::lookupUnavailableHtml)),
        true);
    r.headers.emplace_back("Retry-After", std::to_string(retryAfterSeconds));
    return r;
  }
  return pageReply(200, renderPage(verifierKey, sha256, receipt, factsHtml(*facts, receipt)), true);
}

}  // namespace kelvra::collector
