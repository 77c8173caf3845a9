/*
 * Checks the checksum lookup page as a client receives it: its security policy, its form and its
 * reading of the query. lookupPageReply gets a request target, a verifier key and a lambda that
 * plays the public log, so a test decides the log's answer and records what was asked. Small text
 * helpers then pick headers and stretches of HTML out of the Reply. The Polish texts are matched
 * byte for byte, so new wording in the page needs the same change here.
 */
#include "pages/lookup_page.h"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "text.h"

namespace kelvra::collector {
namespace {

// The cases below derive their bad forms from these 64 lower-case hex digits: substr(1) leaves 63,
// and adding "g" restores the length but not with a hex digit.
const std::string sum = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
const std::string key = "sumy.test/etap+1a2b3c4d+AXzKr1Vv3Lh2k1qx8BRgsg+D3aFDVcgAm8h1rr8oPrOP";

std::string upper(std::string text) {
  for (char& c : text) c = (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c;
  return text;
}

// The first header of exactly this name, case included. An absent header gives the empty string,
// which is how the Retry-After check below tells that none was sent.
std::string header(const Reply& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return "";
}

/// The text between the first `open` and the `close` after it.
std::string between(const std::string& text, const std::string& open, const std::string& close) {
  auto from = text.find(open);
  if (from == std::string::npos) return "";
  from += open.size();
  // Without a `close`, find gives npos and the length becomes huge, so substr returns the rest of
  // the text.
  return text.substr(from, text.find(close, from) - from);
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // Moving on by one character counts overlapping matches too. "<script" does not occur in
  // "</script>", so only opening tags are counted.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

/// What the public log answers for a stored checksum, with `receiptMatches`
/// as the JSON text of its member of that name (empty: none).
std::string storedAnswer(const std::string& receiptMatches) {
  // In the raw strings \n stays a backslash and an n, which JSON reads as a line feed. The
  // argument goes in unquoted, so true, false and null keep their JSON types. The sizes 1000 and
  // 900 differ so that the page's two entry counts can be told apart.
  return R"({"sha256":")" + sum + R"(","index":41,"entry":")" + sum +
         R"( 2025-11-20T23:41:07.123Z on-time\n","receivedAt":"2025-11-20T23:41:07.123Z","late":false,)" +
         (receiptMatches.empty() ? "" : R"("receiptMatches":)" + receiptMatches + ",") +
         R"("deadline":"2025-11-28T00:00:00.000Z","verifierKey":")" + key +
         R"(","checkpoint":{"note":"x","size":1000,"proof":[]},)"
         R"("deadlineCheckpoint":{"note":"y","size":900,"proof":[]}})";
}

TEST(LookupPageTest, PolicyAllowsExactlyThePagesOwnScriptAndStyle) {
  // A known answer: SHA-256 of nothing.
  EXPECT_EQ(cspHashSource(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");

  Reply r = lookupPageReply("/sprawdz", key,
                            [](std::string_view, std::string_view) { return LookupAnswer{}; });
  const std::string& page = r.text;
  const std::string policy = header(r, "Content-Security-Policy");
  EXPECT_EQ(policy, lookupPagePolicy());
  EXPECT_EQ(count(page, "<script"), 2u);
  EXPECT_EQ(count(page, "<style"), 1u);
  const std::string checks = between(page, "<script>", "</script>");
  // Searching from the first closing tag onward finds the second script.
  const std::string own = between(page.substr(page.find("</script>")), "<script>", "</script>");
  EXPECT_EQ(checks, lookupPageScripts()[0]);
  EXPECT_EQ(own, lookupPageScripts()[1]);
  EXPECT_NE(checks.find("const LogChecks ="), std::string::npos);
  EXPECT_EQ(between(page, "<style>", "</style>"), lookupPageStyle());
  // The hashes are taken from the text found in the page, because a browser hashes precisely the
  // characters between the tags: one added blank would block the script. Comparing the whole
  // string also fixes the order and lets no further source in.
  EXPECT_EQ(policy, "default-src 'none'; script-src " + cspHashSource(checks) + " " +
                        cspHashSource(own) + "; style-src " +
                        cspHashSource(between(page, "<style>", "</style>")) +
                        "; connect-src 'self'; form-action 'self'; frame-ancestors 'none'; "
                        "base-uri 'none'");
  EXPECT_EQ(policy.find("unsafe"), std::string::npos);
  // Nothing from another host, and no inline style attribute or handler
  // that the policy would block.
  EXPECT_EQ(page.find("http:"), std::string::npos);
  EXPECT_EQ(page.find("https:"), std::string::npos);
  EXPECT_EQ(page.find(" src="), std::string::npos);
  EXPECT_EQ(page.find("<link"), std::string::npos);
  // A blank before the name and an equals sign after it are required, so <p style=...> matches and
  // the <style> element does not.
  EXPECT_FALSE(std::regex_search(page, std::regex(R"(<[^>]* (style|on[a-z]+)=)")));
  EXPECT_EQ(header(r, "Content-Type"), "text/html; charset=utf-8");
  // Every name of the template is filled in.
  EXPECT_EQ(page.find("{{"), std::string::npos);
}

TEST(LookupPageTest, AnswersTheFormFromTheLookup) {
  const std::string stored = storedAnswer("");
  static const struct {
    std::string target;
    unsigned lookupStatus;  // 0: the lookup must not be asked
    std::string lookupJson;
    unsigned status;
    std::vector<std::string> shown;
  } cases[] = {
      {"/sprawdz", 0, "", 200, {R"(value="")"}},
      {"/sprawdz?sha256=", 0, "", 200, {R"(value="")"}},
      {"/sprawdz?sha256=" + sum, 200, stored, 200,
       {"Ta suma kontrolna dotarła do serwera.", "2025-11-20 23:41:07.123 UTC",
        R"(<dd id="f-timely">w terminie</dd>)", "2025-11-28 00:00:00 UTC",
        R"(<dd id="f-receipt" class="">nie podano; wpisz kod)", R"(<dd id="f-index">41</dd>)",
        "wpisów: 1000",
        "zawiera ten wpis (wpisów: 900)", "kelvra-collector audit --prove " + sum,
        "sprawdza ta strona z włączonym JavaScriptem", R"(value=")" + sum + '"'}},
      // Pasted in capitals, with the blanks and the line break of a copy.
      {"/sprawdz?sha256=+" + upper(sum) + "%0D%0A", 200, stored, 200,
       {R"(value=")" + sum + '"', "Ta suma kontrolna dotarła do serwera."}},
      {"/sprawdz?lang=pl&sha256=" + sum, 200, stored, 200, {"Ta suma kontrolna dotarła"}},
      // A receipt code typed beside the checksum: the lookup says whether
      // it matches, and the page says so, never showing the stored one.
      {"/sprawdz?sha256=" + sum + "&receipt=+7k2m-qx4p+", 200, storedAnswer("true"), 200,
       {R"(<dd id="f-receipt" class="receipt-ok">7k2m-qx4p: zgadza się)", R"(value="7k2m-qx4p")"}},
      {"/sprawdz?sha256=" + sum + "&receipt=7K2M-QX4Q", 200, storedAnswer("false"), 200,
       {R"(<dd id="f-receipt" class="receipt-bad">7K2M-QX4Q: NIE zgadza się)"}},
      {"/sprawdz?sha256=" + sum + "&receipt=7K2M-QX4P", 200, storedAnswer("null"), 200,
       {R"(<dd id="f-receipt" class="">chwilowo nie można go sprawdzić)"}},
      // What was typed comes back escaped like anything else.
      {"/sprawdz?sha256=" + sum + "&receipt=%3Cb%3E%26", 200, storedAnswer("false"), 200,
       {"&lt;b&gt;&amp;: NIE zgadza się", R"(value="&lt;b&gt;&amp;")"}},
      {"/sprawdz?sha256=" + sum, 404, R"({"error":"x"})", 404,
       {"Tej sumy kontrolnej nie ma w dzienniku serwera.", "Ponowne wysłanie jest bezpieczne",
        "zachowuje pierwsze nadejście"}},
      {"/sprawdz?sha256=" + sum.substr(1), 0, "", 400,
       {"To nie jest suma kontrolna SHA-256: potrzeba dokładnie 64 cyfr szesnastkowych"}},
      {"/sprawdz?sha256=" + sum.substr(1) + "g", 0, "", 400, {"To nie jest suma kontrolna"}},
      {"/sprawdz?sha256=%3Cscript%3Ealert(1)%3C/script%3E", 0, "", 400,
       {R"(value="&lt;script&gt;alert(1)&lt;/script&gt;")"}},
      {"/sprawdz?sha256=" + sum, 200, "{not json", 503, {"Serwer nie może teraz sprawdzić"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::vector<std::string> asked;
    Reply r = lookupPageReply(c.target, key, [&](std::string_view sha256, std::string_view receipt) {
      asked.emplace_back(sha256);
      asked.emplace_back(receipt);
      return LookupAnswer{c.lookupStatus, c.lookupJson};
    });
    EXPECT_EQ(r.status, c.status);
    // For a target without "?", find gives npos and adding 1 wraps to 0, so the whole path is read
    // as a query and yields no receipt.
    const auto typed = queryParameter(c.target.substr(c.target.find('?') + 1), "receipt");
    const std::string receipt(typed ? trimBlanks(*typed) : "");
    // The lookup must be asked exactly once, with the checksum in lower case and without blanks
    // however it was typed, and with the receipt trimmed but otherwise unchanged. Where
    // lookupStatus is 0, the empty list proves that missing or malformed input was answered
    // without asking.
    const std::vector<std::string> expected =
        c.lookupStatus ? std::vector<std::string>{sum, receipt} : std::vector<std::string>{};
    EXPECT_EQ(asked, expected);
    for (const std::string& text : c.shown) EXPECT_NE(r.text.find(text), std::string::npos) << text;
    // The form's value is the only place the input comes back, escaped.
    EXPECT_EQ(count(r.text, "<script"), 2u);
    EXPECT_EQ(r.text.find("{{"), std::string::npos);
    EXPECT_NE(r.text.find(R"(<code id="server-key">)" + key + "</code>"), std::string::npos);
    // The condition groups as (asked or 400) ? ... : ..., so only the empty form may be kept and
    // revalidated; the 503 was asked for and counts as no-store.
    EXPECT_EQ(header(r, "Cache-Control"), c.lookupStatus || c.status == 400 ? "no-store" : "no-cache");
    EXPECT_EQ(header(r, "Retry-After"), c.status == 503 ? "5" : "");
  }
}

TEST(LookupPageTest, ReadsQueryParameters) {
  static const struct {
    const char* query;
    std::optional<std::string> value;
  } cases[] = {
      {"sha256=abc", "abc"},
      {"a=1&sha256=abc&sha256=def", "abc"},
      {"sha256", ""},
      {"sha%32%35%36=a+b%20c", "a b c"},
      {"sha256=%zz%4", "%zz%4"},
      {"", std::nullopt},
      {"sha=abc&x=sha256", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // The first of repeated names wins, names are decoded as well as values (%32%35%36 is 256),
    // and broken escapes stay as typed. A name without "=" gives an empty value, which differs
    // from nullopt for an absent name.
    EXPECT_EQ(queryParameter(c.query, "sha256"), c.value);
  }
}

}  // namespace
}  // namespace kelvra::collector
