/*
 * Checks the rules that turn an HTTP request into a checksum to store or a refusal, by calling
 * them directly with no socket or database. The tests roughly follow a request: decideOnHead
 * judges its head, decideOnBody turns the body, a sender address and a clock reading into a
 * Submission or an error reply, and replyForOutcome words the answer from the stored Row. The time
 * is an argument, so moments around the deadline are exact and results do not depend on the day of
 * the run. Expected texts are compared in full, so a change of wording in the rules needs the same
 * change here.
 */
#include "rules/submission_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvra::collector {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 64 lower-case digits, the form a Submission carries. Several bad bodies below are this value
// cut, lengthened or with its first digit replaced, so it must itself be valid or they would be
// refused for another reason than the one tested. Its first twelve digits are also written out in
// the check of checksumForEvents.
const std::string checksum = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
// Has to stay below checksum: objects at namespace scope in one source file that need run-time
// initialisation get it in order of definition. The length is 11 + 64 + 2 = 77 bytes, the figure
// declared in the head cases.
const std::string body = R"({"sha256":")" + checksum + R"("})";
// The deadline in the form the rules receive it; both the judgement of lateness and the wording of
// a late reply are tested with this one value.
const RulesConfig config{"21.11.2025"};
// The same midnight as a time point, 1763683200 seconds after the epoch, since sys_days counts in
// UTC. It is never handed over as the deadline, only used to build clock readings, so it has to
// change together with config.
const system_clock::time_point deadline = sys_days{2025y / November / 21d};

// The cases fix which refusal wins when several could apply. The path comes before the method: GET
// on an unknown path is 404, not 405. The method comes before the type: GET on / without a
// Content-Type is 405, not 415. A query string plays no part in matching the path, but a trailing
// slash does, so /sprawdz?sha256=ab is served and /sprawdz/ is not.
TEST(SubmissionRulesTest, HeadDecidesPathMethodTypeAndDeclaredLength) {
  using Action = HeadDecision::Action;
  static const struct {
    const char* method;
    const char* target;
    const char* contentType;  // nullptr: no header
    // With no value there is nothing to hold against the limit, so the decision is to read the
    // body. A declared length may be 1024 at most; 1025 is already refused from the head alone.
    std::optional<std::uint64_t> length;
    Action action;
    // The status, like the two texts after it, is compared for refusals only; the other cases
    // carry 0 and empty strings as fillers.
    unsigned status;
    // Empty means that the header must be absent, not that its value is empty. Paths that also
    // take HEAD still name just GET here.
    const char* allow;
    const char* text;
  } cases[] = {
      {"POST", "/", "application/json", 77, Action::readBody, 0, "", ""},
      {"POST", "/", "application/json; charset=utf-8", 77, Action::readBody, 0, "", ""},
      {"POST", "/", "Application/JSON ;charset=UTF-8", 77, Action::readBody, 0, "", ""},
      {"POST", "/?from=client", "application/json", 77, Action::readBody, 0, "", ""},
      {"POST", "/", "application/json", std::nullopt, Action::readBody, 0, "", ""},  // chunked
      {"POST", "/", "application/json", 1024, Action::readBody, 0, "", ""},
      {"POST", "/", "application/json", 1025, Action::refuse, 413, "",
       "Treść zapytania przekracza 1024 bajty"},
      {"POST", "/", "application/json", 1000000000, Action::refuse, 413, "",
       "Treść zapytania przekracza 1024 bajty"},
      {"POST", "/", "text/plain", 77, Action::refuse, 415, "",
       "Treść zapytania musi mieć typ application/json"},
      {"POST", "/", "application/jsonx", 77, Action::refuse, 415, "",
       "Treść zapytania musi mieć typ application/json"},
      {"POST", "/", nullptr, 77, Action::refuse, 415, "",
       "Treść zapytania musi mieć typ application/json"},
      {"GET", "/", nullptr, std::nullopt, Action::refuse, 405, "POST",
       "Pod tym adresem dozwolona jest tylko metoda POST"},
      {"PUT", "/", "application/json", 77, Action::refuse, 405, "POST",
       "Pod tym adresem dozwolona jest tylko metoda POST"},
      {"HEAD", "/", nullptr, std::nullopt, Action::refuse, 405, "POST",
       "Pod tym adresem dozwolona jest tylko metoda POST"},
      {"POST", "/submit", "application/json", 77, Action::refuse, 404, "",
       "Nie ma takiego adresu; sumy kontrolne przyjmuje adres /"},
      {"GET", "/favicon.ico", nullptr, std::nullopt, Action::refuse, 404, "",
       "Nie ma takiego adresu; sumy kontrolne przyjmuje adres /"},
      {"GET", "/healthz", nullptr, std::nullopt, Action::health, 0, "", ""},
      {"HEAD", "/healthz", nullptr, std::nullopt, Action::health, 0, "", ""},
      {"POST", "/healthz", "application/json", 77, Action::refuse, 405, "GET",
       "Pod tym adresem dozwolona jest tylko metoda GET"},
      {"GET", "/log/checkpoint", nullptr, std::nullopt, Action::publicLog, 0, "", ""},
      {"HEAD", "/log/tile/0/000?x=1", nullptr, std::nullopt, Action::publicLog, 0, "", ""},
      {"POST", "/log/checkpoint", "application/json", 77, Action::refuse, 405, "GET",
       "Pod tym adresem dozwolona jest tylko metoda GET"},
      {"GET", "/log", nullptr, std::nullopt, Action::refuse, 404, "",
       "Nie ma takiego adresu; sumy kontrolne przyjmuje adres /"},
      {"GET", "/sprawdz", nullptr, std::nullopt, Action::lookupPage, 0, "", ""},
      {"HEAD", "/sprawdz?sha256=ab", nullptr, std::nullopt, Action::lookupPage, 0, "", ""},
      {"POST", "/sprawdz", "application/json", 77, Action::refuse, 405, "GET",
       "Pod tym adresem dozwolona jest tylko metoda GET"},
      {"GET", "/sprawdz/", nullptr, std::nullopt, Action::refuse, 404, "",
       "Nie ma takiego adresu; sumy kontrolne przyjmuje adres /"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " +
                 (c.contentType ? c.contentType : "(none)"));
    RequestHead head{c.method, c.target, std::nullopt, c.length};
    // Copied only when there is one: a null pointer must not be turned into a string, and the
    // field left empty is what stands for a missing header.
    if (c.contentType) head.contentType = c.contentType;
    HeadDecision d = decideOnHead(head);
    EXPECT_EQ(d.action, c.action);
    // Only a refusal has a reply to compare; for the other actions the decision itself is the
    // whole result.
    if (c.action != Action::refuse) continue;
    EXPECT_EQ(d.reply.status, c.status);
    EXPECT_EQ(d.reply.text, c.text);
    bool hasAllow = false;
    for (const auto& [name, value] : d.reply.headers) {
      if (name == "Allow") {
        hasAllow = true;
        EXPECT_EQ(value, c.allow);
      }
    }
    // The loop above checks the value only if the header turns up, so this catches a 405 that
    // lacks Allow and a 404, 413 or 415 that has one.
    EXPECT_EQ(hasAllow, std::string(c.allow) != "");
  }
}

TEST(SubmissionRulesTest, BadBodiesGetTheirOwnTextAndStoreNothing) {
  const std::string notJSON = "Treść zapytania nie jest poprawnym dokumentem JSON";
  const std::string notObject = "Treść zapytania nie jest obiektem JSON";
  const std::string noMember = "Brak pola \"sha256\" w treści zapytania";
  const std::string badValue = "Pole \"sha256\" musi być napisem z 64 cyfr szesnastkowych";
  const std::string twice = "Pole \"sha256\" występuje w treści zapytania więcej niż raz";
  const std::string other = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  static const struct {
    std::string body;
    const std::string& text;
  } cases[] = {
      {"", notJSON},
      {"sha256=" + checksum, notJSON},
      {R"({"sha256":")" + checksum + "\"", notJSON},     // cut short
      {R"({"sha256":")" + checksum + "\"} x", notJSON},  // trailing garbage
      {"[\"" + checksum + "\"]", notObject},
      {"\"" + checksum + "\"", notObject},
      {"null", notObject},
      {"{}", noMember},
      {R"({"SHA256":")" + checksum + "\"}", noMember},
      {R"({"sha256":null})", badValue},
      {R"({"sha256":12345})", badValue},
      {R"({"sha256":""})", badValue},
      {R"({"sha256":")" + checksum.substr(1) + "\"}", badValue},   // 63 digits
      {R"({"sha256":")" + checksum + "0\"}", badValue},            // 65 digits
      {R"({"sha256":"g)" + checksum.substr(1) + "\"}", badValue},  // not hexadecimal
      {R"({"sha256":" )" + checksum.substr(1) + "\"}", badValue},
      // Two members of the same name: which one counts would be a guess.
      {R"({"sha256":")" + checksum + R"(","sha256":")" + other + "\"}", twice},
      {R"({"sha256":")" + checksum + R"(","sha256":")" + checksum + "\"}", twice},
      {R"({"sha256":")" + checksum + R"(","x":1,"sha256":null})", twice},
      {R"({"sha256":")" + checksum + R"(","sh\u0061256":")" + other + "\"}", twice},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The clock stands exactly on the deadline, which is still in time, so lateness has no part in
    // these refusals.
    BodyDecision d = decideOnBody(c.body, "192.0.2.1", deadline, config);
    EXPECT_FALSE(d.submission.has_value());
    EXPECT_EQ(d.reply.status, 400u);
    EXPECT_EQ(d.reply.text, c.text);
  }
}

TEST(SubmissionRulesTest, GoodBodyGivesLowerCaseChecksumTimeAndAddress) {
  std::string upper = checksum;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which a plain char may hold. Decimal digits pass through unchanged.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& b :
       {body, R"({"sha256":")" + upper + "\"}",
        R"( { "name": "x.cpp", "sha256" : ")" + checksum + R"(", "n": [1, 2] } )",
        // "sha256" deeper down is another member's business.
        R"({"sha256":")" + checksum + R"(","meta":{"sha256":"x"},"list":[{"sha256":1}]})"}) {
    SCOPED_TRACE(b);
    // One hour before the deadline plus a quarter of a second: the fraction shows that the arrival
    // is kept in milliseconds, 1763679600250, and not cut to whole seconds.
    BodyDecision d = decideOnBody(b, "192.0.2.1", deadline - 1h + 250ms, config);
    ASSERT_TRUE(d.submission.has_value());
    EXPECT_EQ(d.submission->sha256, checksum);
    EXPECT_EQ(d.submission->receivedAtMs, 1763683200000 - 3600000 + 250);
    EXPECT_FALSE(d.submission->late);
    EXPECT_EQ(d.submission->remoteAddr, "192.0.2.1");
    EXPECT_EQ(checksumForEvents(d.submission), "9f86d081884c");
  }
  // Without a submission there is no checksum to shorten, and a dash takes its place.
  EXPECT_EQ(checksumForEvents(std::nullopt), "-");
}

// Lateness is judged in whole seconds: the fraction of the arrival is dropped before the
// comparison. At 999999 microseconds past the deadline the second is still the deadline's own, so
// the row is in time; at exactly one second it is late.
TEST(SubmissionRulesTest, LateFromTheSecondAfterTheDeadline) {
  static const struct {
    system_clock::duration offset;
    bool late;
  } cases[] = {
      {-1s, false}, {0s, false}, {999ms, false}, {999999us, false}, {1s, true}, {1h, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(duration_cast<milliseconds>(c.offset).count());
    BodyDecision d = decideOnBody(body, "::1", deadline + c.offset, config);
    ASSERT_TRUE(d.submission.has_value());
    EXPECT_EQ(d.submission->late, c.late);
  }
}

// Past 11.04.2262 the system clock's nanoseconds wrap round to 1677: an
// arrival then would be stored as long before the deadline, so in time.
TEST(SubmissionRulesTest, AClockBefore1970StoresNothing) {
  system_clock::time_point wrapped{system_clock::duration::min() + 1h};
  // The second reading is one millisecond before the epoch, the closest one that must be refused.
  // The answer is 503 rather than 400 because the body is good and the server's clock is at fault,
  // and the note for the event must say something.
  for (auto now : {wrapped, system_clock::time_point{} - 1ms}) {
    BodyDecision d = decideOnBody(body, "::1", now, config);
    EXPECT_FALSE(d.submission.has_value());
    EXPECT_EQ(d.reply.status, 503u);
    EXPECT_FALSE(d.eventNote.empty());
  }
  // The epoch itself is accepted, which puts the boundary exactly at zero.
  EXPECT_TRUE(decideOnBody(body, "::1", system_clock::time_point{}, config).submission);
}

// Whether the receipt is shown depends on the requester matching the row's address. An IPv4
// address written in its IPv6-mapped form matches the plain one. For IPv6 a different ending still
// matches, as with 2001:db8:1:2::77 and ::5, while a different fourth group, 3 instead of 2, does
// not.
TEST(SubmissionRulesTest, ReplyRendersTheStoredRow) {
  Row inTime{1, checksum, 1763681467123, "7K3M-Q0ZD", false, "192.0.2.1"};
  // 1999 ms after the deadline, shown as 00:00:01 because the reply drops the fraction.
  Row late{2, checksum, 1763683201999, "ABCD-EFGH", true, "192.0.2.1"};
  Row fromV6{3, checksum, 1763681467123, "7K3M-Q0ZD", false, "2001:db8:1:2::5"};
  const std::string first = "192.0.2.1";
  // The receipt is the first sender's: anyone may copy a checksum from the
  // public log and send it again.
  static const struct {
    const Row& row;
    bool created;
    std::string requester;
    unsigned status;
    std::string text;
  } cases[] = {
      {inTime, true, first, 200,
       "Przyjęto: " + checksum + ", 2025-11-20 23:31:07 UTC, potwierdzenie 7K3M-Q0ZD"},
      {inTime, false, first, 200,
       "Przyjęto wcześniej: " + checksum + ", 2025-11-20 23:31:07 UTC, potwierdzenie 7K3M-Q0ZD"},
      {inTime, false, "198.51.100.9", 200,
       "Przyjęto wcześniej: " + checksum +
           ", 2025-11-20 23:31:07 UTC, kod potwierdzenia otrzymał pierwszy nadawca"},
      {inTime, false, "::ffff:192.0.2.1", 200,
       "Przyjęto wcześniej: " + checksum + ", 2025-11-20 23:31:07 UTC, potwierdzenie 7K3M-Q0ZD"},
      {fromV6, false, "2001:db8:1:2::77", 200,
       "Przyjęto wcześniej: " + checksum + ", 2025-11-20 23:31:07 UTC, potwierdzenie 7K3M-Q0ZD"},
      {fromV6, false, "2001:db8:1:3::5", 200,
       "Przyjęto wcześniej: " + checksum +
           ", 2025-11-20 23:31:07 UTC, kod potwierdzenia otrzymał pierwszy nadawca"},
      {late, true, first, 403,
       "Po terminie: " + checksum +
           ", 2025-11-21 00:00:01 UTC, potwierdzenie ABCD-EFGH; termin minął 21.11.2025 00:00:00 UTC"},
      // A late checksum sent again stays late: its first arrival is the proof.
      {late, false, first, 403,
       "Po terminie: " + checksum +
           ", 2025-11-21 00:00:01 UTC, potwierdzenie ABCD-EFGH; termin minął 21.11.2025 00:00:00 UTC"},
      {late, false, "198.51.100.9", 403,
       "Po terminie: " + checksum +
           ", 2025-11-21 00:00:01 UTC, kod potwierdzenia otrzymał pierwszy nadawca; termin minął "
           "21.11.2025 00:00:00 UTC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The time in the text comes from the row, and the deadline in a late reply from config, so a
    // repeat is answered with its first arrival and not with the present moment.
    Reply r = replyForOutcome({c.row, c.created}, config, c.requester);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.text, c.text);
    EXPECT_TRUE(r.headers.empty());
  }
}

TEST(SubmissionRulesTest, FixedReplies) {
  Reply failed = commitFailedReply();
  EXPECT_EQ(failed.status, 503u);
  ASSERT_EQ(failed.headers.size(), 1u);
  EXPECT_EQ(failed.headers[0].first, "Retry-After");
  EXPECT_EQ(failed.headers[0].second, "5");
  EXPECT_EQ(failed.text,
            "Serwer chwilowo nie może zapisać sumy kontrolnej; spróbuj ponownie za chwilę");
  EXPECT_EQ(malformedRequestReply().status, 400u);
  EXPECT_EQ(malformedRequestReply().text, "Niepoprawne zapytanie HTTP");
  EXPECT_EQ(duplicateContentTypeReply().status, 400u);
  EXPECT_EQ(duplicateContentTypeReply().text,
            "Zapytanie ma więcej niż jeden nagłówek Content-Type");
  EXPECT_EQ(headerTooLargeReply().status, 431u);
  EXPECT_EQ(bodyTooLargeReply().status, 413u);
  EXPECT_EQ(healthReply(true).status, 200u);
  EXPECT_EQ(healthReply(true).text, "ok");
  EXPECT_EQ(healthReply(false).status, 503u);
  EXPECT_EQ(healthReply(false).text, "Baza danych nie odpowiada");
  EXPECT_EQ(overAddressLimitReply().status, 429u);
  // Unlike a failed commit, this refusal gives no Retry-After: its text sends the sender to the
  // organisers instead of asking for another try.
  EXPECT_TRUE(overAddressLimitReply().headers.empty());
  EXPECT_EQ(overAddressLimitReply().text,
            "Przekroczono limit nowych sum kontrolnych z tego adresu; tej sumy kontrolnej nie "
            "zapisano, zgłoś to organizatorom");
  // Replies must stay on a single line. For the headers that are too large this is the only check
  // of the text in this test.
  for (const Reply& r : {failed, malformedRequestReply(), duplicateContentTypeReply(),
                         headerTooLargeReply(), bodyTooLargeReply(), healthReply(false),
                         overAddressLimitReply()}) {
    EXPECT_EQ(r.text.find('\n'), std::string::npos) << r.text;
  }
}

TEST(SubmissionRulesTest, RemoteAddressFromTrustedProxyOnly) {
  const std::optional<std::string> proxy = "127.0.0.1";
  static const struct {
    const char* peer;
    // One element for each header line in the order received, and a line may itself hold several
    // entries separated by commas.
    std::vector<std::string_view> forwarded;
    std::optional<std::string> trusted;
    const char* expected;
    bool peerIsProxy = false;  // through the proxy's Unix socket
  } cases[] = {
      {"192.0.2.7", {}, std::nullopt, "192.0.2.7"},
      {"192.0.2.7", {"203.0.113.9"}, std::nullopt, "192.0.2.7"},  // no proxy trusted
      {"192.0.2.7", {"203.0.113.9"}, "127.0.0.1", "192.0.2.7"},   // not from the proxy
      {"127.0.0.1", {"203.0.113.9"}, "127.0.0.1", "203.0.113.9"},
      {"127.0.0.1", {"10.0.0.1, 203.0.113.9"}, "127.0.0.1", "203.0.113.9"},
      {"127.0.0.1", {"10.0.0.1,203.0.113.9 "}, "127.0.0.1", "203.0.113.9"},
      {"127.0.0.1", {"10.0.0.1", "2001:db8::1"}, "127.0.0.1", "2001:db8::1"},
      {"127.0.0.1", {"2001:DB8:0:0::1"}, "127.0.0.1", "2001:db8::1"},
      {"127.0.0.1", {}, "127.0.0.1", "127.0.0.1"},
      {"127.0.0.1", {"unknown"}, "127.0.0.1", "127.0.0.1"},
      {"127.0.0.1", {"203.0.113.9, evil,1"}, "127.0.0.1", "127.0.0.1"},
      {"::ffff:127.0.0.1", {"203.0.113.9"}, "127.0.0.1", "203.0.113.9"},
      {"::1", {"203.0.113.9"}, "::1", "203.0.113.9"},
      {"::ffff:192.0.2.7", {}, std::nullopt, "192.0.2.7"},
      // On the Unix socket the peer is the proxy whatever --trusted-proxy
      // says; its last entry still decides, and nothing usable leaves the
      // peer's name.
      {"local", {"203.0.113.9"}, std::nullopt, "203.0.113.9", true},
      {"local", {"10.0.0.1", "2001:db8::1"}, "127.0.0.1", "2001:db8::1", true},
      {"local", {}, std::nullopt, "local", true},
      {"local", {"203.0.113.9, evil"}, std::nullopt, "local", true},
      {"local", {"203.0.113.9"}, std::nullopt, "local", false},
  };
  for (const auto& c : cases) {
    // The test for empty comes first because back() on an empty vector is undefined.
    SCOPED_TRACE(std::string(c.peer) + " <- " + (c.forwarded.empty() ? std::string() : std::string(c.forwarded.back())));
    EXPECT_EQ(chooseRemoteAddr(c.peer, c.forwarded, c.trusted, c.peerIsProxy), c.expected);
  }
}

TEST(SubmissionRulesTest, ReplyTimeInWholeUtcSeconds) {
  EXPECT_EQ(formatReplyTime(0), "1970-01-01 00:00:00");
  // The fraction is dropped, not rounded: 999 ms past the second still shows :07.
  EXPECT_EQ(formatReplyTime(1763681467999), "2025-11-20 23:31:07");
  // The last second of a leap day: midnight of 29 February 2024 plus 86399 seconds.
  EXPECT_EQ(formatReplyTime(1709164800000 + 86399000), "2024-02-29 23:59:59");
  // Needs rounding down: division that truncates towards zero would turn -1 ms into second 0 and
  // show 1970-01-01 00:00:00.
  EXPECT_EQ(formatReplyTime(-1), "1969-12-31 23:59:59");  // the second that holds it
}

}  // namespace
}  // namespace kelvra::collector
