// The public log over a real SQLite store: what it serves follows what the
// store committed, a log made again from the same file extends every
// checkpoint served before, and the deadline checkpoint is signed once, when
// due, and kept.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "publish/public_log.h"
#include "rules/submission_rules.h"
#include "server/arrival_clock.h"
#include "tlog/signing_key.h"
#include "store/sqlite_store.h"
#include "text.h"
#include "test_support.h"

namespace kelvra::collector {
namespace {

using testing::ScopedTempDir;

constexpr std::int64_t deadlineMs = 1763683200000;  // 21.11.2025 00:00:00 UTC

tlog::SignerKey testKey() {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 42;
  return tlog::signerFromSeed("test.example/log", seed);
}

std::string checksum(int i) {
  char text[65];
  std::snprintf(text, sizeof text, "%064x", i);
  return text;
}

struct Fixture {
  ScopedTempDir dir;
  std::string error;
  std::unique_ptr<Store> store = openSqliteStore(dir.file("db.sqlite"), true, error);
  std::int64_t nowMs = deadlineMs - 60000;
  std::optional<std::int64_t> pending;
  std::vector<std::string> lines;
  std::chrono::milliseconds staleAfter{10000};

  /// A log over `over`, or over the store itself.
  std::unique_ptr<PublicLog> makeLog(Store* over = nullptr) {
    PublicLogConfig config;
    config.key = testKey();
    config.deadlineMs = deadlineMs;
    config.commitBudget = std::chrono::milliseconds(8000);
    config.staleAfter = staleAfter;
    return std::make_unique<PublicLog>(
        over ? *over : *store, config, [this](const std::string& line) { lines.push_back(line); },
        [this]() -> std::optional<PublicLog::Pending> {
          if (!pending) return std::nullopt;
          return PublicLog::Pending{*pending, std::nullopt};
        },
        [this] {
          return std::chrono::system_clock::time_point(std::chrono::milliseconds(nowMs));
        });
  }

  void submit(int first, int count, std::int64_t atMs) {
    std::vector<Submission> batch;
    for (int i = first; i < first + count; ++i) {
      batch.push_back({checksum(i), atMs, atMs >= deadlineMs + 1000, "192.0.2.1", std::nullopt});
    }
    ASSERT_TRUE(store->commitBatch(batch).ok());
  }

  tlog::Checkpoint current(const PublicLog& log) {
    auto note = log.checkpoint();
    EXPECT_TRUE(note);
    auto text = tlog::openNote(*note, testKey().verifier(), error);
    EXPECT_TRUE(text) << error;
    auto parsed = tlog::parseCheckpoint(*text, error);
    EXPECT_TRUE(parsed) << error;
    return *parsed;
  }
};

/// A store over another whose reads of the log's rows fail on request:
/// calls number `failFrom` to `failFrom + failCount - 1` (from 0) visit
/// half of what they read, then fail, as a database lost half-way does.
class FlakyStore final : public Store {
 public:
  explicit FlakyStore(Store& inner) : inner_(inner) {}
  int failFrom = 0;
  int failCount = 0;
  bool failNotes = false;  // every read of a log note fails

  BatchResult commitBatch(std::span<const Submission> batch) override {
    return inner_.commitBatch(batch);
  }
  FindResult find(std::string_view sha256) override { return inner_.find(sha256); }
  bool forEachRow(const std::function<void(const Row&)>& visit, std::string& error) override {
    return inner_.forEachRow(visit, error);
  }
  bool healthy() override { return inner_.healthy(); }
  bool keepsPublicLog() const override { return true; }
  bool forEachLogRow(std::int64_t after, std::size_t limit,
                     const std::function<void(const LogRow&)>& visit,
                     std::string& error) override {
    const int call = calls_++;
    if (call < failFrom || call >= failFrom + failCount) {
      return inner_.forEachLogRow(after, limit, visit, error);
    }
    std::vector<LogRow> rows;
    if (!inner_.forEachLogRow(after, limit, [&](const LogRow& r) { rows.push_back(r); }, error)) {
      return false;
    }
    for (std::size_t i = 0; i < rows.size() / 2; ++i) visit(rows[i]);
    error = "connection lost half-way";
    return false;
  }
  bool readLogNote(std::string_view name, std::optional<std::string>& note,
                   std::string& error) override {
    if (failNotes) {
      error = "database out of reach";
      return false;
    }
    return inner_.readLogNote(name, note, error);
  }
  bool keepLogNote(std::string_view name, std::string& note, std::string& error) override {
    return inner_.keepLogNote(name, note, error);
  }
  bool raiseSignedSize(std::uint64_t size, std::uint64_t& largest, std::string& error) override {
    return inner_.raiseSignedSize(size, largest, error);
  }

 private:
  Store& inner_;
  int calls_ = 0;
};

std::vector<std::string> servedEntries(const PublicLog& log, std::uint64_t size) {
  std::vector<std::string> all;
  for (std::uint64_t index = 0; index * tlog::tileWidth < size; ++index) {
    const auto width = std::min<std::uint64_t>(tlog::tileWidth, size - index * tlog::tileWidth);
    tlog::LogPath path{tlog::LogPath::Kind::entryTile, 0, index, static_cast<unsigned>(width)};
    LogAnswer answer = log.answer(tlog::formatTilePath(path));
    EXPECT_EQ(answer.status, 200u) << tlog::formatTilePath(path);
    auto bundle = tlog::splitBundle(answer.body);
    EXPECT_TRUE(bundle);
    all.insert(all.end(), bundle->begin(), bundle->end());
  }
  return all;
}

TEST(PublicLog, ServesWhatTheStoreCommittedInOrderAndNothingMore) {
  Fixture f;
  ASSERT_TRUE(f.store) << f.error;
  auto log = f.makeLog();
  EXPECT_EQ(log->answer("checkpoint").status, 503u);  // nothing read yet
  ASSERT_TRUE(log->step(true, f.error)) << f.error;
  EXPECT_EQ(f.current(*log).size, 0u);

  f.submit(0, 300, deadlineMs - 5000);
  f.submit(0, 10, deadlineMs - 4000);  // repeats: no new entries
  f.submit(300, 5, deadlineMs - 3000);
  ASSERT_TRUE(log->step(true, f.error)) << f.error;
  tlog::Checkpoint c = f.current(*log);
  ASSERT_EQ(c.size, 305u);

  auto served = servedEntries(*log, c.size);
  tlog::HashTree tree;
  for (std::size_t i = 0; i < served.size(); ++i) {
    auto entry = tlog::parseEntry(served[i]);
    ASSERT_TRUE(entry) << served[i];
    EXPECT_EQ(entry->sha256, checksum(static_cast<int>(i)));
    EXPECT_FALSE(entry->late);
    tree.append(tlog::leafHash(served[i]));
  }
  EXPECT_EQ(tree.rootAt(c.size), c.root);
  // The hash tile of the first 256 leaves is theirs; beyond the tree, 404.
  LogAnswer tile = log->answer("tile/0/000");
  ASSERT_EQ(tile.status, 200u);
  EXPECT_EQ(tile.body.size(), 256u * 32);
  EXPECT_EQ(tile.body.substr(255 * 32), std::string(reinterpret_cast<const char*>(tree.node(0, 255).data()), 32));
  EXPECT_EQ(log->answer("tile/0/001.p/49").status, 200u);
  EXPECT_EQ(log->answer("tile/0/001.p/50").status, 404u);
  EXPECT_EQ(log->answer("tile/1/000.p/1").status, 200u);
  EXPECT_EQ(log->answer("tile/entries/001").status, 404u);
  EXPECT_EQ(log->answer("tile/0/x999/x999/x999/x999/x999/999").status, 404u);
}

TEST(PublicLog, ALogMadeAgainFromTheFileExtendsEveryEarlierCheckpoint) {
  Fixture f;
  ASSERT_TRUE(f.store) << f.error;
  std::vector<tlog::Checkpoint> seen;
  {
    auto log = f.makeLog();
    for (int round = 0; round < 3; ++round) {
      f.submit(round * 100, 100 + round, deadlineMs - 10000);
      ASSERT_TRUE(log->step(true, f.error)) << f.error;
      seen.push_back(f.current(*log));
    }
  }
  f.submit(1000, 7, deadlineMs - 9000);
  auto log = f.makeLog();
  ASSERT_TRUE(log->step(true, f.error)) << f.error;
  tlog::Checkpoint now = f.current(*log);
  EXPECT_EQ(now.size, seen.back().size + 7);
  tlog::HashTree tree;
  for (const auto& text : servedEntries(*log, now.size)) tree.append(tlog::leafHash(text));
  for (const tlog::Checkpoint& old : seen) {
    EXPECT_TRUE(tlog::verifyConsistency(old.size, now.size, old.root, now.root,
                                  tree.consistencyProof(old.size, now.size)))
        << old.size;
  }
}

// With nothing pending, the deadline checkpoint still waits until the first
// late second has begun and a whole commit budget has passed after it: a
// commit that took the deadline's second's arrivals may run that long.
TEST(PublicLog, TheDeadlineCheckpointWaitsOutTheCommitBudget) {
  Fixture f;
  ASSERT_TRUE(f.store) << f.error;
  auto log = f.makeLog();  // a commit budget of 8 s
  f.submit(0, 3, deadlineMs - 500);
  const struct {
    std::int64_t afterDeadlineMs;
    bool signs;
  } steps[] = {
      {999, false},   // still the deadline's own second
      {1000, false},  // the first late second, its commits may run 8 s
      {8999, false},  // the budget's last millisecond
      {9000, true},   // first late second + commit budget
  };
  for (const auto& step : steps) {
    f.nowMs = deadlineMs + step.afterDeadlineMs;
    ASSERT_TRUE(log->step(true, f.error)) << f.error;
    EXPECT_EQ(log->deadlineCheckpoint().has_value(), step.signs)
        << "at deadline + " << step.afterDeadlineMs << " ms";
  }
}

TEST(PublicLog, TheDeadlineCheckpointWaitsForPendingCommitsAndNeverChanges) {
  Fixture f;
  ASSERT_TRUE(f.store) << f.error;
  auto log = f.makeLog();
  f.submit(0, 20, deadlineMs - 2000);
  ASSERT_TRUE(log->step(true, f.error));
  EXPECT_EQ(log->answer("deadline").status, 404u);

  // Past the deadline and its budget, but a submission from before the
  // deadline is still being committed: not yet.
  f.nowMs = deadlineMs + 9000;
  f.pending = deadlineMs - 1;
  ASSERT_TRUE(log->step(true, f.error));
  EXPECT_FALSE(log->deadlineCheckpoint());

  // One that arrived in the deadline's own second is on time too.
  f.submit(20, 1, deadlineMs - 1);
  f.pending = deadlineMs + 999;
  ASSERT_TRUE(log->step(true, f.error));
  EXPECT_FALSE(log->deadlineCheckpoint());

  f.submit(21, 1, deadlineMs + 999);  // its commit ends
  f.pending.reset();
  ASSERT_TRUE(log->step(true, f.error));
  auto deadline = log->deadlineCheckpoint();
  ASSERT_TRUE(deadline);
  auto text = tlog::openNote(*deadline, testKey().verifier(), f.error);
  ASSERT_TRUE(text);
  EXPECT_EQ(tlog::parseCheckpoint(*text, f.error)->size, 22u);
  EXPECT_EQ(log->answer("deadline").status, 200u);

  // Later entries, and a log made again, keep the same deadline checkpoint.
  f.submit(100, 5, deadlineMs + 20000);
  ASSERT_TRUE(log->step(true, f.error));
  EXPECT_EQ(log->deadlineCheckpoint(), deadline);

  // A lookup proves an on-time entry in both trees, a late one only in the
  // latest, and knows nothing of a checksum never sent.
  auto verifies = [&](const std::string& entry, std::uint64_t index, const std::string& note,
                      std::uint64_t size, const std::vector<tlog::Hash>& proof) {
    auto body = tlog::openNote(note, testKey().verifier(), f.error);
    auto c = body ? tlog::parseCheckpoint(*body, f.error) : std::nullopt;
    return c && c->size == size && tlog::verifyInclusion(index, size, tlog::leafHash(entry), proof, c->root);
  };
  auto early = log->lookUp(checksum(20));
  ASSERT_TRUE(early);
  EXPECT_EQ(early->index, 20u);
  EXPECT_TRUE(verifies(early->entry, 20, early->checkpoint, early->treeSize, early->proof));
  ASSERT_TRUE(early->deadlineCheckpoint);
  EXPECT_TRUE(verifies(early->entry, 20, *early->deadlineCheckpoint, early->deadlineTreeSize,
                       early->deadlineProof));
  auto lateOne = log->lookUp(checksum(102));
  ASSERT_TRUE(lateOne);
  EXPECT_NE(lateOne->entry.find(" late\n"), std::string::npos);
  EXPECT_FALSE(lateOne->deadlineCheckpoint);
  EXPECT_FALSE(log->lookUp(checksum(99)));
  EXPECT_EQ(log->answer("lookup/" + checksum(99)).status, 404u);
  EXPECT_EQ(log->answer("lookup/xyz").status, 400u);
  EXPECT_EQ(log->answer("lookup/" + checksum(3)).status, 200u);

  // Every lookup after the deadline proves that the latest tree extends
  // the deadline's, whether the entry is in it or not.
  auto deadlineRoot = [&](const std::string& note) {
    auto body = tlog::openNote(note, testKey().verifier(), f.error);
    return tlog::parseCheckpoint(*body, f.error)->root;
  };
  for (const auto& found : {*early, *lateOne}) {
    ASSERT_TRUE(found.publishedDeadline);
    EXPECT_EQ(*found.publishedDeadline, *deadline);
    EXPECT_EQ(found.deadlineTreeSize, 22u);
    EXPECT_FALSE(found.deadlineConsistencyProof.empty());
    EXPECT_TRUE(tlog::verifyConsistency(22, found.treeSize, deadlineRoot(*deadline),
                                        deadlineRoot(found.checkpoint), found.deadlineConsistencyProof));
  }
  log.reset();
  f.nowMs = deadlineMs + 60000;
  auto again = f.makeLog();
  ASSERT_TRUE(again->step(true, f.error));
  EXPECT_EQ(again->deadlineCheckpoint(), deadline);
  EXPECT_EQ(f.current(*again).size, 27u);
}

TEST(PublicLog, ALookupNeverGivesTheReceiptButSaysWhetherATypedOneMatches) {
  Fixture f;
  ASSERT_TRUE(f.store) << f.error;
  auto log = f.makeLog();
  f.submit(0, 3, deadlineMs - 2000);
  ASSERT_TRUE(log->step(true, f.error));
  auto row = f.store->findWithoutWaiting(checksum(1));
  ASSERT_TRUE(row);
  const std::string receipt = row->receipt;  // "XXXX-XXXX"
  std::string lower = receipt;
  for (char& c : lower) c = lowerASCII(c);
  std::string other = receipt;
  other.back() = other.back() == '0' ? '1' : '0';
  static const struct {
    std::optional<std::string> typed;
    const char* member;  // the receiptMatches member, or nothing
  } cases[] = {
      {std::nullopt, nullptr},
      {"", nullptr},
      {"  ", nullptr},
      {receipt, R"("receiptMatches":true)"},
      {" " + lower + "\n", R"("receiptMatches":true)"},
      {receipt.substr(0, 4) + receipt.substr(5), R"("receiptMatches":true)"},
      {other, R"("receiptMatches":false)"},
      {receipt + "0", R"("receiptMatches":false)"},
      {receipt.substr(0, 4), R"("receiptMatches":false)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed.value_or("(none)"));
    LogAnswer a = log->lookupAnswer(checksum(1), c.typed);
    ASSERT_EQ(a.status, 200u);
    EXPECT_EQ(a.cacheControl, "no-store");
    EXPECT_EQ(a.body.find(receipt), std::string::npos) << a.body;
    EXPECT_EQ(a.body.find(R"("receipt")"), std::string::npos) << a.body;
    if (c.member) {
      EXPECT_NE(a.body.find(c.member), std::string::npos) << a.body;
    } else {
      EXPECT_EQ(a.body.find("receiptMatches"), std::string::npos) << a.body;
    }
  }
  // The path every reader uses gives none either.
  EXPECT_EQ(log->answer("lookup/" + checksum(1)).body.find(receipt), std::string::npos);
}

/// Every path below /log/ answers 503 with Retry-After.
void expectNothingServed(const PublicLog& log, const std::string& when) {
  const std::vector<std::string> paths = {"checkpoint", "tile/0/000", "tile/entries/000.p/3",
                                          "deadline", "lookup/" + checksum(1)};
  for (const std::string& path : paths) {
    LogAnswer a = log.answer(path);
    EXPECT_EQ(a.status, 503u) << when << ": " << path << ": " << a.body;
    EXPECT_TRUE(a.retryAfter) << when << ": " << path;
  }
}

TEST(PublicLog, NothingIsSignedUntilAReadHasReachedTheLastStoredRow) {
  // More rows than one query reads (10,000), and a read that fails on its
  // first query or on its second (half-way through the rows).
  for (int failFrom : {0, 1}) {
    SCOPED_TRACE(failFrom);
    Fixture f;
    ASSERT_TRUE(f.store) << f.error;
    f.submit(0, 10300, deadlineMs - 5000);
    FlakyStore flaky(*f.store);
    flaky.failFrom = failFrom;
    flaky.failCount = 2;
    auto log = f.makeLog(&flaky);
    for (int round = 0; round < 2; ++round) {
      EXPECT_FALSE(log->step(true, f.error));
      expectNothingServed(*log, "after a failed read");
    }
    ASSERT_TRUE(log->step(true, f.error)) << f.error;
    EXPECT_EQ(f.current(*log).size, 10300u);
    EXPECT_EQ(log->answer("tile/entries/000").status, 200u);
  }
}

TEST(PublicLog, NoTreeSmallerThanOneSignedBeforeIsServed) {
  Fixture f;
  ASSERT_TRUE(f.store) << f.error;
  f.submit(0, 300, deadlineMs - 5000);
  // Two logs on one database, as two processes: both serve 300 entries.
  FlakyStore flaky(*f.store);
  auto first = f.makeLog();
  auto second = f.makeLog(&flaky);
  ASSERT_TRUE(first->step(true, f.error)) << f.error;
  ASSERT_TRUE(second->step(true, f.error)) << f.error;
  EXPECT_EQ(f.current(*second).size, 300u);
  // The first signs 310; the second cannot read the rows for now, and
  // stops serving 300, which would be a step back for a reader of both.
  f.submit(300, 10, deadlineMs - 4000);
  ASSERT_TRUE(first->step(true, f.error)) << f.error;
  EXPECT_EQ(f.current(*first).size, 310u);
  flaky.failFrom = 1;  // its next read
  flaky.failCount = 1;
  EXPECT_FALSE(second->step(true, f.error));
  expectNothingServed(*second, "behind the other log");
  ASSERT_TRUE(second->step(true, f.error)) << f.error;
  EXPECT_EQ(f.current(*second).size, 310u);
  first.reset();
  second.reset();

  // The database loses its last rows (a copy restored from before them):
  // a log started on it reads them all and still signs nothing, until the
  // tree is as large as the one signed before.
  f.store.reset();
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(f.dir.file("db.sqlite").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "DELETE FROM submissions WHERE id > 305", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  f.store = openSqliteStore(f.dir.file("db.sqlite"), true, f.error);
  ASSERT_TRUE(f.store) << f.error;
  auto restarted = f.makeLog();
  f.lines.clear();
  ASSERT_TRUE(restarted->step(true, f.error)) << f.error;
  expectNothingServed(*restarted, "after rows were lost");
  ASSERT_EQ(f.lines.size(), 1u);
  EXPECT_EQ(f.lines[0],
            "public log: a tree of 310 entries was signed on this database before; this one "
            "has 305: nothing smaller is signed");
  f.submit(1000, 4, deadlineMs - 3000);
  ASSERT_TRUE(restarted->step(true, f.error)) << f.error;
  expectNothingServed(*restarted, "at 309 entries");
  f.submit(2000, 2, deadlineMs - 3000);
  ASSERT_TRUE(restarted->step(true, f.error)) << f.error;
  EXPECT_EQ(f.current(*restarted).size, 311u);
}

TEST(PublicLog, NothingIsServedOnceTheDatabaseWasOutOfReachForLong) {
  Fixture f;
  ASSERT_TRUE(f.store) << f.error;
  f.staleAfter = std::chrono::milliseconds(300);
  f.submit(0, 5, deadlineMs - 5000);
  FlakyStore flaky(*f.store);
  auto log = f.makeLog(&flaky);
  ASSERT_TRUE(log->step(true, f.error)) << f.error;
  flaky.failNotes = true;
  EXPECT_FALSE(log->step(true, f.error));
  EXPECT_EQ(log->answer("checkpoint").status, 200u) << "a round that failed a moment ago";
  // Another collector may have served a larger tree since: not this one.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  expectNothingServed(*log, "out of reach for longer than allowed");
  flaky.failNotes = false;
  ASSERT_TRUE(log->step(true, f.error)) << f.error;
  EXPECT_EQ(f.current(*log).size, 5u);
  EXPECT_EQ(log->answer("checkpoint").status, 200u);
}

// The clock stepped back after the deadline checkpoint: the arrival clock
// that the server stamps with never reads before what it read, so a new
// checksum is late, as its stamp says; and a row stamped on time by a
// clock that went back (or by anything else) is refused by the store.
TEST(PublicLog, AClockSteppedBackAfterTheDeadlineCheckpointStoresNothingOnTime) {
  Fixture f;
  ASSERT_TRUE(f.store) << f.error;
  std::int64_t wallMs = deadlineMs - 5000;
  ArrivalClock clock([&wallMs] {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(wallMs));
  });
  PublicLogConfig config;
  config.key = testKey();
  config.deadlineMs = deadlineMs;
  config.commitBudget = std::chrono::milliseconds(8000);
  PublicLog log(*f.store, config, [&f](const std::string& line) { f.lines.push_back(line); }, {},
                [&clock] { return clock.now(); });
  const RulesConfig rules{"21.11.2025"};
  auto arrive = [&](int n) {
    auto decided = decideOnBody("{\"sha256\":\"" + checksum(n) + "\"}", "192.0.2.1", clock.now(),
                                rules);
    EXPECT_TRUE(decided.submission);
    return *decided.submission;
  };
  std::vector<Submission> batch{arrive(1)};
  ASSERT_TRUE(f.store->commitBatch(batch).ok());
  wallMs = deadlineMs + 12000;  // the deadline's second, the budget, and more
  ASSERT_TRUE(log.step(true, f.error)) << f.error;
  ASSERT_TRUE(log.deadlineCheckpoint());

  wallMs = deadlineMs - 60000;  // stepped back
  batch = {arrive(2)};
  EXPECT_TRUE(batch[0].late);
  EXPECT_GE(batch[0].receivedAtMs, deadlineMs + 12000);
  BatchResult late = f.store->commitBatch(batch);
  ASSERT_TRUE(late.ok()) << late.error;
  EXPECT_TRUE(late.outcomes[0].row.late);

  Submission stampedBack{checksum(3), wallMs, false, "192.0.2.1", deadlineMs / 1000};
  batch = {stampedBack};
  BatchResult refused = f.store->commitBatch(batch);
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.failure, BatchFailure::rows);
  ASSERT_TRUE(log.step(true, f.error)) << f.error;
  EXPECT_EQ(f.current(log).size, 2u);
}

TEST(SigningKey, CreatedOnceForItsOwnerAndReadBack) {
  ScopedTempDir dir;
  std::string error;
  std::string path = dir.file("key");
  auto verifier = tlog::createSigningKey(path, "test.example/log", error);
  ASSERT_TRUE(verifier) << error;
  EXPECT_FALSE(tlog::createSigningKey(path, "test.example/log", error));
  EXPECT_NE(error.find("never overwritten"), std::string::npos) << error;
  auto key = tlog::readSigningKey(path, error);
  ASSERT_TRUE(key) << error;
  EXPECT_EQ(tlog::formatVerifierKey(key->verifier()), *verifier);
  EXPECT_FALSE(tlog::createSigningKey(dir.file("other"), "a name with spaces", error));
}

}  // namespace
}  // namespace kelvra::collector
