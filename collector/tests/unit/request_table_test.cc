// The request handling end to end in one process: the server's own dispatch
// steps (dispatch.h) from head to reply, against a real SQLite database.
#include <gtest/gtest.h>

#include "server/dispatch.h"
#include "store/sqlite_store.h"
#include "test_support.h"

namespace kelvra::collector {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Lower-case hex, 64 digits. The tests search the store by this exact spelling, and the repeat
// test sends it in upper case to show that both spellings reach one row. It must stay above
// `json`, since constants at namespace scope in one file are initialised in the order they are
// written.
const std::string sum = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
const std::string json = R"({"sha256":")" + sum + R"("})";
// The deadline twice: as the text the rules parse and as the instant the tests count from,
// midnight UTC at the start of that day. Change both together, along with the dates spelled out in
// the expected replies.
const RulesConfig config{"21.11.2025"};
const system_clock::time_point deadline = sys_days{2025y / November / 21d};

// The defaults make a request that is accepted with 200, so a test sets only the part it is about.
// Each element of the two vectors stands for one header line, which lets a case tell a repeated
// header from one line holding a list.
struct Request {
  std::string method = "POST";
  std::string target = "/";
  unsigned version = 11;
  std::vector<std::string> contentTypes = {"application/json"};
  std::vector<std::string> transferEncodings;
  bool withLength = true;  // Content-Length: the body's size
  std::optional<std::string> expect;
  std::string body = json;
  system_clock::time_point now = deadline - 1h;
};

/// The request above with one change.
template <class Change>
Request with(Change change) {
  // Works on a fresh default each time, so no change leaks from one case to the next, and a whole
  // request can be written inside a table's initialiser.
  Request r;
  change(r);
  return r;
}

/// What the server did with a request: the reply, and how the connection
/// went on.
struct Handled {
  Reply reply;
  // Taken from the head step alone. Once the body has been read, `handle` reports false here
  // whatever the reply is.
  bool close = false;
  bool sentContinue = false;
};

/// Runs a request through the server's dispatch steps, committing as the
/// writer does (one submission per batch).
Handled handle(Store& store, const Request& req) {
  HeadFacts head;
  head.method = req.method;
  head.target = req.target;
  head.version = req.version;
  for (const auto& v : req.contentTypes) head.contentTypes.push_back(v);
  for (const auto& v : req.transferEncodings) head.transferEncodings.push_back(v);
  // An empty body still gives a length of 0. Without `withLength` the field stays unset, as for a
  // body sent in chunks.
  if (req.withLength) head.contentLength = req.body.size();
  head.expect = req.expect;
  // Follows the body itself and not the headers, so it is also true for a chunked request that has
  // no length.
  head.bodyPending = !req.body.empty();
  HeadStep h = dispatchHead(head);
  // Every action but `readBody` ends the request here, before anything is written to the store.
  switch (h.action) {
    case HeadStep::Action::reply:
      return {h.reply, h.close, false};
    case HeadStep::Action::health:
      return {healthReply(store.healthy()), h.close, false};
    case HeadStep::Action::publicLog:  // a server without a public log
    case HeadStep::Action::lookupPage:
      return {notFoundReply(), h.close, false};
    case HeadStep::Action::readBody:
      break;
  }
  BodyFacts facts;
  facts.body = req.body;
  // The accepted row's `remoteAddr` is compared with this value in FirstRepeatAndLate.
  facts.peer = "192.0.2.1";
  facts.now = req.now;
  BodyDecision b = dispatchBody(facts, config, std::nullopt);
  // Without a submission the body was refused and the reply is already complete, so the store is
  // not touched.
  if (!b.submission) return {b.reply, false, h.sendContinue};
  // The span points into `b`, which has to outlive the commit.
  auto batch = store.commitBatch(std::span(&*b.submission, 1));
  CommitResult result;
  if (batch.ok()) {
    // The batch holds one submission, so its outcome is the first. When the commit fails, only the
    // error is filled in and `replyForCommit` makes the reply from that.
    result.outcome = batch.outcomes[0];
  } else {
    result.error = batch.error;
  }
  return {replyForCommit(result, config, facts.peer), false, h.sendContinue};
}

/// Rows in the store; fails the test when they cannot be read.
std::size_t rowCount(Store& store) {
  // The checks below are EXPECT and not ASSERT because ASSERT returns without a value, which a
  // function returning a count cannot do. After a failed read the count covers only the rows seen
  // so far.
  std::size_t n = 0;
  std::string error;
  bool read = store.forEachRow([&n](const Row&) { ++n; }, error);
  EXPECT_TRUE(read) << error;
  EXPECT_EQ(error, "");
  return n;
}

TEST(RequestTableTest, BadRequestsStoreNothing) {
  // Declared before the store so that it is destroyed after it: the database is closed before its
  // directory goes.
  testing::ScopedTempDir dir;
  std::string error;
  auto store = openSqliteStore(dir.file("c.db"), true, error);
  ASSERT_TRUE(store) << error;
  static const struct {
    Request req;
    unsigned status;
    const char* text;
  } cases[] = {
      {with([](Request& r) { r.body = "{\"sha256\": "; }), 400,
       "Treść zapytania nie jest poprawnym dokumentem JSON"},
      {with([](Request& r) { r.body = "[1]"; }), 400, "Treść zapytania nie jest obiektem JSON"},
      {with([](Request& r) { r.body = "{\"sha\": \"" + sum + "\"}"; }), 400,
       "Brak pola \"sha256\" w treści zapytania"},
      {with([](Request& r) { r.body = "{\"sha256\": \"abc\"}"; }), 400,
       "Pole \"sha256\" musi być napisem z 64 cyfr szesnastkowych"},
      {with([](Request& r) { r.body = std::string(1025, ' '); }), 413,
       "Treść zapytania przekracza 1024 bajty"},
      {with([](Request& r) {
         // Both values are the same valid checksum, so it is the repeated key that is refused, not
         // a conflict between values.
         r.body = "{\"sha256\": \"" + sum + "\", \"sha256\": \"" + sum + "\"}";
       }),
       400, "Pole \"sha256\" występuje w treści zapytania więcej niż raz"},
      {with([](Request& r) { r.contentTypes = {"application/x-www-form-urlencoded"}; }), 415,
       "Treść zapytania musi mieć typ application/json"},
      {with([](Request& r) { r.method = "GET"; }), 405,
       "Pod tym adresem dozwolona jest tylko metoda POST"},
      {with([](Request& r) { r.target = "/api"; }), 404,
       "Nie ma takiego adresu; sumy kontrolne przyjmuje adres /"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Reply r = handle(*store, c.req).reply;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.text, c.text);
  }
  // All cases share one store, so a single count at the end covers every one of them.
  EXPECT_EQ(rowCount(*store), 0u);
  Reply health = handle(*store, with([](Request& r) {
                          r.method = "GET";
                          r.target = "/healthz";
                          r.contentTypes.clear();
                          r.body.clear();
                        })).reply;
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.text, "ok");
}

TEST(RequestTableTest, FirstRepeatAndLate) {
  testing::ScopedTempDir dir;
  std::string error;
  auto store = openSqliteStore(dir.file("c.db"), true, error);
  ASSERT_TRUE(store) << error;

  Request first;
  // The odd seconds and milliseconds show two precisions: the row keeps the full 23:00:07.123,
  // while the reply prints 23:00:07.
  first.now = deadline - 1h + 7s + 123ms;
  Reply accepted = handle(*store, first).reply;
  ASSERT_EQ(accepted.status, 200u) << accepted.text;
  auto row = store->find(sum).row;
  ASSERT_TRUE(row);
  EXPECT_EQ(row->receivedAtMs, duration_cast<milliseconds>(first.now.time_since_epoch()).count());
  EXPECT_FALSE(row->late);
  EXPECT_EQ(row->remoteAddr, "192.0.2.1");
  // The receipt is not known in advance, so it is read from the stored row. That also ties the
  // number the client sees to the one kept.
  const std::string proof = sum + ", 2025-11-20 23:00:07 UTC, potwierdzenie " + row->receipt;
  EXPECT_EQ(accepted.text, "Przyjęto: " + proof);

  // Again before and after the deadline, in upper case: the first arrival stands.
  for (auto now : {deadline - 1min, deadline + 1h}) {
    // The second round arrives an hour after the deadline and still gets 200 with the first
    // arrival's time and receipt, because the checksum was already stored in time.
    Request again;
    again.now = now;
    std::string upper = sum;
    // `std::toupper` is undefined for negative values, hence the cast to unsigned char first.
    // Digits pass through unchanged.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    again.body = R"({"sha256":")" + upper + R"("})";
    Reply r = handle(*store, again).reply;
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.text, "Przyjęto wcześniej: " + proof);
  }
  EXPECT_EQ(rowCount(*store), 1u);

  // A new checksum after the deadline is kept, marked late, and refused.
  const std::string other = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  Request late;
  late.body = R"({"sha256":")" + other + R"("})";
  // One second past the deadline is enough for 403, yet the row must exist and its receipt appears
  // in the refusal.
  late.now = deadline + 1s;
  Reply refused = handle(*store, late).reply;
  auto lateRow = store->find(other).row;
  ASSERT_TRUE(lateRow);
  EXPECT_TRUE(lateRow->late);
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.text, "Po terminie: " + other + ", 2025-11-21 00:00:01 UTC, potwierdzenie " +
                              lateRow->receipt + "; termin minął 21.11.2025 00:00:00 UTC");
  EXPECT_NE(lateRow->receipt, row->receipt);
}

// Heads whose body could be read in more than one way, or that say the same
// thing twice: 400, nothing stored, and the connection ends.
TEST(RequestTableTest, AmbiguousFramingIsRefusedAndEndsTheConnection) {
  testing::ScopedTempDir dir;
  std::string error;
  auto store = openSqliteStore(dir.file("c.db"), true, error);
  ASSERT_TRUE(store) << error;
  static const struct {
    const char* name;
    Request req;
    const char* text;
  } cases[] = {
      {"gzip", with([](Request& r) {
         // With the length left out, the transfer coding is the only thing that can cause the
         // refusal. The cases that keep a length test the two headers together.
         r.transferEncodings = {"gzip"};
         r.withLength = false;
       }), "Niepoprawne zapytanie HTTP"},
      {"identity", with([](Request& r) {
         r.transferEncodings = {"identity"};
         r.withLength = false;
       }), "Niepoprawne zapytanie HTTP"},
      {"chunked not last", with([](Request& r) {
         r.transferEncodings = {"chunked, gzip"};
         r.withLength = false;
       }), "Niepoprawne zapytanie HTTP"},
      {"chunked twice", with([](Request& r) {
         // Two header lines, unlike the case above, where one line carries a list of two codings.
         r.transferEncodings = {"chunked", "chunked"};
         r.withLength = false;
       }), "Niepoprawne zapytanie HTTP"},
      {"chunked with a length", with([](Request& r) { r.transferEncodings = {"chunked"}; }),
       "Niepoprawne zapytanie HTTP"},
      {"gzip with a length", with([](Request& r) { r.transferEncodings = {"gzip"}; }),
       "Niepoprawne zapytanie HTTP"},
      {"chunked in HTTP/1.0", with([](Request& r) {
         r.version = 10;
         r.transferEncodings = {"chunked"};
         r.withLength = false;
       }), "Niepoprawne zapytanie HTTP"},
      {"two Content-Types", with([](Request& r) {
         r.contentTypes = {"application/json", "text/plain"};
       }), "Zapytanie ma więcej niż jeden nagłówek Content-Type"},
      {"two equal Content-Types", with([](Request& r) {
         // Equal values do not help: the number of header lines decides.
         r.contentTypes = {"application/json", "application/json"};
       }), "Zapytanie ma więcej niż jeden nagłówek Content-Type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Handled h = handle(*store, c.req);
    EXPECT_EQ(h.reply.status, 400u);
    EXPECT_EQ(h.reply.text, c.text);
    // Where the body ends is in doubt, so bytes after the head could be taken for another request
    // if the connection went on.
    EXPECT_TRUE(h.close);
  }
  EXPECT_EQ(rowCount(*store), 0u);

  // What stays allowed: a body in chunks, in any case of the word.
  for (const char* coding : {"chunked", "Chunked", " chunked "}) {
    SCOPED_TRACE(coding);
    Request chunked;
    // The three rounds send the same checksum: the first stores it and the others are repeats,
    // which is why one row is expected after the loop.
    chunked.transferEncodings = {coding};
    chunked.withLength = false;
    Handled h = handle(*store, chunked);
    EXPECT_EQ(h.reply.status, 200u) << h.reply.text;
    EXPECT_FALSE(h.close);
  }
  EXPECT_EQ(rowCount(*store), 1u);
}

// 100 Continue only to an HTTP/1.1 client that asks for it and whose body is
// still to come.
TEST(RequestTableTest, ContinueOnlyForHTTP11) {
  testing::ScopedTempDir dir;
  std::string error;
  auto store = openSqliteStore(dir.file("c.db"), true, error);
  ASSERT_TRUE(store) << error;
  // The body is the same valid one in each case, so all get 200, the first as new and the rest as
  // repeats. Only the interim reply differs, and the HTTP/1.0 client that asks for it is still
  // served.
  static const struct {
    unsigned version;
    const char* expect;  // nullptr: no header
    bool sent;
  } cases[] = {
      {11, "100-continue", true},
      {11, "100-Continue", true},
      {10, "100-continue", false},
      {11, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + " " + (c.expect ? c.expect : "(none)"));
    Request req;
    req.version = c.version;
    // A null pointer must not reach the optional string, since building a `std::string` from null
    // is undefined. Skipping the assignment leaves the header absent.
    if (c.expect) req.expect = c.expect;
    Handled h = handle(*store, req);
    EXPECT_EQ(h.reply.status, 200u) << h.reply.text;
    EXPECT_EQ(h.sentContinue, c.sent);
  }
}

}  // namespace
}  // namespace kelvra::collector
