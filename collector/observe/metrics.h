// The collector's metrics: a small registry (counters, gauges, histograms
// with fixed buckets) written out in Prometheus's text exposition format
// 0.0.4, and the figures of one running collector that the metrics listener
// and the status page show.
//
// Recording must cost the request path nothing worth measuring: counters,
// gauges and histogram buckets are relaxed atomics, so the event loops and
// the writer thread record without locks. The few things the status page
// needs beyond plain counts (commit times of the last minute in fixed
// buckets, recent failures, arrivals per minute, which every event loop
// counts into) sit behind short locks that are never held while anything
// waits. Figures whose reading may wait (a stat of the database, a query,
// /proc) are not read here at all: the figure watch (figure_watch.h) keeps
// them, and a request only loads what it kept.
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
/// Finer bounds for the quantiles the status page shows: ten per decade
/// (1, 1.25, 1.6, 2, 2.5, 3.2, 4, 5, 6.3, 8), 0.1 ms to 10 s.
std::vector<double> latencyBuckets();

/// The value below which a fraction `q` (0..1) of the observations lie,
/// from counts per bucket (`counts[i]` in (bounds[i-1], bounds[i]], the last
/// one above every bound), interpolated linearly inside its bucket as
/// Prometheus's histogram_quantile does; the first bucket starts at 0, and
/// a quantile in the last one is its lower bound. NaN without observations.
double bucketQuantile(const std::vector<double>& bounds, const std::vector<std::uint64_t>& counts,
                      double q);

/// Observations of the last minute in fixed buckets: a set of counts for
/// each of the last 60 seconds, so that reading them costs the same at any
/// rate of observations. Safe from any thread; its lock is held only to add
/// one count or to sum the 60 sets.
class RecentHistogram {
 public:
  explicit RecentHistogram(std::vector<double> bounds);

  void observe(double value, std::chrono::steady_clock::time_point at);
  /// Counts per bucket (not cumulative) of what was observed in the minute
  /// up to `now`, to the second.
  std::vector<std::uint64_t> lastMinute(std::chrono::steady_clock::time_point now) const;
  const std::vector<double>& bounds() const { return bounds_; }

 private:
  static constexpr std::size_t seconds = 60;
  const std::vector<double> bounds_;
  mutable std::mutex mutex_;
  // Second of the steady clock each slot counts (slot = second % 60).
  std::array<std::int64_t, seconds> slotSecond_{};
  // seconds * (bounds_.size() + 1) counts.
  std::vector<std::uint64_t> counts_;
};
/// Bucket bounds for submissions per batch commit.
std::vector<double> batchSizeBuckets();

/// One label of a sample.
struct Label {
  std::string_view name;
  std::string_view value;
};

/// Where a text goes in the exposition: a label value inside its double
/// quotes, or a HELP text.
enum class ExpositionText { labelValue, help };
/// `text` as the text format wants it there: backslash and line feed
/// escaped, and in a label value the double quote too.
std::string escapeExpositionText(std::string_view text, ExpositionText where);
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

/// The process's own figures, read from /proc/self and getrlimit (a read
/// that may wait: the figure watch's, never a request's).
/// `ok`: the figures of /proc/self/stat (CPU time, memory, start) are
/// known; the descriptors are read apart, and known or not by themselves.
struct ProcessStats {
  double cpuSeconds = 0;
  std::uint64_t residentBytes = 0;
  /// Unknown when /proc/self/fd cannot be read; at the limit, when no
  /// descriptor was left to read it with, the limit itself.
  std::optional<std::uint64_t> openFds;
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
  /// The verifier key, as readers of the public log need it.
  std::string verifierKey;
  /// Entries in the latest signed checkpoint.
  std::uint64_t treeSize = 0;
  /// The deadline checkpoint, once signed.
  std::optional<std::string> deadlineCheckpoint;
};

struct LiveFigures {
  std::size_t queued = 0;
  bool healthy = false;
  /// Event lines dropped because their reader could not keep up, since the start.
  std::uint64_t eventLinesDropped = 0;
  /// Connections open on the submission listener.
  std::size_t openConnections = 0;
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
  /// A new checksum refused: its address has stored as many as it may.
  void countRefusedOverAddressLimit() { refusedOverAddressLimit_.add(); }

  // Writer thread.
  /// One batch commit: its duration, its size, and its error (empty: done).
  void observeCommit(double seconds, std::size_t size, std::string_view error);

  // Any thread.
  void setClockSynchronized(bool synchronized) { clockSynchronized_.set(synchronized ? 1 : 0); }
  /// A step of the wall clock was seen.
  void countClockStep() { clockSteps_.add(); }
  void noteFailure(std::string text);

  // Figures whose reading may wait, as their readers (the figure watch, the
  // writer after a batch) last found them; loaded by requests without a lock.
  /// The store's WAL, in bytes (nothing: it has none).
  void setWriteAheadLogBytes(std::optional<std::uint64_t> bytes);
  /// Bytes free for the database on its file system (nothing: not a file).
  void setFreeDiskBytes(std::optional<std::uint64_t> bytes);
  void setProcessStats(const ProcessStats& stats);
  std::optional<std::uint64_t> writeAheadLogBytes() const { return loadOptional(walBytes_); }
  std::optional<std::uint64_t> freeDiskBytes() const { return loadOptional(freeDiskBytes_); }
  ProcessStats processStats() const;

  /// The whole exposition, process metrics included; reads nothing but
  /// what is kept here and in `live`.
  std::string renderExposition(const LiveFigures& live) const;

  // What the status page shows (any thread).
  std::uint64_t submissions(SubmissionKind kind) const {
    return submissions_[static_cast<std::size_t>(kind)].value();
  }
  std::int64_t storedInTime() const { return storedInTime_.value(); }
  std::int64_t storedLate() const { return storedLate_.value(); }
  std::uint64_t commitFailures() const { return commitFailures_.value(); }
  std::uint64_t clockSteps() const { return clockSteps_.value(); }
  bool clockSynchronized() const { return clockSynchronized_.value() != 0; }
  const std::string& deadlineText() const { return deadlineText_; }
  std::int64_t deadlineSeconds() const { return deadlineSeconds_; }
  const std::string& version() const { return version_; }
  /// New rows per minute (Unix minute -> count) within [fromMinute, toMinute).
  std::vector<std::pair<std::int64_t, std::uint32_t>> arrivalsPerMinute(std::int64_t fromMinute,
                                                                        std::int64_t toMinute) const;
  /// Commit durations of the last minute (to the second): p50 and p99 in
  /// seconds, from fixed buckets, and how many; nothing when no commit
  /// ended in that minute.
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
  Counter refusedOverAddressLimit_;
  Counter clockSteps_;
  Gauge clockSynchronized_;
  Gauge storedInTime_;
  Gauge storedLate_;

  // Kept figures; `none` stands for nothing.
  static constexpr std::uint64_t none = ~std::uint64_t{0};
  static std::optional<std::uint64_t> loadOptional(const std::atomic<std::uint64_t>& v) {
    std::uint64_t x = v.load(std::memory_order_relaxed);
    return x == none ? std::nullopt : std::optional<std::uint64_t>(x);
  }
  std::atomic<std::uint64_t> walBytes_{none};
  std::atomic<std::uint64_t> freeDiskBytes_{none};
  std::atomic<bool> processKnown_{false};
  std::atomic<double> processCpuSeconds_{0};
  std::atomic<std::uint64_t> processResidentBytes_{0};
  std::atomic<std::uint64_t> processOpenFds_{none};
  std::atomic<std::uint64_t> processMaxFds_{0};
  std::atomic<double> processStartTime_{0};

  // New rows by Unix minute: the plots need the hours around the deadline
  // however long ago, so this is a map, a few thousand minutes at most.
  // The event loops count into it and the page reads it.
  mutable std::mutex arrivalsMutex_;
  std::map<std::int64_t, std::uint32_t> arrivals_;

  RecentHistogram recentCommits_{latencyBuckets()};

  mutable std::mutex failuresMutex_;
  std::deque<FailureNote> failures_;
};

}  // namespace kelvra::collector
