// The collector's metrics: a small registry (counters, gauges, histograms
// with fixed buckets) written out in Prometheus's text exposition format
// 0.0.4, and the figures of one running collector that the metrics listener
// and the status page show.
//
// Recording must cost the request path nothing worth measuring: counters,
// gauges and histogram buckets are relaxed atomics, so the event loop and
// the writer thread record without locks. The few things the status page
// needs beyond plain counts (commit times of the last minute, recent
// failures) sit behind a mutex that only the writer thread (once per batch)
// and the page take; the arrivals per minute behind one that the event
// loops take once per new row.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/store.h"

namespace kelvra::collector {

/// A count that only rises; safe to add to from any thread.
class Counter {
 public:
  void add(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

/// A whole number that goes up and down; safe from any thread.
class Gauge {
 public:
  void set(std::int64_t v) { value_.store(v, std::memory_order_relaxed); }
  void add(std::int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::int64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

/// Observations counted into fixed buckets (upper bounds, ascending), with
/// their sum; safe to observe from any thread.
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);

  void observe(double value);

  struct Snapshot {
    std::vector<double> bounds;
    /// Cumulative counts per bound, then the +Inf bucket (== count).
    std::vector<std::uint64_t> cumulative;
    double sum = 0;
    std::uint64_t count() const { return cumulative.empty() ? 0 : cumulative.back(); }
  };
  Snapshot snapshot() const;

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;  // bounds_.size() + 1
  std::atomic<double> sum_{0};
};

/// Bucket bounds for durations in seconds: 0.1 ms to 10 s.
std::vector<double> durationBuckets();
/// Bucket bounds for submissions per batch commit.
std::vector<double> batchSizeBuckets();

/// One label of a sample.
struct Label {
  std::string_view name;
  std::string_view value;
};

/// A label value as the text format wants it inside its quotes: backslash,
/// double quote and line feed escaped.
std::string escapeLabelValue(std::string_view value);
/// A HELP text: backslash and line feed escaped.
std::string escapeHelp(std::string_view text);
/// A sample value: the shortest text that reads back as `value`; "+Inf",
/// "-Inf", "NaN" for those.
std::string formatSampleValue(double value);

/// Builds one exposition: each family's HELP and TYPE once, then its samples.
class Exposition {
 public:
  /// Starts a family; `type` is counter, gauge, histogram or untyped.
  void family(std::string_view name, std::string_view type, std::string_view help);
  void sample(std::string_view name, std::initializer_list<Label> labels, double value);
  void sample(std::string_view name, std::initializer_list<Label> labels, std::uint64_t value);
  void sample(std::string_view name, std::initializer_list<Label> labels, std::int64_t value);
  /// A whole histogram family: the _bucket samples with le, _sum, _count.
  void histogram(std::string_view name, std::string_view help, const Histogram::Snapshot& h);

  const std::string& text() const { return text_; }

 private:
  void writeName(std::string_view name, std::initializer_list<Label> labels);
  std::string text_;
};

/// The media type of the exposition.
inline constexpr std::string_view expositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

/// How a committed submission was answered, as the metrics name it.
enum class SubmissionKind { accepted, repeated, late, lateRepeated };
inline constexpr std::array<std::string_view, 4> submissionKindNames = {
    "accepted", "repeated", "late", "late_repeated"};
SubmissionKind classifySubmission(const Outcome& outcome);

/// The process's own figures, read from /proc/self and getrlimit.
struct ProcessStats {
  double cpuSeconds = 0;
  std::uint64_t residentBytes = 0;
  std::uint64_t openFds = 0;
  std::uint64_t maxFds = 0;
  double startTimeSeconds = 0;
  bool ok = false;
};
ProcessStats readProcessStats();

/// A failure worth showing to the organisers.
struct FailureNote {
  std::int64_t atMs = 0;
  std::string text;
};

/// What the scrape and the page read besides the counters kept here.
/// The public log as the status page and the metrics show it.
struct PublicLogFigures {
  /// The verifier key, as readers of the log need it.
  std::string verifierKey;
  /// Entries in the latest signed checkpoint.
  std::uint64_t treeSize = 0;
  /// The deadline checkpoint, once signed.
  std::optional<std::string> deadlineCheckpoint;
};

struct LiveFigures {
  std::size_t queued = 0;
  bool healthy = false;
  /// Log lines the log could not keep up with, since the start.
  std::uint64_t logLinesDropped = 0;
  /// Connections open on the submission listener.
  std::size_t openConnections = 0;
  /// The store's write-ahead log, in bytes, when it has one.
  std::optional<std::uint64_t> writeAheadLogBytes = std::nullopt;
  /// The public log, when the collector keeps one.
  std::optional<PublicLogFigures> publicLog = std::nullopt;
};

/// The figures of one running collector.
class CollectorMetrics {
 public:
  CollectorMetrics(std::string deadlineText, std::string version);

  /// Counts the rows already stored, by arrival minute and lateness, so that
  /// the gauges and the plot include what came before this start. Called
  /// before the event loop runs. False, with `error`, when the store fails
  /// (the counts then start from what was read).
  bool seedFromStore(Store& store, std::string& error);

  // Event loop threads.
  /// An answer written: its status and the time from the request's first
  /// byte.
  void countResponse(unsigned status, double seconds);
  /// A committed submission and how it was answered.
  void countSubmission(const Outcome& outcome);

  // Writer thread.
  /// One batch commit: its duration, its size, and its error (empty: done).
  void observeCommit(double seconds, std::size_t size, std::string_view error);

  // Any thread.
  void setClockSynchronized(bool synchronized) { clockSynchronized_.set(synchronized ? 1 : 0); }
  void noteFailure(std::string text);

  /// The whole exposition, process metrics included.
  std::string renderExposition(const LiveFigures& live) const;

  // What the status page shows (event loop thread).
  std::uint64_t submissions(SubmissionKind kind) const {
    return submissions_[static_cast<std::size_t>(kind)].value();
  }
  std::int64_t storedInTime() const { return storedInTime_.value(); }
  std::int64_t storedLate() const { return storedLate_.value(); }
  std::uint64_t commitFailures() const { return commitFailures_.value(); }
  bool clockSynchronized() const { return clockSynchronized_.value() != 0; }
  const std::string& deadlineText() const { return deadlineText_; }
  std::int64_t deadlineSeconds() const { return deadlineSeconds_; }
  const std::string& version() const { return version_; }
  /// New rows per minute (Unix minute -> count) within [fromMinute, toMinute).
  std::vector<std::pair<std::int64_t, std::uint32_t>> arrivalsPerMinute(std::int64_t fromMinute,
                                                                        std::int64_t toMinute) const;
  /// Commit durations of the last minute: p50 and p99 in seconds, and how
  /// many; nothing when no commit ended in that minute.
  struct CommitLatency {
    double p50 = 0;
    double p99 = 0;
    std::size_t commits = 0;
  };
  std::optional<CommitLatency> recentCommitLatency(std::chrono::steady_clock::time_point now) const;
  std::vector<FailureNote> recentFailures() const;

 private:
  const std::string deadlineText_;
  const std::int64_t deadlineSeconds_;
  const std::string version_;

  std::array<Counter, 4> submissions_;
  // Answers by status code; codes outside 100..599 are counted as 0.
  std::array<Counter, 600> responses_;
  Histogram requestDuration_{durationBuckets()};
  Histogram commitDuration_{durationBuckets()};
  Histogram commitBatchSize_{batchSizeBuckets()};
  Counter commitFailures_;
  Gauge clockSynchronized_;
  Gauge storedInTime_;
  Gauge storedLate_;

  // The event loops count into it and the page reads it.
  mutable std::mutex arrivalsMutex_;
  std::map<std::int64_t, std::uint32_t> arrivals_;

  mutable std::mutex recentMutex_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, double>> recentCommits_;
  std::deque<FailureNote> failures_;
};

}  // namespace kelvra::collector
