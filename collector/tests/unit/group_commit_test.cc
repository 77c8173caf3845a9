#include "group_commit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

namespace kelvra::collector {
namespace {

using namespace std::chrono_literals;

/// A store that records its batches and can hold a commit until released,
/// or fail it.
class RecordingStore : public Store {
 public:
  BatchResult commitBatch(std::span<const Submission> batch) override {
    std::unique_lock lock(mutex_);
    batches_.emplace_back();
    for (const Submission& s : batch) batches_.back().push_back(s.sha256);
    changed_.notify_all();
    changed_.wait(lock, [this] { return !hold_; });
    if (!failWith_.empty()) return {{}, failWith_};
    BatchResult result;
    for (const Submission& s : batch) {
      result.outcomes.push_back({Row{0, s.sha256, s.receivedAtMs, "0000-0000", s.late, s.remoteAddr},
                                 true});
    }
    return result;
  }
  FindResult find(std::string_view) override { return {}; }
  bool forEachRow(const std::function<void(const Row&)>&, std::string&) override { return true; }
  bool healthy() override { return true; }

  void hold(bool on) {
    std::lock_guard lock(mutex_);
    hold_ = on;
    changed_.notify_all();
  }
  void failWith(std::string error) {
    std::lock_guard lock(mutex_);
    failWith_ = std::move(error);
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
  std::string failWith_;
  std::vector<std::vector<std::string>> batches_;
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
};

TEST(GroupCommitTest, LoneRequestIsCommittedAtOnce) {
  RecordingStore store;
  GroupCommit commits(store, 100, 100);
  Completions c;
  ASSERT_TRUE(commits.submit(named("a"), c.forName("a")));
  // No second request ever comes: the first must not wait for company.
  ASSERT_TRUE(c.waitFor(1));
  EXPECT_TRUE(c.results[0].second.ok());
  EXPECT_EQ(store.batches(), (std::vector<std::vector<std::string>>{{"a"}}));
}

TEST(GroupCommitTest, EverythingQueuedDuringACommitIsTheNextBatch) {
  RecordingStore store;
  GroupCommit commits(store, 100, 100);
  Completions c;
  store.hold(true);
  ASSERT_TRUE(commits.submit(named("a"), c.forName("a")));
  ASSERT_TRUE(store.waitForBatches(1));  // "a" is being committed, and held
  for (const char* name : {"b", "c", "d"}) ASSERT_TRUE(commits.submit(named(name), c.forName(name)));
  // No answer leaves before its commit is complete.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(c.count(), 0u);
  store.hold(false);
  ASSERT_TRUE(c.waitFor(4));
  EXPECT_EQ(store.batches(), (std::vector<std::vector<std::string>>{{"a"}, {"b", "c", "d"}}));
  EXPECT_EQ(commits.batches(), 2u);
  EXPECT_EQ(commits.submissions(), 4u);
  // Each waiter gets the outcome of its own submission.
  for (const auto& [name, result] : c.results) EXPECT_EQ(result.outcome.row.sha256, name);
}

TEST(GroupCommitTest, BatchesAreCappedAndTheQueueIsBounded) {
  RecordingStore store;
  GroupCommit commits(store, /*maxQueued=*/3, /*maxBatch=*/2);
  Completions c;
  store.hold(true);
  ASSERT_TRUE(commits.submit(named("a"), c.forName("a")));
  ASSERT_TRUE(store.waitForBatches(1));
  for (const char* name : {"b", "c", "d"}) ASSERT_TRUE(commits.submit(named(name), c.forName(name)));
  // The queue is full: refused at once, and its completion is never called.
  EXPECT_FALSE(commits.submit(named("e"), c.forName("e")));
  store.hold(false);
  ASSERT_TRUE(c.waitFor(4));
  EXPECT_EQ(store.batches(),
            (std::vector<std::vector<std::string>>{{"a"}, {"b", "c"}, {"d"}}));
  commits.stop();
  EXPECT_EQ(c.count(), 4u);
}

TEST(GroupCommitTest, FailedBatchFailsEveryWaiterAndTheNextBatchTriesAgain) {
  RecordingStore store;
  GroupCommit commits(store, 100, 100);
  Completions c;
  store.hold(true);
  ASSERT_TRUE(commits.submit(named("a"), c.forName("a")));
  ASSERT_TRUE(store.waitForBatches(1));
  ASSERT_TRUE(commits.submit(named("b"), c.forName("b")));
  ASSERT_TRUE(commits.submit(named("c"), c.forName("c")));
  store.failWith("disk I/O error");
  store.hold(false);
  ASSERT_TRUE(c.waitFor(3));
  for (const auto& [name, result] : c.results) {
    EXPECT_FALSE(result.ok()) << name;
    EXPECT_EQ(result.error, "disk I/O error");
  }
  store.failWith("");
  ASSERT_TRUE(commits.submit(named("b"), c.forName("b")));
  ASSERT_TRUE(c.waitFor(4));
  EXPECT_TRUE(c.results[3].second.ok());
}

TEST(GroupCommitTest, StopCommitsWhatIsQueuedThenRefuses) {
  RecordingStore store;
  GroupCommit commits(store, 100, 100);
  Completions c;
  store.hold(true);
  ASSERT_TRUE(commits.submit(named("a"), c.forName("a")));
  ASSERT_TRUE(store.waitForBatches(1));
  ASSERT_TRUE(commits.submit(named("b"), c.forName("b")));
  auto stopped = std::async(std::launch::async, [&] { commits.stop(); });
  std::this_thread::sleep_for(20ms);
  store.hold(false);
  stopped.get();
  EXPECT_EQ(c.count(), 2u);  // both committed before stop() returned
  EXPECT_FALSE(commits.submit(named("c"), c.forName("c")));
}

}  // namespace
}  // namespace kelvra::collector
