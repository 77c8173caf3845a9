// The PostgreSQL store against a real server started for the run by
// tests/e2e/pgfixture.py, which passes the collector role's URI in
// KELVRA_TEST_PG_URI and commands that stop and start the server in
// KELVRA_TEST_PG_STOP and KELVRA_TEST_PG_START. Each test works in a schema
// of its own (through the URI's search_path), so the schema is created by
// the store itself as on a first start.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "store/pg_handles.h"
#include "store/pg_store.h"
#include "store/receipt.h"

namespace kelvra::collector {
namespace {

const char* env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string checksum(int n) {
  char hex[65];
  std::snprintf(hex, sizeof hex, "%064x", n);
  return hex;
}

// Deadlines long past and far ahead (01.01.2100), in seconds.
constexpr std::int64_t pastDeadline = 0;
constexpr std::int64_t futureDeadline = 4102444800;

/// A submission as the collector saw it; the store keeps the database's
/// clock, so `at` and `late` only say what this collector's clock thought,
/// and the deadline decides: past for a late one, ahead otherwise.
Submission submission(const std::string& sha, std::int64_t at = 1763682067123,
                      bool late = false, std::string addr = "192.0.2.7") {
  return Submission{sha, at, late, std::move(addr), late ? pastDeadline : futureDeadline};
}

std::int64_t nowMs() {
  return std::chrono::floor<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class PgStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    baseUri_ = env("KELVRA_TEST_PG_URI");
    if (baseUri_.empty()) GTEST_SKIP() << "no PostgreSQL (run through pgfixture.py)";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    schema_ = "t_" + std::string(info->name());
    for (char& c : schema_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    admin_.reset(PQconnectdb(baseUri_.c_str()));
    ASSERT_EQ(PQstatus(admin_.get()), CONNECTION_OK) << PQerrorMessage(admin_.get());
    PQsetNoticeProcessor(admin_.get(), [](void*, const char*) {}, nullptr);
    sql("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
    sql("CREATE SCHEMA " + schema_);
    uri_ = baseUri_ + "&options=-csearch_path%3D" + schema_;
  }

  /// Runs SQL as the collector's role in the test's schema; the first
  /// value of the result, or "" for none.
  std::string sql(const std::string& statement) {
    std::string full = schema_.empty() ? statement
                                       : "SET search_path = " + schema_ + "; " + statement;
    PgResult r(PQexec(admin_.get(), full.c_str()));
    EXPECT_TRUE(PQresultStatus(r.get()) == PGRES_COMMAND_OK ||
                PQresultStatus(r.get()) == PGRES_TUPLES_OK)
        << statement << ": " << PQresultErrorMessage(r.get());
    if (PQresultStatus(r.get()) == PGRES_TUPLES_OK && PQntuples(r.get()) > 0)
      return PQgetvalue(r.get(), 0, 0);
    return "";
  }

  std::unique_ptr<Store> open(bool create = true, PgOptions options = {}) {
    std::string error;
    auto store = openPgStore(uri_, create, error, std::move(options));
    EXPECT_TRUE(store) << error;
    return store;
  }

  std::string baseUri_, uri_, schema_;
  PgConn admin_;
};

/// healthy() answers from its last check and starts the next one in the
/// background: it follows the database within a few seconds.
bool healthBecomes(Store& store, bool wanted) {
  for (int i = 0; i < 100; ++i) {
    if (store.healthy() == wanted) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

/// The log as `store` gives it: placed rows after `after`, read `step` rows
/// at a time as the public log reads them; appended to `rows`. False (with
/// a test failure) when a read failed.
bool readLog(Store& store, std::vector<LogRow>& rows, std::size_t step = 37) {
  std::string error;
  for (;;) {
    std::int64_t after = rows.empty() ? 0 : rows.back().position;
    std::size_t got = 0;
    bool read = store.forEachLogRow(after, step, [&](const LogRow& row) {
      rows.push_back(row);
      ++got;
    }, error);
    EXPECT_TRUE(read) << error;
    EXPECT_LE(got, step);
    if (!read) return false;
    if (got < step) return true;
  }
}

/// What the public log's thread does on a round: the sequencer, then the
/// rows placed since the last read. The whole log read again from the
/// start when `rows` is empty.
std::vector<LogRow> followLog(Store& store, std::vector<LogRow> rows = {}) {
  std::string error;
  EXPECT_TRUE(store.sequenceLog(error)) << error;
  readLog(store, rows);
  return rows;
}

bool sameRow(const LogRow& a, const LogRow& b) {
  return a.position == b.position && a.sha256 == b.sha256 && a.receivedAtMs == b.receivedAtMs &&
         a.late == b.late;
}

std::string describe(const std::vector<LogRow>& rows) {
  std::string text;
  for (const LogRow& row : rows)
    text += std::to_string(row.position) + ":" + row.sha256.substr(58) + " ";
  return text;
}

/// Another session of the collector's role, in the test's schema.
class Session {
 public:
  explicit Session(const std::string& uri) : conn_(PQconnectdb(uri.c_str())) {
    EXPECT_EQ(PQstatus(conn_.get()), CONNECTION_OK) << PQerrorMessage(conn_.get());
  }
  /// The first value of the result, or "" for none.
  std::string run(const std::string& statement) {
    PgResult r(PQexec(conn_.get(), statement.c_str()));
    EXPECT_TRUE(PQresultStatus(r.get()) == PGRES_COMMAND_OK ||
                PQresultStatus(r.get()) == PGRES_TUPLES_OK)
        << statement << ": " << PQresultErrorMessage(r.get());
    if (PQresultStatus(r.get()) == PGRES_TUPLES_OK && PQntuples(r.get()) > 0)
      return PQgetvalue(r.get(), 0, 0);
    return "";
  }

 private:
  PgConn conn_;
};

TEST_F(PgStoreTest, ArrivalTimeAndLatenessFollowTheDatabasesClock) {
  auto store = open();
  ASSERT_TRUE(store);
  // What the collector's own clock said (an hour ahead, or the epoch, late
  // or not) is overruled; the deadline is judged by the database's clock.
  struct Case {
    std::int64_t collectorMs;
    bool collectorLate;
    std::optional<std::int64_t> deadline;
    bool late;
  };
  const std::int64_t hourAhead = nowMs() + 3600000;
  const Case cases[] = {
      {hourAhead, true, futureDeadline, false},
      {1000, false, pastDeadline, true},
      {hourAhead, false, std::nullopt, false},
      // A deadline one hour ahead of the database: not late yet, whatever
      // the collector's clock an hour ahead would say.
      {hourAhead, true, nowMs() / 1000 + 3600, false},
      {hourAhead, false, nowMs() / 1000 - 3600, true},
  };
  // One commit per case: a database records the one deadline its late rows
  // were judged against, and the cases judge against several.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    sql("DELETE FROM log_deadline");
    Submission s = submission(checksum(static_cast<int>(100 + i)), cases[i].collectorMs,
                              cases[i].collectorLate);
    s.deadlineSeconds = cases[i].deadline;
    std::vector<Submission> batch{s};
    std::int64_t before = nowMs();
    BatchResult r = store->commitBatch(batch);
    std::int64_t after = nowMs();
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.outcomes[0].row.late, cases[i].late);
    // The server runs on this machine: its clock is this one's.
    EXPECT_GE(r.outcomes[0].row.receivedAtMs, before - 1000);
    EXPECT_LE(r.outcomes[0].row.receivedAtMs, after + 1000);
  }
}

TEST_F(PgStoreTest, TwoStoresGivenTheSameChecksumsAtOnceStoreOneRowWithOneReceipt) {
  auto one = open();
  auto two = open();
  ASSERT_TRUE(one && two);
  constexpr int rounds = 150;
  constexpr int perRound = 6;
  std::barrier start(2);
  // outcomes[store][round]
  std::vector<std::vector<BatchResult>> outcomes(2, std::vector<BatchResult>(rounds));
  auto run = [&](Store& store, int which) {
    for (int round = 0; round < rounds; ++round) {
      std::vector<Submission> batch;
      for (int k = 0; k < perRound; ++k) {
        // The two collectors see the checksums of a round in opposite orders.
        int n = which == 0 ? k : perRound - 1 - k;
        batch.push_back(submission(checksum(round * perRound + n), 1000 + which));
      }
      start.arrive_and_wait();
      outcomes[static_cast<std::size_t>(which)][static_cast<std::size_t>(round)] =
          store.commitBatch(batch);
    }
  };
  std::thread first(run, std::ref(*one), 0);
  std::thread second(run, std::ref(*two), 1);
  first.join();
  second.join();

  std::map<std::string, std::string> receipts;
  std::map<std::string, int> creators;
  for (int which = 0; which < 2; ++which) {
    for (int round = 0; round < rounds; ++round) {
      const BatchResult& r = outcomes[static_cast<std::size_t>(which)][static_cast<std::size_t>(round)];
      ASSERT_TRUE(r.ok()) << "store " << which << " round " << round << ": " << r.error;
      for (const Outcome& o : r.outcomes) {
        auto [it, fresh] = receipts.emplace(o.row.sha256, o.row.receipt);
        EXPECT_EQ(it->second, o.row.receipt) << "round " << round << " " << o.row.sha256;
        creators[o.row.sha256] += o.created ? 1 : 0;
      }
    }
  }
  EXPECT_EQ(receipts.size(), static_cast<std::size_t>(rounds * perRound));
  for (const auto& [sha, count] : creators) EXPECT_EQ(count, 1) << sha << " created by each";
  EXPECT_EQ(sql("SELECT count(*) FROM submissions"), std::to_string(rounds * perRound));
}

TEST_F(PgStoreTest, ServerAwayGivesErrorsAndTheSameStoreWorksWhenItIsBack) {
  auto store = open();
  ASSERT_TRUE(store);
  std::vector<Submission> before = {submission(checksum(1))};
  BatchResult r1 = store->commitBatch(before);
  ASSERT_TRUE(r1.ok()) << r1.error;
  EXPECT_EQ(followLog(*store).size(), 1u);  // the log's session is open too
  admin_.reset();

  ASSERT_EQ(std::system(env("KELVRA_TEST_PG_STOP")), 0);
  std::vector<Submission> during = {submission(checksum(2)), submission(checksum(1))};
  BatchResult r2 = store->commitBatch(during);
  EXPECT_FALSE(r2.ok());
  EXPECT_TRUE(r2.outcomes.empty());
  EXPECT_NE(r2.error.find("PostgreSQL: "), std::string::npos) << r2.error;
  EXPECT_FALSE(store->find(checksum(1)).ok());
  std::string logError;
  EXPECT_FALSE(store->sequenceLog(logError));
  EXPECT_NE(logError.find("PostgreSQL: "), std::string::npos) << logError;
  EXPECT_FALSE(store->forEachLogRow(0, 10, [](const LogRow&) {}, logError));
  EXPECT_TRUE(healthBecomes(*store, false));

  ASSERT_EQ(std::system(env("KELVRA_TEST_PG_START")), 0);
  // The first call after the restart already succeeds, on a new connection.
  BatchResult r3 = store->commitBatch(during);
  ASSERT_TRUE(r3.ok()) << r3.error;
  EXPECT_TRUE(r3.outcomes[0].created) << "nothing was stored while the server was away";
  EXPECT_FALSE(r3.outcomes[1].created);
  EXPECT_EQ(r3.outcomes[1].row.receipt, r1.outcomes[0].row.receipt);
  // The log's first calls after the restart succeed too, on a new session.
  std::vector<LogRow> log = followLog(*store);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].sha256, checksum(1));
  EXPECT_EQ(log[1].sha256, checksum(2));
  EXPECT_TRUE(healthBecomes(*store, true));
}

TEST_F(PgStoreTest, ConnectionEndedWhileIdleIsReplacedWithoutAnError) {
  auto store = open();
  ASSERT_TRUE(store);
  std::vector<Submission> first = {submission(checksum(1))};
  ASSERT_TRUE(store->commitBatch(first).ok());
  // An administrator (here: the role itself) ends the store's session.
  sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = current_user"
      " AND pid <> pg_backend_pid() AND application_name = 'kelvra-collector'");
  std::vector<Submission> second = {submission(checksum(2))};
  BatchResult r = store->commitBatch(second);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_TRUE(r.outcomes[0].created);
}

/// Another session of the collector's role that holds an uncommitted row for
/// `sha256` until released, committed (or destroyed).
class HeldRow {
 public:
  HeldRow(const std::string& uri, const std::string& sha256) : conn_(PQconnectdb(uri.c_str())) {
    EXPECT_EQ(PQstatus(conn_.get()), CONNECTION_OK) << PQerrorMessage(conn_.get());
    std::string hold =
        "BEGIN; INSERT INTO submissions (sha256, received_at_ms, receipt, late, remote_addr)"
        " VALUES ('" + sha256 + "', 1, 'ZZZZ-ZZZZ', false, 'held elsewhere')";
    PgResult r(PQexec(conn_.get(), hold.c_str()));
    EXPECT_EQ(PQresultStatus(r.get()), PGRES_COMMAND_OK) << PQresultErrorMessage(r.get());
  }
  void release() { end("ROLLBACK"); }
  void commit() { end("COMMIT"); }

 private:
  void end(const char* how) {
    PgResult r(PQexec(conn_.get(), how));
    EXPECT_EQ(PQresultStatus(r.get()), PGRES_COMMAND_OK) << PQresultErrorMessage(r.get());
  }
  PgConn conn_;
};

/// The second the database's clock is in.
std::int64_t databaseSecond(PGconn* conn) {
  PgResult r(PQexec(conn, "SELECT floor(extract(epoch FROM clock_timestamp()))::bigint"));
  return PQresultStatus(r.get()) == PGRES_TUPLES_OK ? std::stoll(PQgetvalue(r.get(), 0, 0)) : -1;
}

TEST_F(PgStoreTest, ArrivalBeforeTheDeadlineIsOnTimeHoweverLongTheStoreTakesToStoreIt) {
  PgOptions options;
  options.lockTimeout = std::chrono::milliseconds(300);
  auto store = open(true, options);
  ASSERT_TRUE(store);
  // The deadline is the second the database's clock is in once the first
  // submission has arrived, so that it arrived in time.
  auto arrivedInTime = std::chrono::steady_clock::now();
  const std::int64_t deadline = databaseSecond(admin_.get());
  ASSERT_GE(deadline, 0);
  HeldRow held(uri_, checksum(1));
  Submission inTime = submission(checksum(1));
  inTime.deadlineSeconds = deadline;
  inTime.arrivedAt = arrivedInTime;
  std::vector<Submission> first = {inTime};
  // Another session's lock holds it up: the group fails for its rows.
  BatchResult heldUp = store->commitBatch(first);
  EXPECT_FALSE(heldUp.ok());
  // Still held, past the deadline on the database's clock.
  for (int i = 0; i < 100 && databaseSecond(admin_.get()) <= deadline; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GT(databaseSecond(admin_.get()), deadline);
  held.release();
  Submission afterIt = submission(checksum(2));
  afterIt.deadlineSeconds = deadline;
  afterIt.arrivedAt = std::chrono::steady_clock::now();
  std::vector<Submission> both = {inTime, afterIt};
  BatchResult r = store->commitBatch(both);
  ASSERT_TRUE(r.ok()) << r.error;
  const std::int64_t deadlineEndMs = (deadline + 1) * 1000;
  EXPECT_FALSE(r.outcomes[0].row.late) << "an arrival in time stored late, by the store's delay";
  EXPECT_LT(r.outcomes[0].row.receivedAtMs, deadlineEndMs);
  EXPECT_TRUE(r.outcomes[1].row.late);
  EXPECT_GE(r.outcomes[1].row.receivedAtMs, deadlineEndMs);
}

TEST_F(PgStoreTest, CommitOverItsLimitsFailsAndSaysWhetherItsRowsAreTheCause) {
  ASSERT_TRUE(open());  // the schema
  sql("CREATE FUNCTION slow() RETURNS trigger LANGUAGE plpgsql AS"
      " $$BEGIN IF NEW.remote_addr = 'slow' THEN PERFORM pg_sleep(30); END IF; RETURN NEW; END$$");
  sql("CREATE TRIGGER slow BEFORE INSERT ON submissions FOR EACH ROW EXECUTE FUNCTION slow()");
  PgOptions options;
  options.lockTimeout = std::chrono::milliseconds(300);
  options.statementTimeout = std::chrono::milliseconds(1000);
  auto store = open(true, options);
  ASSERT_TRUE(store);
  HeldRow held(uri_, checksum(1));
  struct Case {
    std::vector<Submission> batch;
    BatchFailure failure;
    const char* error;
  } cases[] = {
      // A row another session holds: the group's rows are the cause.
      {{submission(checksum(2)), submission(checksum(1))}, BatchFailure::rows, "lock timeout"},
      // A statement that takes too long: the database is.
      {{submission(checksum(3), 1, false, "slow")}, BatchFailure::storage, "statement timeout"},
  };
  for (const Case& c : cases) {
    BatchResult r = store->commitBatch(c.batch);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.failure, c.failure) << r.error;
    EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
  }
  // The same session goes on: a checksum nobody holds is stored.
  std::vector<Submission> free = {submission(checksum(2))};
  BatchResult r = store->commitBatch(free);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_TRUE(r.outcomes[0].created);
  held.release();
  std::vector<Submission> released = {submission(checksum(1))};
  r = store->commitBatch(released);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_TRUE(r.outcomes[0].created) << "the held row was never ours";
}

TEST_F(PgStoreTest, InterruptEndsACommitThatWouldWaitForever) {
  ASSERT_TRUE(open());
  PgOptions options;
  options.lockTimeout = options.statementTimeout = std::chrono::milliseconds(0);
  auto store = open(true, options);
  ASSERT_TRUE(store);
  HeldRow held(uri_, checksum(1));
  std::vector<Submission> batch = {submission(checksum(1))};
  auto commit = std::async(std::launch::async, [&] { return store->commitBatch(batch); });
  // Bounded wait until the store's session waits for the lock.
  bool waiting = false;
  for (int i = 0; i < 200 && !waiting; ++i) {
    waiting = sql("SELECT count(*) FROM pg_stat_activity WHERE usename = current_user"
                  " AND application_name = 'kelvra-collector' AND wait_event_type = 'Lock'") != "0";
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(waiting) << "the commit never waited for the held row";
  store->interrupt();
  bool ended = commit.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  held.release();  // lets a commit that ignored the interrupt end, too
  ASSERT_TRUE(ended) << "the commit still waits after interrupt()";
  BatchResult r = commit.get();
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.error.find("canceling statement due to user request"), std::string::npos) << r.error;
  // And the store goes on.
  r = store->commitBatch(batch);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_TRUE(r.outcomes[0].created);
}

TEST_F(PgStoreTest, CommitThatWarnsIsReportedAsFailedAndItsRowsFoundLater) {
  auto store = open();
  ASSERT_TRUE(store);
  // What a cancelled wait for a synchronous standby looks like: COMMIT
  // answers COMMIT, with a warning. Here a deferred trigger gives it.
  sql("CREATE FUNCTION warn() RETURNS trigger LANGUAGE plpgsql AS"
      " $$BEGIN RAISE WARNING 'committed locally only'; RETURN NULL; END$$");
  sql("CREATE CONSTRAINT TRIGGER warn AFTER INSERT ON submissions"
      " DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION warn()");
  std::vector<Submission> batch = {submission(checksum(1))};
  BatchResult r = store->commitBatch(batch);
  EXPECT_FALSE(r.ok()) << "a receipt for a commit that warned";
  std::string stored = sql("SELECT receipt FROM submissions WHERE sha256 = '" + checksum(1) + "'");
  EXPECT_FALSE(stored.empty()) << "the commit that warned did commit here";
  EXPECT_NE(r.error.find("committed locally only"), std::string::npos) << r.error;
  sql("DROP TRIGGER warn ON submissions");
  r = store->commitBatch(batch);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_FALSE(r.outcomes[0].created);
  EXPECT_EQ(r.outcomes[0].row.receipt, stored) << "the row of the commit that warned";
}

/// Makes every commit of the server wait for a synchronous standby that
/// does not exist, through the superuser's sessions, until destroyed. The
/// server takes the setting in after a reload: it is in force once a probe
/// commit of the superuser's waits for the standby; the probe stays waiting
/// until the setting is reset, which releases every such wait.
class UnreachableStandby {
 public:
  explicit UnreachableStandby(const std::string& superuserUri)
      : control_(PQconnectdb(superuserUri.c_str())), probe_(PQconnectdb(superuserUri.c_str())) {
    EXPECT_EQ(PQstatus(control_.get()), CONNECTION_OK) << PQerrorMessage(control_.get());
    EXPECT_EQ(PQstatus(probe_.get()), CONNECTION_OK) << PQerrorMessage(probe_.get());
    run("ALTER SYSTEM SET synchronous_standby_names = 'kelvra_absent_standby'");
    run("SELECT pg_reload_conf()");
    for (int i = 0; i < 100 && !ready_; ++i) {
      if (!PQisBusy(probe_.get())) {
        drainProbe();
        PQsendQuery(probe_.get(), "BEGIN; SELECT pg_logical_emit_message(true, 'probe', '');"
                                  " COMMIT");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ready_ = waiting("application_name <> 'kelvra-collector'") != "0";
      PQconsumeInput(probe_.get());
    }
    EXPECT_TRUE(ready_) << "the server never waited for the standby";
  }
  ~UnreachableStandby() {
    run("ALTER SYSTEM RESET synchronous_standby_names");
    run("SELECT pg_reload_conf()");
    drainProbe();
  }
  bool ready() const { return ready_; }

  /// How many sessions that match `condition` wait for the standby.
  std::string waiting(const std::string& condition) {
    return run("SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'SyncRep' AND " +
               condition);
  }

  /// Cancels the waits of the sessions that match `condition`, as an
  /// operator does who gives up on the standby.
  void cancelWaits(const std::string& condition) {
    run("SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE wait_event = 'SyncRep' AND " +
        condition);
  }

 private:
  std::string run(const std::string& statement) {
    PgResult r(PQexec(control_.get(), statement.c_str()));
    EXPECT_TRUE(PQresultStatus(r.get()) == PGRES_COMMAND_OK ||
                PQresultStatus(r.get()) == PGRES_TUPLES_OK)
        << statement << ": " << PQresultErrorMessage(r.get());
    return PQresultStatus(r.get()) == PGRES_TUPLES_OK && PQntuples(r.get()) > 0
               ? PQgetvalue(r.get(), 0, 0)
               : "";
  }
  void drainProbe() {
    while (PgResult r{PQgetResult(probe_.get())}) {
    }
  }
  PgConn control_, probe_;
  bool ready_ = false;
};

TEST_F(PgStoreTest, RepeatOfARowTheStandbyMayLackIsAnsweredOnlyOnceTheStandbyHasIt) {
  std::string superuserUri = env("KELVRA_TEST_PG_SUPERUSER_URI");
  if (superuserUri.empty()) GTEST_SKIP() << "no superuser to require a synchronous standby";
  auto store = open();
  ASSERT_TRUE(store);
  std::vector<Submission> batch = {submission(checksum(1))};
  std::string stored;
  {
    UnreachableStandby standby(superuserUri);
    ASSERT_TRUE(standby.ready());
    // A commit that waits for the standby is interrupted, as the server's
    // group commit does when its time is up; one that does not wait ends
    // by itself.
    auto commitWhileTheStandbyIsAway = [&] {
      auto commit = std::async(std::launch::async, [&] { return store->commitBatch(batch); });
      bool ended = false;
      for (int i = 0; i < 200 && !ended; ++i) {
        if (standby.waiting("application_name = 'kelvra-collector'") != "0") store->interrupt();
        ended = commit.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready;
      }
      EXPECT_TRUE(ended) << "the commit still waits after interrupt()";
      return ended ? commit.get() : BatchResult{};
    };
    BatchResult first = commitWhileTheStandbyIsAway();
    EXPECT_FALSE(first.ok()) << "a receipt for a row that no standby has";
    EXPECT_NE(first.error.find("synchronous replication"), std::string::npos) << first.error;
    stored = sql("SELECT receipt FROM submissions WHERE sha256 = '" + checksum(1) + "'");
    ASSERT_FALSE(stored.empty()) << "the commit that warned did commit here";
    // The repeat finds that row, but its own commit waits for the standby,
    // which is still away: no answer, as for the first.
    BatchResult repeat = commitWhileTheStandbyIsAway();
    EXPECT_FALSE(repeat.ok()) << "a receipt, on a repeat, for a row that no standby has";
    EXPECT_NE(repeat.error.find("synchronous replication"), std::string::npos) << repeat.error;
  }
  BatchResult answered = store->commitBatch(batch);
  ASSERT_TRUE(answered.ok()) << answered.error;
  EXPECT_FALSE(answered.outcomes[0].created);
  EXPECT_EQ(answered.outcomes[0].row.receipt, stored);
}

TEST_F(PgStoreTest, PlacesWhoseCommitDidNotWaitForTheStandbyAreNeverRead) {
  std::string superuserUri = env("KELVRA_TEST_PG_SUPERUSER_URI");
  if (superuserUri.empty()) GTEST_SKIP() << "no superuser to require a synchronous standby";
  // Two collectors: the first's commits wait for the standby a second at
  // most; the second's far longer, and an operator cancels its wait.
  PgOptions quick;
  quick.statementTimeout = std::chrono::milliseconds(1000);
  PgOptions patient;
  patient.statementTimeout = std::chrono::milliseconds(60000);
  auto first = open(true, quick);
  auto second = open(true, patient);
  ASSERT_TRUE(first && second);
  std::vector<Submission> batch = {submission(checksum(1)), submission(checksum(2)),
                                   submission(checksum(3))};
  ASSERT_TRUE(first->commitBatch(batch).ok());
  const std::string collectors = "application_name = 'kelvra-collector'";
  {
    UnreachableStandby standby(superuserUri);
    ASSERT_TRUE(standby.ready());
    // One round of a sequencer, bounded here too: a wait still going on
    // after 10 s is cancelled by the test.
    auto sequence = [&](Store& store, bool cancelAtOnce) {
      auto round = std::async(std::launch::async, [&store] {
        std::string error;
        bool done = store.sequenceLog(error);
        return std::make_pair(done, error);
      });
      auto started = std::chrono::steady_clock::now();
      while (round.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        auto waited = std::chrono::steady_clock::now() - started;
        if ((cancelAtOnce || waited > std::chrono::seconds(10)) &&
            standby.waiting(collectors) != "0") {
          standby.cancelWaits(collectors);
        }
      }
      return round.get();
    };
    auto readsNothing = [](Store& store) {
      std::string error;
      std::vector<LogRow> rows;
      EXPECT_TRUE(store.forEachLogRow(0, 100, [&](const LogRow& r) { rows.push_back(r); }, error))
          << error;
      return rows.empty();
    };
    // The first places the rows; its commit waits for the standby until
    // its budget ends, which cancels the wait: the places are committed
    // here, and here alone.
    auto started = std::chrono::steady_clock::now();
    auto [placed, why] = sequence(*first, false);
    EXPECT_FALSE(placed) << "the sequencer reported places the standby lacks";
    EXPECT_NE(why.find("synchronous replication"), std::string::npos) << why;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8))
        << "the sequencer's commit waited past its budget";
    EXPECT_EQ(sql("SELECT count(*) FROM submissions WHERE log_position IS NOT NULL"), "3");
    EXPECT_TRUE(readsNothing(*first)) << "rows read at places the standby lacks";
    // The second finds nothing left to place; its round still waits for
    // the standby (cancelled by the operator here), so it reads nothing
    // either; nor does the first on its next round.
    auto [confirmed, cause] = sequence(*second, true);
    EXPECT_FALSE(confirmed) << "places confirmed without the standby";
    EXPECT_NE(cause.find("synchronous replication"), std::string::npos) << cause;
    EXPECT_TRUE(readsNothing(*second)) << "another collector read places the standby lacks";
    EXPECT_FALSE(sequence(*first, false).first);
    EXPECT_TRUE(readsNothing(*first));
  }
  // No standby required any more: the next round confirms the places, and
  // both read the same three rows.
  auto one = followLog(*first);
  auto other = followLog(*second);
  ASSERT_EQ(one.size(), 3u) << describe(one);
  ASSERT_EQ(other.size(), 3u) << describe(other);
  for (std::size_t i = 0; i < one.size(); ++i) EXPECT_TRUE(sameRow(one[i], other[i])) << i;
}

TEST_F(PgStoreTest, CommitWhoseAnswerIsLostIsReportedAsFailed) {
  // Through a relay that passes the COMMIT on, lets the server commit, and
  // then cuts the connection before the answer comes back.
  std::string cutUri = env("KELVRA_TEST_PG_LOST_COMMIT_URI");
  if (cutUri.empty()) GTEST_SKIP() << "no relay that loses a COMMIT's answer";
  cutUri += "&options=-csearch_path%3D" + schema_;
  std::string error;
  auto store = openPgStore(cutUri, true, error);
  ASSERT_TRUE(store) << error;
  std::vector<Submission> batch = {submission(checksum(1), 1000), submission(checksum(2), 1001)};
  BatchResult lost = store->commitBatch(batch);
  EXPECT_FALSE(lost.ok()) << "a receipt for a commit that was never confirmed";
  EXPECT_TRUE(lost.outcomes.empty());
  // It did commit: the contestant who sends again gets the stored receipt.
  std::string stored = sql("SELECT receipt FROM submissions WHERE sha256 = '" + checksum(1) + "'");
  EXPECT_FALSE(stored.empty()) << "the commit that warned did commit here";
  ASSERT_FALSE(stored.empty());
  BatchResult again = store->commitBatch(batch);
  ASSERT_TRUE(again.ok()) << again.error;
  EXPECT_FALSE(again.outcomes[0].created);
  EXPECT_FALSE(again.outcomes[1].created);
  EXPECT_EQ(again.outcomes[0].row.receipt, stored);
  EXPECT_EQ(std::to_string(again.outcomes[0].row.receivedAtMs),
            sql("SELECT received_at_ms FROM submissions WHERE sha256 = '" + checksum(1) + "'"));
}

TEST_F(PgStoreTest, ReceiptTakenAlreadyIsDrawnAgain) {
  auto store = open();
  ASSERT_TRUE(store);
  std::vector<Submission> first = {submission(checksum(1))};
  BatchResult r1 = store->commitBatch(first);
  ASSERT_TRUE(r1.ok()) << r1.error;

  // A source that gives the stored code's bits twice, then fresh ones.
  std::string stored = r1.outcomes[0].row.receipt;
  std::uint64_t storedBits = 0;
  const std::string digits = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  for (char ch : stored)
    if (ch != '-') storedBits = (storedBits << 5) | digits.find(ch);
  ASSERT_EQ(formatReceipt(storedBits), stored);
  std::atomic<int> draws = 0;
  PgOptions options;
  options.drawBits = [&](std::string&) -> std::optional<std::uint64_t> {
    return ++draws <= 2 ? storedBits : storedBits ^ 1;
  };
  auto colliding = open(true, options);
  ASSERT_TRUE(colliding);
  std::vector<Submission> second = {submission(checksum(2))};
  BatchResult r2 = colliding->commitBatch(second);
  ASSERT_TRUE(r2.ok()) << r2.error;
  EXPECT_TRUE(r2.outcomes[0].created);
  EXPECT_EQ(r2.outcomes[0].row.receipt, formatReceipt(storedBits ^ 1));
  EXPECT_EQ(draws.load(), 3);

  // A source stuck on a taken code: bounded tries, an error, nothing stored.
  options.drawBits = [&](std::string&) -> std::optional<std::uint64_t> { return storedBits; };
  auto stuck = open(true, options);
  ASSERT_TRUE(stuck);
  std::vector<Submission> third = {submission(checksum(3))};
  BatchResult r3 = stuck->commitBatch(third);
  EXPECT_FALSE(r3.ok());
  // Also when the repeats fall within one group.
  std::vector<Submission> pair = {submission(checksum(4)), submission(checksum(5))};
  EXPECT_FALSE(stuck->commitBatch(pair).ok());
  EXPECT_EQ(sql("SELECT count(*) FROM submissions"), "2");
}

TEST_F(PgStoreTest, SchemaIsVersionedAndGuarded) {
  std::string error;
  // No schema yet: a reader refuses, and creates nothing.
  EXPECT_FALSE(openPgStore(uri_, false, error));
  EXPECT_NE(error.find("no collector data"), std::string::npos) << error;
  EXPECT_EQ(sql("SELECT to_regclass('schema_version') IS NULL"), "t");

  // A writer creates it; a second writer finds it ready.
  ASSERT_TRUE(open());
  ASSERT_TRUE(open());
  EXPECT_EQ(sql("SELECT string_agg(version::text, ',') FROM schema_version"), "3");

  // A reader reads but never writes.
  auto reader = open(false);
  ASSERT_TRUE(reader);
  std::vector<Submission> batch = {submission(checksum(1))};
  EXPECT_FALSE(reader->commitBatch(batch).ok());
  EXPECT_TRUE(reader->find(checksum(1)).ok());

  // A schema from a later version is refused, untouched.
  sql("UPDATE schema_version SET version = 4");
  for (bool create : {true, false}) {
    error.clear();
    EXPECT_FALSE(openPgStore(uri_, create, error));
    EXPECT_NE(error.find("version 4, newer than this program knows (3)"), std::string::npos)
        << error;
  }
  EXPECT_EQ(sql("SELECT version FROM schema_version"), "4");

  // A table of the same name that is not ours is left alone.
  sql("DROP TABLE schema_version; DROP TABLE submissions; CREATE TABLE submissions (x int)");
  error.clear();
  EXPECT_FALSE(openPgStore(uri_, true, error));
  EXPECT_NE(error.find("not made by this program"), std::string::npos) << error;
  EXPECT_EQ(sql("SELECT to_regclass('schema_version') IS NULL"), "t");
}

// -- The public log's order ---------------------------------------------------

TEST_F(PgStoreTest, TwoStoresCommittingAndSequencingAtOnceReadOneLog) {
  auto one = open();
  auto two = open();
  ASSERT_TRUE(one && two);
  Store* stores[] = {one.get(), two.get()};
  EXPECT_TRUE(one->keepsPublicLog());
  constexpr int batches = 150;
  constexpr int perBatch = 4;
  // Two collectors commit interleaved groups (a checksum of every fifth
  // group sent by both) while the log's thread of each runs its sequencer
  // and reads, as the public log does, all the time.
  std::atomic<int> committing = 2;
  std::vector<std::vector<LogRow>> followed(2);
  std::atomic<int> roundsWithRowsDuringCommits = 0;
  auto commit = [&](int which) {
    for (int b = 0; b < batches; ++b) {
      std::vector<Submission> batch;
      for (int k = 0; k < perBatch; ++k)
        batch.push_back(submission(checksum(100000 * (which + 1) + b * perBatch + k)));
      if (b % 5 == 0) batch.push_back(submission(checksum(900000 + b)));
      BatchResult r = stores[which]->commitBatch(batch);
      EXPECT_TRUE(r.ok()) << "store " << which << ": " << r.error;
    }
    --committing;
  };
  auto follow = [&](int which) {
    std::vector<LogRow>& rows = followed[static_cast<std::size_t>(which)];
    while (committing > 0) {
      std::size_t before = rows.size();
      rows = followLog(*stores[which], std::move(rows));
      if (rows.size() > before && committing > 0) ++roundsWithRowsDuringCommits;
    }
  };
  std::vector<std::thread> threads;
  for (int which = 0; which < 2; ++which) {
    threads.emplace_back(commit, which);
    threads.emplace_back(follow, which);
  }
  for (std::thread& t : threads) t.join();
  EXPECT_GT(roundsWithRowsDuringCommits.load(), 0) << "no row was placed while commits went on";
  // One last round each, one after the other: what the sequencers of the
  // rounds above left, the first places.
  for (int which = 0; which < 2; ++which)
    followed[static_cast<std::size_t>(which)] =
        followLog(*stores[which], std::move(followed[static_cast<std::size_t>(which)]));

  const std::size_t committed = std::stoul(sql("SELECT count(*) FROM submissions"));
  EXPECT_EQ(committed, std::size_t{2 * batches * perBatch + batches / 5});
  // Both followed the same log: every committed row once, places 1, 2, 3...
  // (so none passed over while reading), each row as stored.
  for (const std::vector<LogRow>& rows : followed) {
    ASSERT_EQ(rows.size(), committed) << describe(rows);
    for (std::size_t i = 0; i < rows.size(); ++i)
      ASSERT_EQ(rows[i].position, static_cast<std::int64_t>(i + 1)) << describe(rows);
    ASSERT_TRUE(std::equal(rows.begin(), rows.end(), followed[0].begin(), sameRow))
        << describe(rows) << "\n" << describe(followed[0]);
  }
  std::string listed;
  for (const LogRow& row : followed[0])
    listed += (listed.empty() ? "" : ",") + row.sha256 + ":" + std::to_string(row.receivedAtMs) +
              ":" + (row.late ? "true" : "false");
  EXPECT_TRUE(listed == sql("SELECT string_agg(sha256 || ':' || received_at_ms || ':' || late,"
                            " ',' ORDER BY log_position) FROM submissions"))
      << "the rows read are not the rows stored, in the order of their places";
  EXPECT_EQ(sql("SELECT count(DISTINCT sha256) FROM submissions WHERE log_position IS NOT NULL"),
            std::to_string(committed));
  // A reader that starts afresh, in steps of any size, reads the same.
  for (std::size_t step : {1u, 64u, 10000u}) {
    std::vector<LogRow> again;
    ASSERT_TRUE(readLog(*two, again, step));
    EXPECT_TRUE(again.size() == committed &&
                std::equal(again.begin(), again.end(), followed[0].begin(), sameRow))
        << "step " << step;
  }
  // A read after the last place gives nothing; a read from the middle, the rest.
  std::vector<LogRow> rest = {followed[0][99]};
  ASSERT_TRUE(readLog(*one, rest, 1000));
  EXPECT_EQ(rest.size(), committed - 99);
}

TEST_F(PgStoreTest, RowCommittedLateWithASmallerIdIsPlacedAfterTheRowsPlacedBefore) {
  auto store = open();
  ASSERT_TRUE(store);
  HeldRow held(uri_, checksum(1));  // draws its id first, commits last
  std::vector<Submission> batch = {submission(checksum(2)), submission(checksum(3))};
  ASSERT_TRUE(store->commitBatch(batch).ok());
  std::vector<LogRow> log = followLog(*store);
  ASSERT_EQ(log.size(), 2u) << describe(log);
  EXPECT_EQ(log[0].sha256, checksum(2));
  EXPECT_EQ(log[1].sha256, checksum(3));

  held.commit();
  log = followLog(*store, log);
  ASSERT_EQ(log.size(), 3u) << describe(log);
  EXPECT_EQ(log[2].sha256, checksum(1));
  EXPECT_EQ(log[2].position, 3);
  EXPECT_LT(std::stoll(sql("SELECT id FROM submissions WHERE sha256 = '" + checksum(1) + "'")),
            std::stoll(sql("SELECT id FROM submissions WHERE sha256 = '" + checksum(2) + "'")));
  // Places once given never change: the whole log read again is the same.
  std::vector<LogRow> again = followLog(*store);
  EXPECT_TRUE(again.size() == 3 && std::equal(again.begin(), again.end(), log.begin(), sameRow))
      << describe(again);
}

TEST_F(PgStoreTest, SequencerHeldByAnotherSessionLeavesTheWorkToIt) {
  auto store = open();
  ASSERT_TRUE(store);
  std::vector<Submission> batch = {submission(checksum(1))};
  ASSERT_TRUE(store->commitBatch(batch).ok());
  // Another collector's sequencer, in the middle of its transaction.
  Session other(uri_);
  other.run("BEGIN");
  other.run("SELECT pg_advisory_xact_lock(1802268519, 'submissions'::regclass::oid::integer)");
  auto started = std::chrono::steady_clock::now();
  std::string error;
  EXPECT_TRUE(store->sequenceLog(error)) << error;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1))
      << "the sequencer waited for the lock";
  std::vector<LogRow> log;
  ASSERT_TRUE(readLog(*store, log));
  EXPECT_TRUE(log.empty()) << describe(log);
  other.run("ROLLBACK");
  log = followLog(*store);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].sha256, checksum(1));
}

TEST_F(PgStoreTest, MigrationPlacesTheRowsStoredBeforeInOrderOfId) {
  // A database of version 1, as the collector made it before the log.
  sql("CREATE TABLE submissions ("
      " id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
      " sha256 text NOT NULL CONSTRAINT submissions_sha256_key UNIQUE"
      "  CONSTRAINT submissions_sha256_check CHECK (sha256 ~ '^[0-9a-f]{64}$'),"
      " received_at_ms bigint NOT NULL,"
      " receipt text NOT NULL CONSTRAINT submissions_receipt_key UNIQUE,"
      " late boolean NOT NULL,"
      " remote_addr text NOT NULL)");
  sql("CREATE TABLE schema_version (version integer NOT NULL);"
      " INSERT INTO schema_version VALUES (1)");
  // Ids in an order that is not the order of arrival.
  for (int i = 1; i <= 5; ++i) {
    sql("INSERT INTO submissions (sha256, received_at_ms, receipt, late, remote_addr) VALUES ('" +
        checksum(10 + i) + "', " + std::to_string(10000 - i) + ", 'AAAA-AAA" + std::to_string(i) +
        "', " + (i == 2 ? "true" : "false") + ", '192.0.2.1')");
  }
  std::string error;
  EXPECT_FALSE(openPgStore(uri_, false, error));
  EXPECT_NE(error.find("start the collector once to migrate it"), std::string::npos) << error;

  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(sql("SELECT version FROM schema_version"), "3");
  // Placed by the migration itself; read once a sequencer's round has
  // confirmed them.
  std::vector<LogRow> log = followLog(*store);
  ASSERT_EQ(log.size(), 5u) << describe(log);
  for (int i = 1; i <= 5; ++i) {
    const LogRow& row = log[static_cast<std::size_t>(i - 1)];
    EXPECT_EQ(row.position, i);
    EXPECT_EQ(row.sha256, checksum(10 + i));
    EXPECT_EQ(row.receivedAtMs, 10000 - i);
    EXPECT_EQ(row.late, i == 2);
  }
  std::vector<Submission> batch = {submission(checksum(1))};
  ASSERT_TRUE(store->commitBatch(batch).ok());
  log = followLog(*store, log);
  ASSERT_EQ(log.size(), 6u) << describe(log);
  EXPECT_EQ(log[5].position, 6);
  EXPECT_EQ(log[5].sha256, checksum(1));
  // A reader reads the log, places nothing, keeps no note.
  auto reader = open(false);
  ASSERT_TRUE(reader);
  std::vector<Submission> more = {submission(checksum(2))};
  ASSERT_TRUE(store->commitBatch(more).ok());
  std::vector<LogRow> read = followLog(*reader);
  EXPECT_EQ(read.size(), 6u) << "a reader placed a row";
  std::string note = "x\n";
  EXPECT_FALSE(reader->keepLogNote("deadline", note, error));
  EXPECT_EQ(followLog(*store).size(), 7u);
}

TEST_F(PgStoreTest, LogNoteIsKeptOnceAndEveryStoreReadsIt) {
  auto one = open();
  auto two = open();
  ASSERT_TRUE(one && two);
  std::optional<std::string> read = "stale";
  std::string error;
  ASSERT_TRUE(one->readLogNote("deadline", read, error)) << error;
  EXPECT_FALSE(read);
  // Two collectors keep their deadline checkpoints at once: one is stored,
  // and both give that one back.
  const std::string mine[] = {"kelvra.test/log\n5\nAAAA\n\n\u2014 kelvra.test/log one\n",
                              "kelvra.test/log\n6\nBBBB\n\n\u2014 kelvra.test/log two\n"};
  std::string kept[] = {mine[0], mine[1]};
  std::barrier start(2);
  std::vector<std::thread> threads;
  Store* stores[] = {one.get(), two.get()};
  for (int which = 0; which < 2; ++which) {
    threads.emplace_back([&, which] {
      std::string why;
      start.arrive_and_wait();
      EXPECT_TRUE(stores[which]->keepLogNote("deadline", kept[which], why)) << why;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(kept[0], kept[1]);
  EXPECT_TRUE(kept[0] == mine[0] || kept[0] == mine[1]) << kept[0];
  // Never changed afterwards; every store, a reader too, reads it.
  std::string later = "kelvra.test/log\n7\nCCCC\n";
  ASSERT_TRUE(two->keepLogNote("deadline", later, error)) << error;
  EXPECT_EQ(later, kept[0]);
  auto reader = open(false);
  ASSERT_TRUE(reader);
  for (Store* store : {one.get(), two.get(), reader.get()}) {
    read.reset();
    ASSERT_TRUE(store->readLogNote("deadline", read, error)) << error;
    EXPECT_EQ(read.value_or("(none)"), kept[0]);
  }
  EXPECT_EQ(sql("SELECT count(*) FROM log_notes"), "1");
  // Names are apart.
  std::string other = "another\n";
  ASSERT_TRUE(one->keepLogNote("other", other, error)) << error;
  EXPECT_EQ(other, "another\n");
  read.reset();
  ASSERT_TRUE(two->readLogNote("deadline", read, error)) << error;
  EXPECT_EQ(read.value_or("(none)"), kept[0]);
}

/// A server on a loopback port that refuses every connection the way a
/// standby without the database yet does: a FATAL error after the startup
/// packet. Serves until destroyed.
class RefusingServer {
 public:
  RefusingServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    auto* any = reinterpret_cast<sockaddr*>(&addr);
    if (fd_ < 0 || ::bind(fd_, any, size) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, any, &size) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RefusingServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    while (!stopping_) {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      char startup[1024];
      [[maybe_unused]] ssize_t got = ::recv(client, startup, sizeof startup, 0);
      std::string fields = std::string("SFATAL") + '\0' + "VFATAL" + '\0' + "C3D000" + '\0' +
                           "Mdatabase \"kelvra\" does not exist" + '\0' + '\0';
      auto length = static_cast<std::uint32_t>(fields.size() + 4);
      std::string message = "E";
      for (int shift = 24; shift >= 0; shift -= 8)
        message += static_cast<char>((length >> shift) & 0xff);
      message += fields;
      [[maybe_unused]] ssize_t sent = ::send(client, message.data(), message.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
};

/// `uri` (host=...&port=..., one host) with a host on 127.0.0.1:`port`
/// before its own.
std::string withLoopbackHostFirst(const std::string& uri, int port) {
  std::smatch host, ownPort;
  EXPECT_TRUE(std::regex_search(uri, host, std::regex("host=([^&]*)")));
  EXPECT_TRUE(std::regex_search(uri, ownPort, std::regex("port=([0-9]*)")));
  return std::regex_replace(
             std::regex_replace(uri, std::regex("host=[^&]*"), "host=127.0.0.1," + host[1].str()),
             std::regex("port=[0-9]*"), "port=" + std::to_string(port) + "," + ownPort[1].str()) +
         "&sslmode=disable&gssencmode=disable";
}

TEST_F(PgStoreTest, HostThatRefusesIsPassedOverForTheNextOne) {
  // libpq alone stops at the first host's FATAL error; each host is tried.
  RefusingServer refusing;
  ASSERT_NE(refusing.port(), 0);
  std::string both = withLoopbackHostFirst(uri_, refusing.port());
  std::string error;
  auto store = openPgStore(both, true, error);
  ASSERT_TRUE(store) << error;
  std::vector<Submission> batch = {submission(checksum(1))};
  EXPECT_TRUE(store->commitBatch(batch).ok());

  // With no host left, the error names each host's reason.
  std::string refusedOnly = std::regex_replace(both, std::regex("port=[0-9]*,[0-9]*"),
                                               "port=" + std::to_string(refusing.port()) + ",1");
  refusedOnly = std::regex_replace(refusedOnly, std::regex("host=[^&]*"),
                                   "host=127.0.0.1,/nonexistent-dir");
  EXPECT_FALSE(openPgStore(refusedOnly, false, error));
  EXPECT_NE(error.find("does not exist"), std::string::npos) << error;
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

/// A host that is switched off, as a client on loopback can see one: a
/// listener on a loopback port that never accepts, so that a connection
/// gets no further than the queue and no answer ever comes. Counts the
/// connections made to it, which it takes from the queue only to count.
class SilentHost {
 public:
  SilentHost() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    auto* any = reinterpret_cast<sockaddr*>(&addr);
    if (fd_ < 0 || ::bind(fd_, any, size) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, any, &size) != 0)
      return;
    port_ = ntohs(addr.sin_port);
  }
  ~SilentHost() {
    for (int fd : taken_) ::close(fd);
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }
  std::size_t connections() {
    for (int fd; (fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) taken_.push_back(fd);
    return taken_.size();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> taken_;
};

TEST_F(PgStoreTest, HostThatAnsweredLastIsTriedFirst) {
  SilentHost silent;
  ASSERT_NE(silent.port(), 0);
  std::string error;
  // Nothing known yet: the URI's order, the silent host first.
  auto store = openPgStore(withLoopbackHostFirst(uri_, silent.port()), true, error);
  ASSERT_TRUE(store) << error;
  EXPECT_EQ(silent.connections(), 1u) << "one try of the silent host, then the one that answers";
  std::vector<Submission> batch = {submission(checksum(1))};
  ASSERT_TRUE(store->commitBatch(batch).ok());
  // The writer's session ended: it connects again, as the log's session
  // connects for the first time.
  sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = current_user"
      " AND pid <> pg_backend_pid() AND application_name = 'kelvra-collector'");
  batch = {submission(checksum(2))};
  BatchResult r = store->commitBatch(batch);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(followLog(*store).size(), 2u);
  EXPECT_EQ(silent.connections(), 1u) << "the silent host tried again before the one that answered";
}

TEST(PgStoreOpen, UnreachableOrMalformedAddressesFailWithOneLineThatKeepsThePassword) {
  struct Case {
    const char* uri;
    const char* expect;
  } cases[] = {
      {"postgresql://kelvra:sekret@/kelvra?host=/nonexistent-dir&connect_timeout=2",
       "No such file or directory"},
      {"postgresql://kelvra:sekret@[::1/kelvra", "malformed"},
      {"postgres://kelvra:sekret@/kelvra?nosuchoption=1", "malformed"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(openPgStore(c.uri, false, error)) << c.uri;
    EXPECT_NE(error.find(c.expect), std::string::npos) << c.uri << ": " << error;
    EXPECT_EQ(error.find("sekret"), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
  // The server's store starts before its database: it is given, answers
  // errors naming the reason and is unhealthy, and says it keeps trying.
  std::vector<std::string> lines;
  std::mutex linesMutex;
  PgOptions options;
  options.events = [&](const std::string& line) {
    std::lock_guard lock(linesMutex);
    lines.push_back(line);
  };
  std::string error;
  auto waiting = openPgStore(cases[0].uri, true, error, options);
  ASSERT_TRUE(waiting) << error;
  EXPECT_FALSE(waiting->healthy());
  std::vector<Submission> batch = {submission(checksum(1))};
  BatchResult failed = waiting->commitBatch(batch);
  EXPECT_NE(failed.error.find("No such file or directory"), std::string::npos) << failed.error;
  EXPECT_EQ(failed.error.find("sekret"), std::string::npos) << failed.error;
  bool retried = false;
  for (int i = 0; i < 100 && !retried; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lock(linesMutex);
    retried = lines.size() >= 2;
  }
  EXPECT_TRUE(retried) << "a try a second, each logged";
  std::lock_guard lock(linesMutex);
  for (const std::string& line : lines) {
    EXPECT_NE(line.find("No such file or directory"), std::string::npos) << line;
    EXPECT_EQ(line.find("sekret"), std::string::npos) << line;
  }
  EXPECT_TRUE(isPostgresLocation("postgresql://h/db"));
  EXPECT_TRUE(isPostgresLocation("postgres://h/db"));
  EXPECT_FALSE(isPostgresLocation("postgresql.db"));
  EXPECT_FALSE(isPostgresLocation("/var/lib/kelvra/postgres://x"));
}

}  // namespace
}  // namespace kelvra::collector
