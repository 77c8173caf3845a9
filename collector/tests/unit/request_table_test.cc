// The request handling end to end in one process: head, body, store, reply,
// as the server runs them, against a real SQLite database.
#include <gtest/gtest.h>

#include "sqlite_store.h"
#include "submission_rules.h"
#include "test_support.h"

namespace kelvra::collector {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

const std::string sum = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
const std::string json = R"({"sha256":")" + sum + R"("})";
const RulesConfig config{"21.11.2025"};
const system_clock::time_point deadline = sys_days{2025y / November / 21d};

struct Request {
  std::string method = "POST";
  std::string target = "/";
  std::optional<std::string> contentType = "application/json";
  std::string body = json;
  system_clock::time_point now = deadline - 1h;
};

/// Runs a request as the server does; the reply it gets.
Reply handle(Store& store, const Request& req) {
  RequestHead head{req.method, req.target, std::nullopt, req.body.size()};
  if (req.contentType) head.contentType = *req.contentType;
  HeadDecision h = decideOnHead(head);
  if (h.action == HeadDecision::Action::refuse) return h.reply;
  if (h.action == HeadDecision::Action::health) return healthReply(store.healthy());
  BodyDecision b = decideOnBody(req.body, "192.0.2.1", req.now, config);
  if (!b.submission) return b.reply;
  auto result = store.commitBatch(std::span(&*b.submission, 1));
  if (!result.ok()) return commitFailedReply();
  return replyForOutcome(result.outcomes[0], config);
}

std::size_t rowCount(Store& store) {
  std::size_t n = 0;
  std::string error;
  store.forEachRow([&n](const Row&) { ++n; }, error);
  return n;
}

TEST(RequestTableTest, BadRequestsStoreNothing) {
  testing::ScopedTempDir dir;
  std::string error;
  auto store = openSqliteStore(dir.file("c.db"), true, error);
  ASSERT_TRUE(store) << error;
  auto with = [](auto change) {
    Request r;
    change(r);
    return r;
  };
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
      {with([](Request& r) { r.contentType = "application/x-www-form-urlencoded"; }), 415,
       "Treść zapytania musi mieć typ application/json"},
      {with([](Request& r) { r.method = "GET"; }), 405,
       "Pod tym adresem dozwolona jest tylko metoda POST"},
      {with([](Request& r) { r.target = "/api"; }), 404,
       "Nie ma takiego adresu; sumy kontrolne przyjmuje adres /"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Reply r = handle(*store, c.req);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.text, c.text);
  }
  EXPECT_EQ(rowCount(*store), 0u);
  Reply health = handle(*store, with([](Request& r) {
                          r.method = "GET";
                          r.target = "/healthz";
                        }));
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.text, "ok");
}

TEST(RequestTableTest, FirstRepeatAndLate) {
  testing::ScopedTempDir dir;
  std::string error;
  auto store = openSqliteStore(dir.file("c.db"), true, error);
  ASSERT_TRUE(store) << error;

  Request first;
  first.now = deadline - 1h + 7s + 123ms;
  Reply accepted = handle(*store, first);
  ASSERT_EQ(accepted.status, 200u) << accepted.text;
  auto row = store->find(sum).row;
  ASSERT_TRUE(row);
  EXPECT_EQ(row->receivedAtMs, duration_cast<milliseconds>(first.now.time_since_epoch()).count());
  EXPECT_FALSE(row->late);
  EXPECT_EQ(row->remoteAddr, "192.0.2.1");
  const std::string proof = sum + ", 2025-11-20 23:00:07 UTC, potwierdzenie " + row->receipt;
  EXPECT_EQ(accepted.text, "Przyjęto: " + proof);

  // Again before and after the deadline, in upper case: the first arrival stands.
  for (auto now : {deadline - 1min, deadline + 1h}) {
    Request again;
    again.now = now;
    std::string upper = sum;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    again.body = R"({"sha256":")" + upper + R"("})";
    Reply r = handle(*store, again);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.text, "Przyjęto wcześniej: " + proof);
  }
  EXPECT_EQ(rowCount(*store), 1u);

  // A new checksum after the deadline is kept, marked late, and refused.
  const std::string other = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  Request late;
  late.body = R"({"sha256":")" + other + R"("})";
  late.now = deadline + 1s;
  Reply refused = handle(*store, late);
  auto lateRow = store->find(other).row;
  ASSERT_TRUE(lateRow);
  EXPECT_TRUE(lateRow->late);
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.text, "Po terminie: " + other + ", 2025-11-21 00:00:01 UTC, potwierdzenie " +
                              lateRow->receipt + "; termin minął 21.11.2025 00:00:00 UTC");
  EXPECT_NE(lateRow->receipt, row->receipt);
}

}  // namespace
}  // namespace kelvra::collector
