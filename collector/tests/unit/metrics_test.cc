/*
 * Drives the collector's counters, status page and clock watch with chosen input and reads the
 * results back as text. The metrics tests feed a CollectorMetrics, render it with renderExposition
 * and pick single lines with sampleValue. The status tests render a hand-made StatusSnapshot, or
 * go through StatusCache, which builds one snapshot a second from the same counters. The clock
 * tests replace the system's clock by functions in ClockSources and follow what ClockWatch says in
 * log lines and sets in the metrics.
 */
#include "observe/metrics.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "observe/clock_watch.h"
#include "server/metrics_server.h"
#include "pages/status_page.h"

namespace kelvra::collector {
namespace {

using namespace std::chrono_literals;

/// A store that holds fixed rows for seedFromStore.
class RowsStore : public Store {
 public:
  explicit RowsStore(std::vector<Row> rows) : rows_(std::move(rows)) {}
  // A write is refused with an error text and no outcomes, so the rows stay those of the
  // constructor.
  BatchResult commitBatch(std::span<const Submission>) override { return {{}, "read only"}; }
  FindResult find(std::string_view) override { return {}; }
  bool forEachRow(const std::function<void(const Row&)>& visit, std::string&) override {
    for (const Row& r : rows_) visit(r);
    return true;
  }
  bool healthy() override { return true; }

 private:
  std::vector<Row> rows_;
};

Outcome outcome(bool created, bool late, std::int64_t atMs = 0) {
  Outcome o;
  o.created = created;
  o.row.late = late;
  o.row.receivedAtMs = atMs;
  return o;
}

/// The value of the one sample line `series` (name and labels as written).
std::optional<std::string> sampleValue(const std::string& text, const std::string& series) {
  std::size_t at = 0;
  while ((at = text.find(series + " ", at)) != std::string::npos) {
    // The series name also occurs inside # HELP and # TYPE lines and may end a longer name; only
    // at the start of a line is it the sample. The blank added to the search keeps x from matching
    // x_total.
    if (at == 0 || text[at - 1] == '\n') {
      std::size_t start = at + series.size() + 1;
      return text.substr(start, text.find('\n', start) - start);
    }
    at += series.size();
  }
  // Absent is told apart from a value of 0, which the check for code 503 below relies on.
  return std::nullopt;
}

TEST(ExpositionText, EscapesLabelValuesAndHelp) {
  static const struct {
    const char* in;
    const char* label;
    const char* help;
  } cases[] = {
      {"plain", "plain", "plain"},
      {"back\\slash", "back\\\\slash", "back\\\\slash"},
      {"say \"hi\"", "say \\\"hi\\\"", "say \"hi\""},
      {"two\nlines", "two\\nlines", "two\\nlines"},
      {"zażółć", "zażółć", "zażółć"},
  };
  for (const auto& c : cases) {
    // Quotes are escaped only in label values, where a bare one would end the value; help text
    // runs to the end of its line and keeps them. Backslash and line feed are escaped in both, and
    // bytes above ASCII pass unchanged.
    EXPECT_EQ(escapeExpositionText(c.in, ExpositionText::labelValue), c.label) << c.in;
    EXPECT_EQ(escapeExpositionText(c.in, ExpositionText::help), c.help) << c.in;
  }
}

TEST(ExpositionText, FormatsValuesAsPrometheusReadsThem) {
  static const struct {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {0.0001, "0.0001"},
      {0.00025, "0.00025"},
      {2.5, "2.5"},
      {10, "10"},
      {-3, "-3"},
      {1e20, "1e+20"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatSampleValue(c.value), c.text) << c.value;
}

TEST(ExpositionText, HistogramBucketsAreCumulativeWithInclusiveBounds) {
  Histogram h({1, 2});
  // 1.0 lies on a bound and belongs to its bucket, so le="1" holds 0.5 and 1.0, le="2" adds 1.5,
  // and +Inf has all four. The sum is 0.5 + 1 + 1.5 + 3 = 6.
  for (double v : {0.5, 1.0, 1.5, 3.0}) h.observe(v);
  Exposition e;
  e.histogram("x_seconds", "Some \\ help.", h.snapshot());
  EXPECT_EQ(e.text(),
            "# HELP x_seconds Some \\\\ help.\n"
            "# TYPE x_seconds histogram\n"
            "x_seconds_bucket{le=\"1\"} 2\n"
            "x_seconds_bucket{le=\"2\"} 3\n"
            "x_seconds_bucket{le=\"+Inf\"} 4\n"
            "x_seconds_sum 6\n"
            "x_seconds_count 4\n");
}

TEST(CollectorMetricsTest, CountsSubmissionsByOutcomeAndStoredRows) {
  CollectorMetrics m("31.12.2099", "1.0.0");
  // created, late -> kind
  static const struct {
    bool created;
    bool late;
    const char* kind;
  } cases[] = {
      {true, false, "accepted"},
      {false, false, "repeated"},
      {true, true, "late"},
      {false, true, "late_repeated"},
  };
  for (const auto& c : cases) {
    Outcome o = outcome(c.created, c.late);
    // The enumerator's value is the index into submissionKindNames, so the enum and the array must
    // keep the same order.
    EXPECT_EQ(submissionKindNames[static_cast<std::size_t>(classifySubmission(o))], c.kind);
  }
  // Of the 7 submissions counted here, 4 have created set and become rows: 3 in time and 1 late.
  // The 3 repeats raise only submissions_total.
  for (int i = 0; i < 3; ++i) m.countSubmission(outcome(true, false));
  m.countSubmission(outcome(false, false));
  m.countSubmission(outcome(true, true));
  m.countSubmission(outcome(false, true));
  m.countSubmission(outcome(false, true));
  std::string text = m.renderExposition({});
  EXPECT_EQ(sampleValue(text, "kelvra_collector_submissions_total{outcome=\"accepted\"}"), "3");
  EXPECT_EQ(sampleValue(text, "kelvra_collector_submissions_total{outcome=\"repeated\"}"), "1");
  EXPECT_EQ(sampleValue(text, "kelvra_collector_submissions_total{outcome=\"late\"}"), "1");
  EXPECT_EQ(sampleValue(text, "kelvra_collector_submissions_total{outcome=\"late_repeated\"}"),
            "2");
  // Only first arrivals are rows.
  EXPECT_EQ(sampleValue(text, "kelvra_collector_stored_submissions{late=\"false\"}"), "3");
  EXPECT_EQ(sampleValue(text, "kelvra_collector_stored_submissions{late=\"true\"}"), "1");
  // The deadline text is day.month.year and means the start of that day in UTC: 4102358400 is
  // 31.12.2099 00:00:00.
  EXPECT_EQ(sampleValue(text, "kelvra_collector_deadline_timestamp_seconds"), "4102358400");
  EXPECT_EQ(sampleValue(text,
                        "kelvra_collector_build_info{version=\"1.0.0\",deadline=\"31.12.2099\"}"),
            "1");
}

TEST(CollectorMetricsTest, CountsResponsesByCodeAndCommits) {
  CollectorMetrics m("31.12.2099", "1.0.0");
  m.countResponse(200, 0.002);
  m.countResponse(200, 0.003);
  m.countResponse(404, 0.0001);
  m.countResponse(999, 0.0001);  // no such status: counted apart
  m.observeCommit(0.004, 2, "");
  // A non-empty error marks the commit as failed. It still counts in the duration and batch size
  // histograms, hence 2 durations and a batch sum of 2 + 1 = 3, but one failure.
  m.observeCommit(0.02, 1, "disk I/O error");
  m.countRefusedOverAddressLimit();
  std::string text = m.renderExposition({7, true});
  EXPECT_EQ(sampleValue(text, "kelvra_collector_refused_over_address_limit_total"), "1");
  EXPECT_EQ(sampleValue(text, "kelvra_collector_http_responses_total{code=\"200\"}"), "2");
  EXPECT_EQ(sampleValue(text, "kelvra_collector_http_responses_total{code=\"404\"}"), "1");
  EXPECT_EQ(sampleValue(text, "kelvra_collector_http_responses_total{code=\"other\"}"), "1");
  // A code that was not answered has no line at all, rather than a 0.
  EXPECT_EQ(sampleValue(text, "kelvra_collector_http_responses_total{code=\"503\"}"), std::nullopt);
  EXPECT_EQ(sampleValue(text, "kelvra_collector_request_duration_seconds_count"), "4");
  // The 404 and the 999, both at exactly 0.0001 s, fall in the bucket whose bound they equal.
  EXPECT_EQ(sampleValue(text, "kelvra_collector_request_duration_seconds_bucket{le=\"0.0001\"}"),
            "2");
  EXPECT_EQ(sampleValue(text, "kelvra_collector_commit_duration_seconds_count"), "2");
  EXPECT_EQ(sampleValue(text, "kelvra_collector_commit_duration_seconds_bucket{le=\"0.005\"}"), "1");
  EXPECT_EQ(sampleValue(text, "kelvra_collector_commit_batch_size_sum"), "3");
  EXPECT_EQ(sampleValue(text, "kelvra_collector_commit_failures_total"), "1");
  EXPECT_EQ(sampleValue(text, "kelvra_collector_queued_submissions"), "7");
  EXPECT_EQ(sampleValue(text, "kelvra_collector_healthy"), "1");
  auto failures = m.recentFailures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].text.find("disk I/O error"), std::string::npos);
}

TEST(CollectorMetricsTest, EveryFamilyIsDeclaredOnceBeforeItsSamples) {
  CollectorMetrics m("31.12.2099", "1.0.0");
  m.countResponse(200, 0.001);
  m.setProcessStats(readProcessStats());
  m.setWriteAheadLogBytes(4096);
  m.setFreeDiskBytes(std::uint64_t{1} << 30);
  std::string text = m.renderExposition({});
  std::set<std::string> declared;
  std::regex type(R"(^# TYPE (\S+) (counter|gauge|histogram)$)");
  std::regex sample(R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[^}]*\})? \S+$)");
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "the text ends without a line feed";
    std::string line = text.substr(start, end - start);
    start = end + 1;
    std::smatch match;
    if (std::regex_match(line, match, type)) {
      EXPECT_TRUE(declared.insert(match[1]).second) << "declared twice: " << line;
    } else if (line.rfind("# HELP ", 0) == 0) {
      continue;
    } else {
      // Whatever is neither a TYPE nor a HELP line must be a sample, so blank lines and other
      // comments fail too.
      ASSERT_TRUE(std::regex_match(line, match, sample)) << line;
      std::string name = match[1];
      bool known = declared.count(name) > 0;
      for (const char* suffix : {"_bucket", "_sum", "_count"}) {
        std::string s(suffix);
        if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) {
          // A histogram declares only its base name: x_seconds_bucket is known when x_seconds is.
          // The full name is tried first because a family may itself end in such a suffix.
          known = known || declared.count(name.substr(0, name.size() - s.size())) > 0;
        }
      }
      EXPECT_TRUE(known) << "a sample before its TYPE: " << line;
    }
  }
  // The loop above would accept a text that lacks a family, so the expected names are looked up as
  // well.
  for (const char* name :
       {"kelvra_collector_submissions_total", "kelvra_collector_http_responses_total",
        "kelvra_collector_commit_duration_seconds", "kelvra_collector_commit_batch_size",
        "kelvra_collector_commit_failures_total", "kelvra_collector_request_duration_seconds",
        "kelvra_collector_queued_submissions", "kelvra_collector_open_connections",
        "kelvra_collector_event_lines_dropped_total", "kelvra_collector_deadline_timestamp_seconds",
        "kelvra_collector_clock_synchronized", "kelvra_collector_clock_steps_total",
        "kelvra_collector_wal_bytes", "kelvra_collector_disk_free_bytes",
        "kelvra_collector_stored_submissions",
        "kelvra_collector_build_info", "process_cpu_seconds_total",
        "process_resident_memory_bytes", "process_open_fds", "process_max_fds",
        "process_start_time_seconds"}) {
    EXPECT_TRUE(declared.count(name)) << name;
  }
}

TEST(CollectorMetricsTest, SeedsStoredCountsAndArrivalsFromTheStore) {
  // Two rows in minute 100, one late row in minute 102.
  RowsStore store({Row{1, "a", 100 * 60000 + 5, "R", false, ""},
                   Row{2, "b", 100 * 60000 + 59999, "R", false, ""},
                   Row{3, "c", 102 * 60000, "R", true, ""}});
  CollectorMetrics m("31.12.2099", "1.0.0");
  std::string error;
  ASSERT_TRUE(m.seedFromStore(store, error)) << error;
  // Seeding gives 2 rows in time and 1 late. This first arrival makes it 3 in time and joins the
  // late row in minute 102, since arrivals do not separate late from in time.
  m.countSubmission(outcome(true, false, 102 * 60000 + 1));
  m.countSubmission(outcome(false, false, 102 * 60000 + 1));  // a repeat adds no row
  EXPECT_EQ(m.storedInTime(), 3);
  EXPECT_EQ(m.storedLate(), 1);
  using Counts = std::vector<std::pair<std::int64_t, std::uint32_t>>;
  // Minutes without arrivals are left out, so 101 does not appear with a 0.
  EXPECT_EQ(m.arrivalsPerMinute(0, 1000), (Counts{{100, 2}, {102, 2}}));
  // The upper end is excluded: minute 102 has two arrivals, yet the range from 101 to 102 is
  // empty.
  EXPECT_EQ(m.arrivalsPerMinute(101, 102), Counts{});
}

TEST(CollectorMetricsTest, CommitLatencyOfTheLastMinuteFromBuckets) {
  CollectorMetrics m("31.12.2099", "1.0.0");
  EXPECT_FALSE(m.recentCommitLatency(std::chrono::steady_clock::now()));
  // 1 ms to 100 ms: the bounds 40, 50, 80 and 100 ms put p50 and p99 where
  // the nearest rank would.
  for (int i = 100; i >= 1; --i) m.observeCommit(i / 1000.0, 1, "");
  // Taken after the loop, so that no commit lies later than the moment asked about.
  auto now = std::chrono::steady_clock::now();
  auto latency = m.recentCommitLatency(now);
  ASSERT_TRUE(latency);
  EXPECT_EQ(latency->commits, 100u);
  // Rank 50 is the last of the 10 commits in the 40 to 50 ms bucket, which gives its upper bound.
  // Rank 99 is the 19th of 20 in the 80 to 100 ms bucket: 80 + 19/20 * 20 = 99 ms.
  EXPECT_NEAR(latency->p50, 0.050, 1e-12);
  EXPECT_NEAR(latency->p99, 0.099, 1e-12);
  // A minute later they are gone.
  EXPECT_FALSE(m.recentCommitLatency(now + 61s));
}

TEST(CollectorMetricsTest, QuantilesInterpolateInsideTheirBucket) {
  const std::vector<double> bounds = {1, 2, 4};
  static const struct {
    std::vector<std::uint64_t> counts;  // per bucket, the last above 4
    double q;
    double value;
  } cases[] = {
      {{0, 10, 0, 0}, 0.5, 1.5},   // halfway into (1, 2]
      {{10, 0, 0, 0}, 0.5, 0.5},   // the first bucket starts at 0
      {{5, 0, 5, 0}, 0.8, 3.2},    // past an empty bucket: 3/5 into (2, 4]
      {{0, 0, 0, 7}, 0.99, 4.0},   // above every bound: the highest one
      {{1, 1, 1, 1}, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    // The rank is q times the total, and the value lies as far into its bucket as the rank does.
    // In the first row that is 5 of 10, so 1 + 0.5 * 1 = 1.5.
    EXPECT_NEAR(bucketQuantile(bounds, c.counts, c.q), c.value, 1e-12) << c.q;
  }
  // Without observations there is no quantile, and NaN says so where 0 would look like a
  // measurement.
  EXPECT_TRUE(std::isnan(bucketQuantile(bounds, {0, 0, 0, 0}, 0.5)));
}

TEST(CollectorMetricsTest, RecentHistogramKeepsTheLastMinuteToTheSecond) {
  RecentHistogram h({1});
  const auto start = std::chrono::steady_clock::time_point(1000s);
  h.observe(0.5, start);
  h.observe(2, start + 30s);
  h.observe(0.5, start + 59s);
  using Counts = std::vector<std::uint64_t>;
  // The counts are those up to 1 and those above it. At 59 s the observation from second 0 is
  // still inside the window; at 60 s it is outside.
  EXPECT_EQ(h.lastMinute(start + 59s), (Counts{2, 1}));
  EXPECT_EQ(h.lastMinute(start + 60s), (Counts{1, 1}));  // the first has left
  // A slot used again a minute later starts from nothing.
  h.observe(2, start + 60s);
  // If the slot kept its old count, this would be {2, 2}.
  EXPECT_EQ(h.lastMinute(start + 60s), (Counts{1, 2}));
  EXPECT_EQ(h.lastMinute(start + 200s), (Counts{0, 0}));
}

TEST(ProcessStatsTest, ReadsThisProcess) {
  ProcessStats p = readProcessStats();
  ASSERT_TRUE(p.ok);
  EXPECT_GT(p.residentBytes, 1u << 20);
  ASSERT_TRUE(p.openFds);
  EXPECT_GE(*p.openFds, 3u);
  EXPECT_GE(p.maxFds, *p.openFds);
  double now = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
  // Started within the last hour, not in the future.
  EXPECT_LE(p.startTimeSeconds, now + 1);
  EXPECT_GT(p.startTimeSeconds, now - 3600);
}

// At its limit the process cannot open /proc/self/fd to count: it then has
// every descriptor the limit allows, and says so rather than 0.
TEST(ProcessStatsTest, AtTheDescriptorLimitShowsTheLimit) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  // Restoring in a destructor covers the early return of a failed ASSERT as well, so that later
  // tests in this process do not run with a lowered limit or leftover descriptors.
  struct Restore {
    rlimit limit;
    std::vector<int> fds;
    ~Restore() {
      for (int fd : fds) close(fd);
      setrlimit(RLIMIT_NOFILE, &limit);
    }
  } restore{before, {}};
  ProcessStats quiet = readProcessStats();
  ASSERT_TRUE(quiet.openFds);
  rlimit low = before;
  // Only the soft limit is lowered, which an unprivileged process may raise again up to the hard
  // limit. Eight spare descriptors keep the loop below short.
  low.rlim_cur = *quiet.openFds + 8;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0) << std::strerror(errno);
  for (;;) {
    int fd = dup(STDERR_FILENO);
    if (fd < 0) {
      // EMFILE means that the limit is reached; a different error would leave the process in
      // another state than the one this test is about.
      ASSERT_EQ(errno, EMFILE) << std::strerror(errno);
      break;
    }
    restore.fds.push_back(fd);
  }
  ProcessStats full = readProcessStats();  // /proc/self/stat cannot be read now either
  EXPECT_EQ(full.maxFds, low.rlim_cur);
  ASSERT_TRUE(full.openFds);
  EXPECT_EQ(*full.openFds, low.rlim_cur);

  CollectorMetrics m("31.12.2099", "test");
  m.setProcessStats(full);
  EXPECT_NE(m.renderExposition({}).find("\nprocess_open_fds " + std::to_string(low.rlim_cur) + "\n"),
            std::string::npos);
}

TEST(StatusPageTest, FormatsSpans) {
  static const struct {
    std::int64_t seconds;
    const char* text;
  } cases[] = {{0, "00:00:00"}, {59, "00:00:59"}, {3661, "01:01:01"}, {86399, "23:59:59"},
               {86400, "1 d 00:00:00"}, {3 * 86400 + 4 * 3600 + 5 * 60 + 6, "3 d 04:05:06"}};
  // Days appear only from 86400 s on, and the hours then count within the day: 273906 s is 3 *
  // 86400 + 14706, shown as 3 d 04:05:06.
  for (const auto& c : cases) EXPECT_EQ(formatSpan(c.seconds), c.text) << c.seconds;
}

StatusSnapshot sampleSnapshot() {
  StatusSnapshot s;
  s.deadlineText = "20.11.2025";
  s.deadlineSeconds = 1763596800;                     // 20.11.2025 00:00:00 UTC
  s.nowMs = (s.deadlineSeconds - 3661) * 1000 + 500;  // 1 h 1 min 0.5 s before
  s.version = "1.0.0";
  // 11 is accepted and 4 is late_repeated. storedInTime is not derived from these: 15 differs from
  // all four, so a page that mixed the figures up would fail.
  s.submissions = {11, 2, 3, 4};
  s.storedInTime = 15;
  s.storedLate = 3;
  s.healthy = true;
  s.clockSynchronized = false;
  s.failures = {{s.nowMs - 1000, "zapis nie powiódł się: <script>alert(1)</script> & \"x\""}};
  ArrivalsPlot plot;
  plot.title = "test";
  // The plot covers 180 minutes and ends 60 after the deadline, so the deadline's line falls 120
  // minutes in. The two filled minutes are 23:55 and 23:56 of the day before.
  plot.toMinute = s.deadlineSeconds / 60 + 60;
  plot.fromMinute = plot.toMinute - 180;
  plot.counts = {{s.deadlineSeconds / 60 - 5, 7}, {s.deadlineSeconds / 60 - 4, 3}};
  s.plots.push_back(plot);
  return s;
}

TEST(StatusPageTest, ShowsTotalsDeadlineClockAndEscapedFailures) {
  StatusSnapshot s = sampleSnapshot();
  std::string page = renderStatusPage(s);
  EXPECT_NE(page.find("<span id=\"accepted\">11</span>"), std::string::npos);
  EXPECT_NE(page.find("<span id=\"late_repeated\">4</span>"), std::string::npos);
  EXPECT_NE(page.find("<span id=\"stored_in_time\">15</span>"), std::string::npos);
  EXPECT_NE(page.find("20.11.2025 00:00:00 UTC"), std::string::npos);
  // 3660.5 s are left, and the half second is dropped: 01:01:00, not 01:01:01.
  EXPECT_NE(page.find("<span id=\"left\">pozostało 01:01:00</span>"), std::string::npos);
  EXPECT_NE(page.find("<span id=\"clock\" class=\"bad\">NIE jest zsynchronizowany</span>"),
            std::string::npos);
  EXPECT_NE(page.find("<span id=\"health\" class=\"ok\">"), std::string::npos);
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  // The failure text carries markup, an ampersand and quotes; they must come back as entities, so
  // that a browser shows the text and does not run it.
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt; &amp; &quot;x&quot;"),
            std::string::npos);
  // Nothing from elsewhere.
  EXPECT_EQ(page.find("src="), std::string::npos);
  EXPECT_EQ(page.find("href="), std::string::npos);
  EXPECT_EQ(page.find("@import"), std::string::npos);

  s.clockSynchronized = true;
  s.nowMs = (s.deadlineSeconds + 90061) * 1000;  // 1 d 1 h 1 min 1 s after
  page = renderStatusPage(s);
  EXPECT_NE(page.find("<span id=\"clock\" class=\"ok\">zsynchronizowany</span>"),
            std::string::npos);
  EXPECT_NE(page.find("termin minął 1 d 01:01:01 temu"), std::string::npos);
}

TEST(StatusPageTest, JsonCarriesTheSameFigures) {
  StatusSnapshot s = sampleSnapshot();
  std::string json = renderStatusJson(s);
  // Counts are carried as JSON strings, the deadline as a number in milliseconds.
  EXPECT_NE(json.find("\"accepted\":\"11\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"clock\":\"bad\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"deadlineMs\":1763596800000"), std::string::npos) << json;
  EXPECT_EQ(json.find("<script>"), std::string::npos) << json;
}

TEST(StatusPageTest, PlotsBarsAndTheDeadline) {
  StatusSnapshot s = sampleSnapshot();
  std::string svg = renderArrivalsSvg(s.plots[0], s.deadlineSeconds);
  EXPECT_EQ(svg.rfind("<svg", 0), 0u);
  EXPECT_NE(svg.find("data-total=\"10\""), std::string::npos);
  std::size_t bars = 0;
  for (std::size_t at = 0; (at = svg.find("class=\"bar\"", at)) != std::string::npos; ++at) ++bars;
  EXPECT_EQ(bars, 2u);
  EXPECT_NE(svg.find(">termin</text>"), std::string::npos);
  // The bar of 7 reaches the top of a scale of 10 at 70 %.
  EXPECT_NE(svg.find("23:55 UTC: 7"), std::string::npos);
  // A deadline outside the plot draws no line.
  EXPECT_EQ(renderArrivalsSvg(s.plots[0], s.deadlineSeconds + 86400).find(">termin<"),
            std::string::npos);
}

// The "termin" label beside the deadline's line stays inside the picture
// wherever the deadline falls, the plot's last minute too (where a label
// on the line's right runs past the edge).
TEST(StatusPageTest, TheDeadlineLabelStaysInsideThePicture) {
  const std::regex viewBox(R"(viewBox="0 0 ([0-9.]+) [0-9.]+")");
  // The capture stays empty when there is no text-anchor, which SVG takes as start: the text then
  // runs to the right of x.
  const std::regex label(R"re(<text x="([0-9.]+)" y="[0-9.]+" font-size="11" fill="#c0392b"(?: text-anchor="(start|end)")?>termin</text>)re");
  constexpr double labelWidth = 40;  // six letters of 11 px sans-serif, generously
  ArrivalsPlot plot;
  plot.title = "t";
  plot.fromMinute = 29000000;
  plot.toMinute = plot.fromMinute + 360;
  // Offsets 0, 180, 354, 359 and 360 of 360 minutes: both edges, the middle, and two points close
  // to the right edge.
  for (std::int64_t at : {plot.fromMinute, plot.fromMinute + 180, plot.toMinute - 6,
                          plot.toMinute - 1, plot.toMinute}) {
    SCOPED_TRACE(at - plot.fromMinute);
    std::string svg = renderArrivalsSvg(plot, at * 60);
    std::smatch box, text;
    ASSERT_TRUE(std::regex_search(svg, box, viewBox)) << svg;
    ASSERT_TRUE(std::regex_search(svg, text, label)) << svg;
    const double width = std::stod(box[1]);
    const double x = std::stod(text[1]);
    // With "end" the text lies to the left of x, so the left edge of the picture is the one to
    // mind; otherwise it is the right one.
    if (text[2] == "end") {
      EXPECT_GE(x - labelWidth, 0);
    } else {
      EXPECT_LE(x + labelWidth, width);
    }
  }
}

TEST(StatusPageTest, EveryNameOfTheTemplatesIsFilledIn) {
  StatusSnapshot s = sampleSnapshot();
  // sampleSnapshot leaves publicLog unset, so figures are put in here and the search covers output
  // made with them.
  s.publicLog = PublicLogFigures{};
  EXPECT_EQ(renderStatusPage(s).find("{{"), std::string::npos);
  EXPECT_EQ(renderStatusJson(s).find("{{"), std::string::npos);
}

TEST(MetricsRequestTest, RoutesPathsAndMethods) {
  CollectorMetrics m("31.12.2099", "1.0.0");
  static const struct {
    const char* method;
    const char* target;
    unsigned status;
    const char* type;
  } cases[] = {
      {"GET", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8"},
      {"HEAD", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8"},
      {"GET", "/", 200, "text/html; charset=utf-8"},
      {"GET", "/?x=1", 200, "text/html; charset=utf-8"},
      {"GET", "/status.json", 200, "application/json"},
      {"GET", "/healthz", 404, "text/plain; charset=utf-8"},
      {"GET", "/metrics/", 404, "text/plain; charset=utf-8"},
      {"POST", "/metrics", 405, "text/plain; charset=utf-8"},
  };
  StatusCache cache;
  for (const auto& c : cases) {
    // A query after the path is ignored ("/?x=1" is the page), a trailing slash is not
    // ("/metrics/" is 404), and POST to a known path gives 405. HEAD is answered with the status
    // and type of GET.
    MetricsReply r = answerMetricsRequest(c.method, c.target, m, [] { return LiveFigures{}; }, cache);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.contentType, c.type) << c.method << " " << c.target;
  }
}

TEST(MetricsRequestTest, StatusIsBuiltOnceASecondAndSharedByEveryRequest) {
  CollectorMetrics m("31.12.2099", "1.0.0");
  StatusCache cache;
  std::size_t asked = 0;
  // Counts how often the live figures are fetched, which should happen once per build and not once
  // per request.
  auto live = [&] {
    ++asked;
    return LiveFigures{};
  };
  const auto second = std::chrono::system_clock::time_point(1763596800s);
  const auto steady = std::chrono::steady_clock::now();
  auto first = cache.get(m, live, second, steady);
  m.countSubmission(outcome(true, false));  // seen only in the next second
  for (auto at : {second + 1ms, second + 500ms, second + 999ms}) {
    auto again = cache.get(m, live, at, steady);
    // Comparing addresses shows that the very same snapshot is handed out, not an equal one built
    // again.
    EXPECT_EQ(again.get(), first.get());
  }
  EXPECT_EQ(cache.builds(), 1u);
  EXPECT_EQ(asked, 1u);
  EXPECT_NE(first->page.find("<span id=\"accepted\">0</span>"), std::string::npos);
  auto next = cache.get(m, live, second + 1s, steady);
  EXPECT_EQ(cache.builds(), 2u);
  EXPECT_NE(next->page.find("<span id=\"accepted\">1</span>"), std::string::npos);
  EXPECT_NE(next->json.find("\"accepted\":\"1\""), std::string::npos);
  // A clock stepped back gets a snapshot of its own second.
  EXPECT_EQ(cache.get(m, live, second, steady)->second, first->second);
  EXPECT_EQ(cache.builds(), 3u);
  // Nothing but the status asks for the live figures.
  for (const char* target : {"/nope", "/healthz"}) {
    EXPECT_EQ(answerMetricsRequest("GET", target, m, live, cache).status, 404u);
  }
  EXPECT_EQ(asked, 3u);
}

}  // namespace
}  // namespace kelvra::collector

namespace kelvra::collector {
namespace {

TEST(ClockWatchTest, SaysAtStartAndRepeatsWhileTheClockIsNotSynchronised) {
  ClockState synced;
  synced.known = true;
  synced.synchronized = true;
  synced.estimatedErrorUs = 12;
  ClockState unsynced;
  unsynced.known = true;
  ClockState unknown;
  unknown.error = "adjtimex: Operation not permitted";
  static const struct {
    const char* name;
    ClockState state;
    bool repeats;
    const char* line;
  } cases[] = {
      {"synchronised", synced, false,
       "clock: the system clock is synchronised (estimated error 12 us)"},
      {"not synchronised", unsynced, true, "warning: the system clock is not synchronised"},
      {"unknown", unknown, true,
       "clock: cannot tell whether the system clock is synchronised (adjtimex: Operation not "
       "permitted)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context ioc;
    CollectorMetrics m("31.12.2099", "1.0.0");
    // Starts from the opposite value, so the later check passes only if the watch sets it.
    m.setClockSynchronized(!c.state.synchronized);
    std::vector<std::string> lines;
    std::size_t checks = 0;
    ClockSources sources;
    sources.state = [&] {
      ++checks;
      return c.state;
    };
    ClockWatch watch(ioc, m, [&](std::string line) {
      // Whether steps can be watched here is another test's.
      if (!line.starts_with("clock: steps")) lines.push_back(std::move(line));
    }, std::chrono::milliseconds(1), sources);
    watch.start();
    // start makes the first check itself, before the io_context has run.
    ASSERT_EQ(lines.size(), 1u);  // at start, whatever the clock says
    EXPECT_TRUE(lines[0].starts_with(c.line)) << lines[0];
    EXPECT_EQ(m.clockSynchronized(), c.state.synchronized);
    // Three more checks, each on its period.
    for (int i = 0; i < 100 && checks < 4; ++i) ioc.run_one_for(std::chrono::milliseconds(100));
    watch.stop();
    ASSERT_EQ(checks, 4u);
    // A wrong clock is said again at every check; a right one once.
    EXPECT_EQ(lines.size(), c.repeats ? 4u : 1u);
    for (const std::string& line : lines) EXPECT_EQ(line, lines[0]);
  }
}

TEST(ClockWatchTest, LogsAndCountsEachStepWithItsSize) {
  boost::asio::io_context ioc;
  CollectorMetrics m("31.12.2099", "1.0.0");
  std::vector<std::string> lines;
  // In nanoseconds. wallOffsetNs below reads it by reference, so changing it moves the wall clock
  // as the watch sees it.
  std::optional<std::int64_t> offset = 1'000'000'000'000;
  ClockSources sources;
  sources.state = [] {
    ClockState s;
    s.known = s.synchronized = true;
    return s;
  };
  sources.wallOffsetNs = [&] { return offset; };
  // The io_context is not run in this test, so the one-minute check does not interfere;
  // onStepTimerRead is called directly with the errno a read would give.
  ClockWatch watch(ioc, m, [&](std::string line) { lines.push_back(std::move(line)); },
                   std::chrono::minutes(1), sources);
  watch.start();
  lines.clear();
  // What the step timer's read gave, how the wall clock's offset moved
  // meanwhile (nothing: it could not be read), and the line that follows.
  static const struct {
    int error;
    std::optional<std::int64_t> moved;
    const char* line;  // nullptr: nothing said, nothing counted
  } cases[] = {
      {ECANCELED, 2'500'000'000,
       "warning: the system clock was stepped forward by 2.500 s; deadlines are judged by the "
       "clock as it is now"},
      {ECANCELED, -3'600'000'000'000,
       "warning: the system clock was stepped back by 3600.000 s; deadlines are judged by the "
       "clock as it is now"},
      {ECANCELED, 400,
       "warning: the system clock was stepped by less than a millisecond; deadlines are judged by "
       "the clock as it is now"},
      {ECANCELED, std::nullopt,
       "warning: the system clock was stepped (by how much cannot be told); deadlines are judged "
       "by the clock as it is now"},
      {EAGAIN, 0, nullptr},
  };
  std::uint64_t steps = 0;
  for (const auto& c : cases) {
    std::optional<std::int64_t> before = offset;
    // Moved from the last offset, not the first: after the 2.5 s step forward, the step back must
    // be reported as 3600.000 s and not 3597.500, so the watch has to take over the new offset
    // after a step.
    offset = c.moved ? std::optional<std::int64_t>(*before + *c.moved) : std::nullopt;
    lines.clear();
    // True means that the watch goes on. ECANCELED is how a timerfd read reports a clock step;
    // EAGAIN means that there was nothing to read and leaves the log and the counter alone.
    EXPECT_TRUE(watch.onStepTimerRead(c.error));
    if (!c.line) {
      EXPECT_TRUE(lines.empty());
    } else {
      ++steps;
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], c.line);
    }
    EXPECT_EQ(m.clockSteps(), steps);
    // *before is read at the next turn, so the offset must hold a value by then.
    if (!offset) offset = 0;  // readable again for the next case
  }
  std::string text = m.renderExposition({});
  EXPECT_EQ(sampleValue(text, "kelvra_collector_clock_steps_total"), std::to_string(steps));
  // A timer that fails ends the watch for steps, with a word.
  lines.clear();
  EXPECT_FALSE(watch.onStepTimerRead(EBADF));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("clock: steps of the system clock are watched no more"));
  watch.stop();
}

TEST(ClockWatchTest, StepTimerIsArmedToBeCancelledByAStep) {
  std::string error;
  std::optional<UniqueFd> timer = openClockStepTimer(error);
  // Only a refusal by the platform skips the test; other errors fail at the assertion after it.
  if (!timer && (error.find("Operation not permitted") != std::string::npos ||
                 error.find("Function not implemented") != std::string::npos)) {
    GTEST_SKIP() << "this platform refuses a timerfd: " << error;
  }
  ASSERT_TRUE(timer) << error;
  itimerspec armed{};
  ASSERT_EQ(timerfd_gettime(timer->get(), &armed), 0) << std::strerror(errno);
  // timerfd_gettime reports the time left. More than 365 days of it means that the timer will not
  // expire by itself during a run, which leaves a step as the reason for a read to end.
  EXPECT_GT(armed.it_value.tv_sec, 365 * 86400) << "armed far ahead";
  // No step since it was armed: nothing to read, and it does not block.
  std::uint64_t expirations = 0;
  // A timerfd read needs room for 8 bytes, which expirations gives. -1 with EAGAIN shows that the
  // descriptor is non-blocking; a blocking one would hang here.
  EXPECT_EQ(::read(timer->get(), &expirations, sizeof expirations), -1);
  EXPECT_EQ(errno, EAGAIN);
  // Only a step of the wall clock makes the read fail with ECANCELED, and
  // stepping it here would step it for the whole machine (a time namespace
  // does not cover the wall clock): that part is left to the case above.
}

}  // namespace
}  // namespace kelvra::collector
