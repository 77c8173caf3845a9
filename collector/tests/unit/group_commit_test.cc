#include "server/group_commit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>

namespace kelvra::collector {
namespace {

using namespace std::chrono_literals;

/// A store that records its batches and can hold a commit until released
/// (or interrupted, when it heeds interrupts), or fail it: every batch, or
/// the batches holding one checksum, for their rows.
class RecordingStore : public Store {
 public:
  BatchResult commitBatch(std::span<const Submission> batch) override {
    std::unique_lock lock(mutex_);
    batches_.emplace_back();
    for (const Submission& s : batch) batches_.back().push_back(s.sha256);
    changed_.notify_all();
    changed_.wait(lock, [this] { return !hold_ || interrupted_; });
    if (beforeReturn_) beforeReturn_();
    if (interrupted_) {
      interrupted_ = false;
      return {{}, "interrupted", BatchFailure::storage};
    }
    if (!failWith_.empty()) return {{}, failWith_, BatchFailure::storage};
    for (const Submission& s : batch)
      if (s.sha256 == rowFailure_) return {{}, "lock timeout on " + s.sha256, BatchFailure::rows};
    BatchResult result;
    for (const Submission& s : batch) {
      result.outcomes.push_back({Row{0, s.sha256, s.receivedAtMs, "0000-0000", s.late, s.remoteAddr},
                                 true});
      stored_.insert(s.sha256);
    }
    return result;
  }
  FindResult find(std::string_view sha256) override {
    std::lock_guard lock(mutex_);
    if (!stored_.count(std::string(sha256))) return {};
    return {Row{0, std::string(sha256), 0, "0000-0000", false, "192.0.2.1"}, {}};
  }
  bool forEachRow(const std::function<void(const Row&)>&, std::string&) override { return true; }
  bool healthy() override { return true; }
  void interrupt() override {
    std::lock_guard lock(mutex_);
    if (!heedInterrupts_) return;
    interrupted_ = true;
    changed_.notify_all();
  }

  void hold(bool on) {
    std::lock_guard lock(mutex_);
    hold_ = on;
    changed_.notify_all();
  }
  void failWith(std::string error) {
    std::lock_guard lock(mutex_);
    failWith_ = std::move(error);
  }
  /// Every batch that holds `sha256` fails for its rows.
  void failRowsOf(std::string sha256) {
    std::lock_guard lock(mutex_);
    rowFailure_ = std::move(sha256);
  }
  void heedInterrupts(bool on) {
    std::lock_guard lock(mutex_);
    heedInterrupts_ = on;
  }
  /// Runs `hook` in every commit just before it returns (its completions
  /// cannot have run yet).
  void beforeReturn(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    beforeReturn_ = std::move(hook);
  }
  /// Waits until `n` batches have reached the store.
  bool waitForBatches(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return batches_.size() >= n; });
  }
  std::vector<std::vector<std::string>> batches() {
    std::lock_guard lock(mutex_);
    return batches_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_ = false;
  bool heedInterrupts_ = false;
  bool interrupted_ = false;
  std::string failWith_;
  std::string rowFailure_;
  std::function<void()> beforeReturn_;
  std::vector<std::vector<std::string>> batches_;
  std::set<std::string> stored_;
};

Submission named(const std::string& name) { return {name, 0, false, "192.0.2.1"}; }

/// Collects completions and lets a test wait for them.
struct Completions {
  std::mutex mutex;
  std::condition_variable done;
  std::vector<std::pair<std::string, CommitResult>> results;

  GroupCommit::Completion forName(const std::string& name) {
    return [this, name](CommitResult r) {
      std::lock_guard lock(mutex);
      results.emplace_back(name, std::move(r));
      done.notify_all();
    };
  }
  bool waitFor(std::size_t n) {
    std::unique_lock lock(mutex);
    return done.wait_for(lock, 10s, [&] { return results.size() >= n; });
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return results.size();
  }
  /// The result of `name`'s first completion.
  CommitResult of(const std::string& name) {
    std::lock_guard lock(mutex);
    for (const auto& [n, r] : results)
      if (n == name) return r;
    ADD_FAILURE() << name << " was not completed";
    return {};
  }
};

/// Each case's store, its group commit (queue and batches of 100) and the
/// answers its waiters get.
class GroupCommitTest : public ::testing::Test {
 protected:
  /// Submits the checksum `name` to `commits`; its answer goes to c_.
  bool submit(const std::string& name, GroupCommit& commits) {
    return commits.submit(named(name), c_.forName(name));
  }
  bool submit(const std::string& name) { return submit(name, commits_); }

  /// Submits "a" to `commits` and holds its commit in the store: what is
  /// submitted next waits behind it. False when "a" did not reach the store.
  bool holdACommit(GroupCommit& commits) {
    store_.hold(true);
    return submit("a", commits) && store_.waitForBatches(1);
  }
  bool holdACommit() { return holdACommit(commits_); }

  RecordingStore store_;
  Completions c_;
  GroupCommit commits_{store_, 100, 100};  // ends before what it answers to
};

TEST_F(GroupCommitTest, LoneRequestIsCommittedAtOnce) {
  ASSERT_TRUE(submit("a"));
  // No second request ever comes: the first must not wait for company.
  ASSERT_TRUE(c_.waitFor(1));
  EXPECT_TRUE(c_.results[0].second.ok());
  EXPECT_EQ(store_.batches(), (std::vector<std::vector<std::string>>{{"a"}}));
}

// A commit held up (a write lock held elsewhere) makes every new checksum
// wait behind it: health says so once the oldest waiter has waited past
// the stall limit, and again ok once the commit is through.
TEST_F(GroupCommitTest, HealthTurnsBadWhileASubmissionWaitsPastTheStallLimit) {
  commits_.setStallLimit(std::chrono::milliseconds(50));
  store_.hold(true);
  ASSERT_TRUE(submit("a"));
  ASSERT_TRUE(submit("b"));
  bool turned = false;
  for (int i = 0; i < 500 && !turned; ++i) {
    turned = !commits_.healthy();
    if (!turned) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(turned);
  store_.hold(false);
  ASSERT_TRUE(c_.waitFor(2));
  // The writer clears its batch just after the completions have run.
  bool back = false;
  for (int i = 0; i < 500 && !back; ++i) {
    back = commits_.healthy();
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(back);
}

/// A store whose health probe is counted, answers as told, and can be held
/// (as a stat of a file on a hung disk or a query to a lost server is).
class ProbedStore : public RecordingStore {
 public:
  bool healthy() override {
    std::unique_lock lock(probeMutex_);
    ++probes_;
    probed_.notify_all();
    probed_.wait(lock, [this] { return !holdProbe_; });
    return answer_;
  }
  void answer(bool healthy, bool hold) {
    std::lock_guard lock(probeMutex_);
    answer_ = healthy;
    holdProbe_ = hold;
    probed_.notify_all();
  }
  int probes() {
    std::lock_guard lock(probeMutex_);
    return probes_;
  }
  bool waitForProbes(int n) {
    std::unique_lock lock(probeMutex_);
    return probed_.wait_for(lock, 10s, [&] { return probes_ >= n; });
  }

 private:
  std::mutex probeMutex_;
  std::condition_variable probed_;
  int probes_ = 0;
  bool answer_ = true;
  bool holdProbe_ = false;
};

// Health is asked by requests on the event loop: it reads what the last
// probe found and never calls the store, whose probe may wait.
TEST_F(GroupCommitTest, HealthReadsTheLastProbeAndNeverCallsTheStore) {
  ProbedStore store;
  GroupCommit commits(store, 100, 100);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(commits.healthy());
  store.answer(false, /*hold=*/false);
  EXPECT_TRUE(commits.healthy()) << "not probed since";
  EXPECT_EQ(store.probes(), 0);
  commits.probeStore();
  EXPECT_EQ(store.probes(), 1);
  EXPECT_FALSE(commits.healthy());
  // A probe that hangs holds up only its own thread.
  store.answer(true, /*hold=*/true);
  auto probe = std::async(std::launch::async, [&] { commits.probeStore(); });
  ASSERT_TRUE(store.waitForProbes(2));
  EXPECT_FALSE(commits.healthy()) << "the last answer stands while the next is awaited";
  store.answer(true, /*hold=*/false);
  probe.get();
  EXPECT_TRUE(commits.healthy());
  EXPECT_EQ(store.probes(), 2);
}

TEST_F(GroupCommitTest, EverythingQueuedDuringACommitIsTheNextBatch) {
  // No answer leaves before its commit is complete: at the end of each
  // commit, only the batches before it have been answered.
  std::vector<std::size_t> answeredAtReturn;
  store_.beforeReturn([&] { answeredAtReturn.push_back(c_.count()); });
  ASSERT_TRUE(holdACommit());  // "a" is being committed, and held
  for (const char* name : {"b", "c", "d"}) ASSERT_TRUE(submit(name));
  EXPECT_EQ(c_.count(), 0u) << "answered while its commit is held";
  store_.hold(false);
  ASSERT_TRUE(c_.waitFor(4));
  EXPECT_EQ(answeredAtReturn, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(store_.batches(), (std::vector<std::vector<std::string>>{{"a"}, {"b", "c", "d"}}));
  EXPECT_EQ(commits_.batches(), 2u);
  EXPECT_EQ(commits_.submissions(), 4u);
  // Each waiter gets the outcome of its own submission.
  for (const auto& [name, result] : c_.results) EXPECT_EQ(result.outcome.row.sha256, name);
}

// A lookup runs on the writer after the commit of what was queued before
// it: a checksum submitted just before is found, an unknown one is not, and
// lookups share the queue's bound.
TEST_F(GroupCommitTest, LookupsComeAfterTheCommitQueuedBeforeThem) {
  RecordingStore store;
  GroupCommit commits(store, 4, 100);
  Completions c;
  std::mutex mutex;
  std::condition_variable done;
  std::vector<std::pair<std::string, FindResult>> found;
  auto lookupOf = [&](const std::string& name) {
    return commits.lookup(name, [&, name](FindResult r) {
      std::lock_guard lock(mutex);
      found.emplace_back(name, std::move(r));
      done.notify_all();
    });
  };
  store.hold(true);
  ASSERT_TRUE(commits.submit(named("a"), c.forName("a")));
  ASSERT_TRUE(store.waitForBatches(1));
  ASSERT_TRUE(commits.submit(named("b"), c.forName("b")));
  ASSERT_TRUE(lookupOf("b"));
  ASSERT_TRUE(lookupOf("unknown"));
  ASSERT_TRUE(commits.submit(named("c"), c.forName("c")));
  EXPECT_FALSE(lookupOf("full"));  // four wait: the queue's bound
  store.hold(false);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, 10s, [&] { return found.size() == 2; }));
  }
  ASSERT_TRUE(c.waitFor(3));
  EXPECT_EQ(store.batches(), (std::vector<std::vector<std::string>>{{"a"}, {"b", "c"}}));
  std::lock_guard lock(mutex);
  EXPECT_EQ(found[0].first, "b");
  EXPECT_TRUE(found[0].second.ok() && found[0].second.row && found[0].second.row->sha256 == "b");
  EXPECT_EQ(found[1].first, "unknown");
  EXPECT_TRUE(found[1].second.ok() && !found[1].second.row);
}

TEST_F(GroupCommitTest, BatchesAreCappedAndTheQueueIsBounded) {
  GroupCommit commits(store_, /*maxQueued=*/3, /*maxBatch=*/2);
  ASSERT_TRUE(holdACommit(commits));
  for (const char* name : {"b", "c", "d"}) ASSERT_TRUE(submit(name, commits));
  // The queue is full: refused at once, and its completion is never called.
  EXPECT_FALSE(submit("e", commits));
  store_.hold(false);
  ASSERT_TRUE(c_.waitFor(4));
  EXPECT_EQ(store_.batches(),
            (std::vector<std::vector<std::string>>{{"a"}, {"b", "c"}, {"d"}}));
  commits.stop();
  EXPECT_EQ(c_.count(), 4u);
}

TEST_F(GroupCommitTest, FailedBatchFailsEveryWaiterAndTheNextBatchTriesAgain) {
  ASSERT_TRUE(holdACommit());
  ASSERT_TRUE(submit("b"));
  ASSERT_TRUE(submit("c"));
  EXPECT_TRUE(commits_.healthy()) << "a quiet store that answers";
  store_.failWith("disk I/O error");
  store_.hold(false);
  ASSERT_TRUE(c_.waitFor(3));
  for (const auto& [name, result] : c_.results) {
    EXPECT_FALSE(result.ok()) << name;
    EXPECT_EQ(result.error, "disk I/O error");
  }
  // A failure of the storage is not worth a try per member.
  EXPECT_EQ(store_.batches(), (std::vector<std::vector<std::string>>{{"a"}, {"b", "c"}}));
  // Unhealthy from the moment its waiters hear of the failure until a
  // commit succeeds again.
  EXPECT_FALSE(commits_.healthy());
  store_.failWith("");
  EXPECT_FALSE(commits_.healthy()) << "nothing has been committed since";
  ASSERT_TRUE(submit("b"));
  ASSERT_TRUE(c_.waitFor(4));
  EXPECT_TRUE(c_.results[3].second.ok());
  EXPECT_TRUE(commits_.healthy());
}

TEST_F(GroupCommitTest, BatchFailedForItsRowsIsTriedAgainChecksumByChecksum) {
  struct Case {
    std::chrono::milliseconds retryTime;
    std::vector<std::vector<std::string>> batches;
    std::vector<std::string> stored;
  } cases[] = {
      // The repeats of "b" go in one commit, the held "x" alone.
      {8s, {{"a"}, {"b", "x", "c", "b"}, {"b", "b"}, {"x"}, {"c"}}, {"b", "c"}},
      // Past its time the batch is not taken apart: its waiters have had
      // their 503 by then.
      {0s, {{"a"}, {"b", "x", "c", "b"}}, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.retryTime.count());
    RecordingStore store;
    GroupCommit commits(store, 100, 100, k.retryTime);
    Completions c;
    store.hold(true);
    ASSERT_TRUE(commits.submit(named("a"), c.forName("a")));
    ASSERT_TRUE(store.waitForBatches(1));
    for (const char* name : {"b", "x", "c", "b"}) ASSERT_TRUE(commits.submit(named(name), c.forName(name)));
    store.failRowsOf("x");
    store.hold(false);
    ASSERT_TRUE(c.waitFor(5));
    EXPECT_EQ(store.batches(), k.batches);
    std::lock_guard lock(c.mutex);
    for (const auto& [name, result] : c.results) {
      bool shouldStore = name == "a" || std::count(k.stored.begin(), k.stored.end(), name) != 0;
      EXPECT_EQ(result.ok(), shouldStore) << name << ": " << result.error;
      if (result.ok()) {
        EXPECT_EQ(result.outcome.row.sha256, name);
      } else {
        EXPECT_EQ(result.error, "lock timeout on x") << name;
      }
    }
  }
}

TEST_F(GroupCommitTest, HealthFollowsWhetherTheLastBatchStoredAnything) {
  store_.failRowsOf("x");
  // Some of a batch stored: healthy, though one checksum failed.
  ASSERT_TRUE(holdACommit());
  for (const char* name : {"x", "b"}) ASSERT_TRUE(submit(name));
  store_.hold(false);
  ASSERT_TRUE(c_.waitFor(3));
  EXPECT_FALSE(c_.of("x").ok());
  EXPECT_TRUE(commits_.healthy());
  // Nothing stored: not healthy, known before the waiter hears of it.
  bool healthyWhenAnswered = true;
  auto done = c_.forName("x");
  ASSERT_TRUE(commits_.submit(named("x"), [&, done](CommitResult r) {
    healthyWhenAnswered = commits_.healthy();
    done(std::move(r));
  }));
  ASSERT_TRUE(c_.waitFor(4));
  EXPECT_FALSE(healthyWhenAnswered);
  EXPECT_FALSE(commits_.healthy());
}

TEST_F(GroupCommitTest, StopWithinInterruptsAHangingCommitAndFailsWhatIsQueued) {
  store_.heedInterrupts(true);
  ASSERT_TRUE(holdACommit());  // a commit that never ends by itself
  ASSERT_TRUE(submit("b"));
  EXPECT_TRUE(commits_.stopWithin(400ms));
  ASSERT_EQ(c_.count(), 2u);
  EXPECT_EQ(c_.of("a").error, "interrupted");
  EXPECT_FALSE(c_.of("b").ok());
  EXPECT_EQ(store_.batches(), (std::vector<std::vector<std::string>>{{"a"}})) << "b committed";
  EXPECT_FALSE(submit("c"));
}

TEST_F(GroupCommitTest, StopWithinGivesUpOnACommitThatIgnoresInterrupts) {
  ASSERT_TRUE(holdACommit());
  EXPECT_FALSE(commits_.stopWithin(200ms));
  EXPECT_EQ(c_.count(), 0u);
  // The writer still runs; once its store returns, stop() ends it.
  store_.hold(false);
  commits_.stop();
  EXPECT_EQ(c_.count(), 1u);
}

TEST_F(GroupCommitTest, ABatchThatThrowsFailsItsWaitersAndTheWriterGoesOn) {
  ASSERT_TRUE(holdACommit());
  ASSERT_TRUE(submit("b"));
  store_.beforeReturn([] { throw std::runtime_error("out of memory"); });
  store_.hold(false);
  ASSERT_TRUE(c_.waitFor(2));
  for (const auto& [name, result] : c_.results) {
    EXPECT_EQ(result.error, "the commit failed: out of memory") << name;
  }
  EXPECT_FALSE(commits_.healthy());
  store_.beforeReturn(nullptr);
  ASSERT_TRUE(submit("c"));
  ASSERT_TRUE(c_.waitFor(3));
  EXPECT_TRUE(c_.of("c").ok()) << c_.of("c").error;
  EXPECT_EQ(c_.count(), 3u) << "each waiter is answered once";
  EXPECT_TRUE(commits_.healthy());
}

TEST_F(GroupCommitTest, StopCommitsWhatIsQueuedThenRefuses) {
  ASSERT_TRUE(holdACommit());
  ASSERT_TRUE(submit("b"));
  auto stopped = std::async(std::launch::async, [&] { commits_.stop(); });
  // stop() has begun while "a" is held and "b" queued: it must not return
  // before both are committed.
  bool begun = false;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !begun && std::chrono::steady_clock::now() < until;) {
    begun = commits_.stopping();
    if (!begun) std::this_thread::yield();
  }
  ASSERT_TRUE(begun);
  EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout) << "returned with a commit held";
  EXPECT_FALSE(submit("c")) << "accepted after stop() began";
  store_.hold(false);
  stopped.get();
  EXPECT_EQ(c_.count(), 2u);  // both committed before stop() returned
  EXPECT_EQ(store_.batches(), (std::vector<std::vector<std::string>>{{"a"}, {"b"}}));
}

// The deadline checkpoint waits until every submission that arrived before
// the deadline has ended its commit: the earliest arrival among those queued
// and those in the batch under way, its retries included, whatever their
// order in the queue; nothing once all have ended.
TEST_F(GroupCommitTest, OldestPendingArrivalCoversTheQueueAndTheBatchUnderWay) {
  auto arriving = [](const std::string& name, std::int64_t ms) {
    return Submission{name, ms, false, "192.0.2.1"};
  };
  EXPECT_EQ(commits_.oldestPendingArrivalMs(), std::nullopt);
  // Seen from inside each commit, while the writer is at it.
  std::vector<std::optional<std::int64_t>> seen;
  store_.beforeReturn([&] { seen.push_back(commits_.oldestPendingArrivalMs()); });
  store_.hold(true);
  ASSERT_TRUE(commits_.submit(arriving("a", 400), c_.forName("a")));
  ASSERT_TRUE(store_.waitForBatches(1));
  EXPECT_EQ(commits_.oldestPendingArrivalMs(), 400) << "the batch under way";
  // Queued later, arrived earlier than the one queued before it.
  ASSERT_TRUE(commits_.submit(arriving("b", 300), c_.forName("b")));
  ASSERT_TRUE(commits_.submit(arriving("c", 150), c_.forName("c")));
  EXPECT_EQ(commits_.oldestPendingArrivalMs(), 150);
  // {b, c} fails for the rows of b, then each is tried alone: while they
  // are, nothing is queued, and c's arrival still counts.
  store_.failRowsOf("b");
  store_.hold(false);
  ASSERT_TRUE(c_.waitFor(3));
  commits_.stop();  // the writer has left its last batch behind
  EXPECT_EQ(store_.batches(),
            (std::vector<std::vector<std::string>>{{"a"}, {"b", "c"}, {"b"}, {"c"}}));
  EXPECT_EQ(seen, (std::vector<std::optional<std::int64_t>>{150, 150, 150, 150}));
  EXPECT_EQ(commits_.oldestPendingArrivalMs(), std::nullopt);
}

}  // namespace
}  // namespace kelvra::collector
