/*
 * Gathers the collector's figures and renders them as exposition text for a scrape. The event-side
 * methods count responses, submissions and commits as they happen, while the setters keep the last
 * reading of figures that are slow to get. renderExposition() loads what was kept and writes it
 * through Exposition, a family header first and then its samples. Single figures and histogram
 * buckets are atomics read one by one, so a rendering is not a picture of one instant; the
 * arrivals, the failures and the recent histogram each have a mutex. seedFromStore() belongs
 * before the first submission is counted.
 */
#include "observe/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include "deadline.h"

namespace kelvra::collector {

namespace {

// The most failure notes kept; noteFailure() drops the oldest beyond it.
constexpr std::size_t maxFailures = 20;

// Whole numbers have their own path because a double holds them exactly only up to 2^53. The
// largest value has 20 digits, so 24 characters are enough and the error code needs no test.
std::string formatWhole(std::uint64_t value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, end);
}

// The longest case is the lowest value: 19 digits and a sign, again 20 characters.
std::string formatWhole(std::int64_t value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, end);
}

double secondsOf(const timespec& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

// There is one counter more than there are bounds, for values above the last bound. The size is
// taken from bounds_, as the parameter has been moved from by then, so bounds_ must be initialised
// before counts_.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)),
      counts_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds_.size() + 1)) {
  for (std::size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

void Histogram::observe(double value) {
  // Buckets are few (under 20): a linear walk beats a binary search here.
  std::size_t i = 0;
  while (i < bounds_.size() && value > bounds_[i]) ++i;
  // A value equal to a bound belongs to that bound's bucket. With bounds 1, 2, 5 a value of 2 goes
  // to index 1 and a value of 7 to index 3, the extra one.
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

// Turns the per-bucket counts into running totals: 3, 0, 2, 1 become 3, 3, 5, 6. observe() may run
// meanwhile, so a value can already be in the counts and not yet in the sum.
Histogram::Snapshot Histogram::snapshot() const {
  Snapshot s;
  s.bounds = bounds_;
  s.cumulative.reserve(bounds_.size() + 1);
  std::uint64_t running = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    running += counts_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(running);
  }
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

// Upper bounds in seconds, from 0.1 ms to 10 s. They must ascend, since observe() stops at the
// first bound that is not below the value.
std::vector<double> durationBuckets() {
  return {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
          0.05,   0.1,     0.25,   0.5,   1,      2.5,   5,     10};
}

// Ten bounds to each factor of ten, none more than 1.28 times the one before. A quantile
// interpolated between two of them is therefore within 28 % of the true one; a coarser list would
// blur it.
std::vector<double> latencyBuckets() {
  // Written out, not multiplied: a bound must be the very number a
  // duration of that many seconds is.
  return {0.0001, 0.000125, 0.00016, 0.0002, 0.00025, 0.00032, 0.0004, 0.0005, 0.00063, 0.0008,
          0.001,  0.00125,  0.0016,  0.002,  0.0025,  0.0032,  0.004,  0.005,  0.0063,  0.008,
          0.01,   0.0125,   0.016,   0.02,   0.025,   0.032,   0.04,   0.05,   0.063,   0.08,
          0.1,    0.125,    0.16,    0.2,    0.25,    0.32,    0.4,    0.5,    0.63,    0.8,
          1,      1.25,     1.6,     2,      2.5,     3.2,     4,      5,      6.3,     8,
          10};
}

// Estimates the value below which the share q lies, taking values as evenly spread within a
// bucket. `counts` are per bucket, not running totals. With bounds 1, 2, 4, counts 2, 6, 2, 0 and
// q = 0.5 the rank is 5: the first bucket ends at 2, the second at 8, so the result is 1 + (2 - 1)
// * (5 - 2) / 6 = 1.5. No observations give NaN.
double bucketQuantile(const std::vector<double>& bounds, const std::vector<std::uint64_t>& counts,
                      double q) {
  std::uint64_t total = 0;
  for (std::uint64_t c : counts) total += c;
  if (total == 0) return std::numeric_limits<double>::quiet_NaN();
  double rank = std::clamp(q, 0.0, 1.0) * static_cast<double>(total);
  double below = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    double here = static_cast<double>(counts[i]);
    // Empty buckets are passed over even when the rank is 0, as the interpolation below divides by
    // the bucket's count.
    if (counts[i] == 0 || below + here < rank) {
      below += here;
      continue;
    }
    // The bucket above the last bound has no upper end to interpolate towards, so the last bound
    // stands in: the true value may be higher.
    if (i >= bounds.size()) return bounds.empty() ? 0 : bounds.back();
    double lower = i == 0 ? 0 : bounds[i - 1];
    return lower + (bounds[i] - lower) * (rank - below) / here;
  }
  // A fallback for when rounding leaves the rank just above the last running total.
  return bounds.empty() ? 0 : bounds.back();
}

namespace {

// The whole second a moment falls in, which labels a slot of RecentHistogram.
std::int64_t steadySecond(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// One flat table holds a row of buckets for each of `seconds` slots; bucket b of a slot is at slot
// * width + b, where width is the number of bounds plus one.
RecentHistogram::RecentHistogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), counts_(seconds * (bounds_.size() + 1), 0) {
  // The lowest second marks a slot as unused: it matches no observation and lies before every
  // window that lastMinute() asks for.
  slotSecond_.fill(std::numeric_limits<std::int64_t>::min());
}

void RecentHistogram::observe(double value, std::chrono::steady_clock::time_point at) {
  std::size_t bucket = 0;
  while (bucket < bounds_.size() && value > bounds_[bucket]) ++bucket;
  std::int64_t second = steadySecond(at);
  // Slots are reused in a ring: with 60 of them, seconds 65 and 125 both go to slot 5, and the
  // label tells which one its counts belong to. The second must not be negative, or the remainder
  // would be no valid index.
  auto slot = static_cast<std::size_t>(second % static_cast<std::int64_t>(seconds));
  std::size_t width = bounds_.size() + 1;
  std::lock_guard lock(mutex_);
  if (slotSecond_[slot] != second) {
    // A slot last used a minute or more ago starts again.
    slotSecond_[slot] = second;
    // Clearing happens here, on reuse, so no timer has to empty old slots. Without it the counts
    // of an earlier round of the ring would be added to this second.
    std::fill_n(counts_.begin() + static_cast<std::ptrdiff_t>(slot * width), width, 0);
  }
  ++counts_[slot * width + bucket];
}

std::vector<std::uint64_t> RecentHistogram::lastMinute(
    std::chrono::steady_clock::time_point now) const {
  std::size_t width = bounds_.size() + 1;
  std::vector<std::uint64_t> sum(width, 0);
  std::int64_t newest = steadySecond(now);
  std::lock_guard lock(mutex_);
  for (std::size_t slot = 0; slot < seconds; ++slot) {
    std::int64_t second = slotSecond_[slot];
    // (A slot never used holds the lowest second: compared, not subtracted.)
    if (second > newest || second <= newest - static_cast<std::int64_t>(seconds)) continue;
    for (std::size_t b = 0; b < width; ++b) sum[b] += counts_[slot * width + b];
  }
  return sum;
}

// Upper bounds in submissions per batch; a batch of more than 5000 goes to the extra bucket.
std::vector<double> batchSizeBuckets() {
  return {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000};
}

// One pass over the input, so a backslash added here is not escaped a second time. A double quote
// is escaped only in a label value, where it would end the value; in help text it stays as it is.
std::string escapeExpositionText(std::string_view text, ExpositionText where) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && where == ExpositionText::labelValue) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

std::string formatSampleValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[64];
  // Fixed notation keeps bucket bounds as people write them (0.0001, not
  // 1e-04); very large or small values fall back to the shortest form.
  double magnitude = std::fabs(value);
  // The limits also keep fixed notation within the buffer: 1e300 would need 301 digits there,
  // while the general form writes it as 1e+300.
  auto format = (magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e15))
                    ? std::chars_format::fixed
                    : std::chars_format::general;
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, format);
  if (ec != std::errc()) return "NaN";
  return std::string(buffer, end);
}

// Must come before the family's samples. Only the help text is escaped; name and type are written
// as given and must already be valid.
void Exposition::family(std::string_view name, std::string_view type, std::string_view help) {
  text_.append("# HELP ").append(name).append(" ").append(escapeExpositionText(help, ExpositionText::help)).append("\n");
  text_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void Exposition::writeName(std::string_view name, std::initializer_list<Label> labels) {
  text_.append(name);
  // Without labels the name stands alone, with no empty braces; with two it reads
  // name{a="x",b="y"}.
  if (labels.size() == 0) return;
  text_ += '{';
  bool first = true;
  for (const Label& l : labels) {
    if (!first) text_ += ',';
    first = false;
    text_.append(l.name).append("=\"").append(escapeExpositionText(l.value, ExpositionText::labelValue)).append("\"");
  }
  text_ += '}';
}

void Exposition::sample(std::string_view name, std::initializer_list<Label> labels, double value) {
  writeName(name, labels);
  text_.append(" ").append(formatSampleValue(value)).append("\n");
}

// Callers must pass exactly a double, a std::uint64_t or a std::int64_t. A plain int converts
// equally well to all three and does not compile as ambiguous, which is why renderExposition()
// wraps its 0 and 1 in std::int64_t.
void Exposition::sample(std::string_view name, std::initializer_list<Label> labels,
                        std::uint64_t value) {
  writeName(name, labels);
  text_.append(" ").append(formatWhole(value)).append("\n");
}

void Exposition::sample(std::string_view name, std::initializer_list<Label> labels,
                        std::int64_t value) {
  writeName(name, labels);
  text_.append(" ").append(formatWhole(value)).append("\n");
}

void Exposition::histogram(std::string_view name, std::string_view help,
                           const Histogram::Snapshot& h) {
  family(name, "histogram", help);
  std::string bucket = std::string(name) + "_bucket";
  // Stops at the last finite bound, though `cumulative` has one entry more: that entry covers
  // every value and belongs to the +Inf bucket.
  for (std::size_t i = 0; i < h.bounds.size(); ++i) {
    std::string le = formatSampleValue(h.bounds[i]);
    sample(bucket, {{"le", le}}, h.cumulative[i]);
  }
  // The format wants the +Inf bucket equal to _count; taking both from the same snapshot keeps
  // them so even while observe() runs.
  sample(bucket, {{"le", "+Inf"}}, h.count());
  sample(std::string(name) + "_sum", {}, h.sum);
  sample(std::string(name) + "_count", {}, h.count());
}

// Lateness is looked at first, then whether the row is new. The result is used as an index into
// submissions_, and renderExposition() takes the label from submissionKindNames at the same index,
// so the enumerators and the names must keep one order.
SubmissionKind classifySubmission(const Outcome& outcome) {
  if (outcome.row.late) {
    return outcome.created ? SubmissionKind::late : SubmissionKind::lateRepeated;
  }
  return outcome.created ? SubmissionKind::accepted : SubmissionKind::repeated;
}

namespace {

/// The open descriptors and their limit into `stats`, before anything else
/// is opened: the count needs a descriptor of its own.
void readDescriptors(ProcessStats& stats) {
  rlimit lim{};
  const bool limitKnown = getrlimit(RLIMIT_NOFILE, &lim) == 0;
  if (limitKnown) {
    stats.maxFds = lim.rlim_cur == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max()
                                                 : static_cast<std::uint64_t>(lim.rlim_cur);
  }
  if (DIR* dir = opendir("/proc/self/fd")) {
    std::uint64_t entries = 0;
    while (dirent* e = readdir(dir)) {
      // Leaves out "." and ".."; the other names are descriptor numbers. Twelve of them mean
      // eleven open descriptors besides the one used for this reading.
      if (e->d_name[0] != '.') ++entries;
    }
    closedir(dir);
    stats.openFds = entries > 0 ? entries - 1 : 0;  // less the one reading the directory
  } else if (errno == EMFILE && limitKnown) {
    // No descriptor was free to read the directory with: every one below
    // the limit is open, which is the figure that matters most to show.
    stats.openFds = stats.maxFds;
  }
  // Otherwise the count is unknown and left out, never shown as 0.
}

}  // namespace

// Any early return leaves `ok` as it was while keeping what readDescriptors() found, so the
// descriptor figures can be shown even when the rest is missing.
ProcessStats readProcessStats() {
  ProcessStats stats;
  readDescriptors(stats);
  std::string line;
  {
    std::ifstream statFile("/proc/self/stat");
    if (!std::getline(statFile, line)) return stats;
  }
  // The command name may hold spaces and parentheses: fields count from
  // after its last ')'. Then field 3 (state) is the first token.
  std::size_t close = line.rfind(')');
  if (close == std::string::npos) return stats;
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> fields{std::istream_iterator<std::string>(rest),
                                  std::istream_iterator<std::string>()};
  // Field 24 is the highest one read, and with field 3 at index 0 it sits at index 21, so 22
  // tokens are needed.
  if (fields.size() < 22) return stats;
  // Text that is not an unsigned number gives 0. The caller must ask for fields 3 to 24 only, as
  // the index is not checked here.
  auto number = [&](std::size_t field) {  // field as numbered in proc(5)
    std::uint64_t v = 0;
    const std::string& f = fields[field - 3];
    std::from_chars(f.data(), f.data() + f.size(), v);
    return v;
  };
  long ticks = sysconf(_SC_CLK_TCK);
  long page = sysconf(_SC_PAGESIZE);
  // Both are divisors or factors below; sysconf() gives -1 when it cannot tell.
  if (ticks <= 0 || page <= 0) return stats;
  // The CPU time of every thread, to the nanosecond: /proc counts it in
  // clock ticks, which a process that has done little still reads as 0.
  timespec cpu{};
  stats.cpuSeconds = clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu) == 0
                         ? secondsOf(cpu)
                         : static_cast<double>(number(14) + number(15)) / static_cast<double>(ticks);
  // Field 24 counts pages: 2500 pages of 4096 bytes are 10240000 bytes.
  stats.residentBytes = number(24) * static_cast<std::uint64_t>(page);
  // The start time in Unix seconds without /proc/stat (a unit may hide it):
  // the clock now, less the time since the process started by the boot clock.
  timespec realNow{};
  timespec bootNow{};
  if (clock_gettime(CLOCK_REALTIME, &realNow) == 0 && clock_gettime(CLOCK_BOOTTIME, &bootNow) == 0) {
    double sinceBoot = static_cast<double>(number(22)) / static_cast<double>(ticks);
    // With the clock at 1000000 s, 5000 s since boot and field 22 at 400000 ticks of 1/100 s, the
    // process started 4000 s after boot, has run for 1000 s, and so began at 999000. Rounding down
    // hides most of the small differences between one reading and the next.
    stats.startTimeSeconds = std::floor(secondsOf(realNow) - (secondsOf(bootNow) - sinceBoot));
  }
  stats.ok = true;
  return stats;
}

// The deadline is parsed from the member, since the parameter has been moved from, so
// deadlineText_ must be initialised first. Text that does not parse gives 0.
CollectorMetrics::CollectorMetrics(std::string deadlineText, std::string version)
    : deadlineText_(std::move(deadlineText)),
      deadlineSeconds_(kelvra::parseDeadline(deadlineText_).value_or(0)),
      version_(std::move(version)) {}

// Call this before submissions are counted: a row that is both walked here and passed to
// countSubmission() would count twice. The lock is held for the whole walk, so readers of the
// arrivals wait for it. Rows seen before a failure stay counted.
bool CollectorMetrics::seedFromStore(Store& store, std::string& error) {
  std::int64_t inTime = 0;
  std::int64_t late = 0;
  std::lock_guard lock(arrivalsMutex_);
  bool ok = store.forEachRow(
      [&](const Row& row) {
        ++(row.late ? late : inTime);
        // Arrivals are keyed by whole minutes of Unix time: 150000 ms falls in minute 2.
        ++arrivals_[row.receivedAtMs / 60000];
      },
      error);
  storedInTime_.add(inTime);
  storedLate_.add(late);
  return ok;
}

void CollectorMetrics::countResponse(unsigned status, double seconds) {
  // Codes below 100 or beyond the array share index 0, which is rendered as "other", so an odd
  // status can never index out of range.
  responses_[status < responses_.size() && status >= 100 ? status : 0].add();
  requestDuration_.observe(seconds);
}

void CollectorMetrics::countSubmission(const Outcome& outcome) {
  submissions_[static_cast<std::size_t>(classifySubmission(outcome))].add();
  // A repeated submission added no row, so it counts as an outcome but not among the stored rows
  // or the arrivals.
  if (!outcome.created) return;
  (outcome.row.late ? storedLate_ : storedInTime_).add(1);
  std::lock_guard lock(arrivalsMutex_);
  ++arrivals_[outcome.row.receivedAtMs / 60000];
}

// Failed commits are timed and sized like the others; `error` is empty on success and otherwise
// adds to the failure count and the notes. The recent histogram files the commit under the second
// of this call, not of its start.
void CollectorMetrics::observeCommit(double seconds, std::size_t size, std::string_view error) {
  commitDuration_.observe(seconds);
  commitBatchSize_.observe(static_cast<double>(size));
  recentCommits_.observe(seconds, std::chrono::steady_clock::now());
  if (!error.empty()) {
    commitFailures_.add();
    noteFailure("zapis " + std::to_string(size) + " zgłoszeń nie powiódł się: " + std::string(error));
  }
}

void CollectorMetrics::noteFailure(std::string text) {
  // Wall-clock milliseconds, since the note is kept with a date that people can read; the steady
  // clock has none.
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  std::lock_guard lock(failuresMutex_);
  failures_.push_back({now, std::move(text)});
  if (failures_.size() > maxFailures) failures_.pop_front();
}

// Covers fromMinute up to but not including toMinute: 10 and 13 give minutes 10, 11 and 12, in
// ascending order. Minutes without arrivals are absent rather than given as 0, so a caller drawing
// a series must fill the gaps.
std::vector<std::pair<std::int64_t, std::uint32_t>> CollectorMetrics::arrivalsPerMinute(
    std::int64_t fromMinute, std::int64_t toMinute) const {
  std::vector<std::pair<std::int64_t, std::uint32_t>> out;
  std::lock_guard lock(arrivalsMutex_);
  for (auto it = arrivals_.lower_bound(fromMinute); it != arrivals_.end() && it->first < toMinute;
       ++it) {
    out.push_back(*it);
  }
  return out;
}

std::optional<CollectorMetrics::CommitLatency> CollectorMetrics::recentCommitLatency(
    std::chrono::steady_clock::time_point now) const {
  std::vector<std::uint64_t> counts = recentCommits_.lastMinute(now);
  std::uint64_t commits = 0;
  for (std::uint64_t c : counts) commits += c;
  // Without commits the quantiles would be NaN; no value says so plainly. Both quantiles below
  // come from the same copy of the counts, so they describe the same commits.
  if (commits == 0) return std::nullopt;
  const std::vector<double>& bounds = recentCommits_.bounds();
  return CommitLatency{bucketQuantile(bounds, counts, 0.5), bucketQuantile(bounds, counts, 0.99),
                       static_cast<std::size_t>(commits)};
}

// Copies the notes under the lock, oldest first, so the caller can use them while new ones arrive.
std::vector<FailureNote> CollectorMetrics::recentFailures() const {
  std::lock_guard lock(failuresMutex_);
  return {failures_.begin(), failures_.end()};
}

// The atomic holds a plain number, so an unknown length is stored as the marker `none`; the last
// known one is not kept.
void CollectorMetrics::setWriteAheadLogBytes(std::optional<std::uint64_t> bytes) {
  walBytes_.store(bytes.value_or(none), std::memory_order_relaxed);
}

void CollectorMetrics::setFreeDiskBytes(std::optional<std::uint64_t> bytes) {
  freeDiskBytes_.store(bytes.value_or(none), std::memory_order_relaxed);
}

void CollectorMetrics::setProcessStats(const ProcessStats& stats) {
  processCpuSeconds_.store(stats.cpuSeconds, std::memory_order_relaxed);
  processResidentBytes_.store(stats.residentBytes, std::memory_order_relaxed);
  processOpenFds_.store(stats.openFds.value_or(none), std::memory_order_relaxed);
  processMaxFds_.store(stats.maxFds, std::memory_order_relaxed);
  processStartTime_.store(stats.startTimeSeconds, std::memory_order_relaxed);
  // Stored last and with release order: a reader that loads this flag with acquire order also sees
  // the figures stored before it. Moving it up would let a first reader find `ok` set beside
  // figures not yet written.
  processKnown_.store(stats.ok, std::memory_order_release);
}

ProcessStats CollectorMetrics::processStats() const {
  ProcessStats p;
  // Loaded first, to pair with the release store in setProcessStats(). A round stored meanwhile
  // can still mix newer figures with older ones.
  p.ok = processKnown_.load(std::memory_order_acquire);
  p.cpuSeconds = processCpuSeconds_.load(std::memory_order_relaxed);
  p.residentBytes = processResidentBytes_.load(std::memory_order_relaxed);
  p.openFds = loadOptional(processOpenFds_);
  p.maxFds = processMaxFds_.load(std::memory_order_relaxed);
  p.startTimeSeconds = processStartTime_.load(std::memory_order_relaxed);
  return p;
}

// Families whose figure may be unknown are left out whole, header and sample, so that a missing
// reading is not taken for a 0.
std::string CollectorMetrics::renderExposition(const LiveFigures& live) const {
  Exposition e;
  e.family("kelvra_collector_submissions_total", "counter",
           "Submissions answered after their commit, by outcome.");
  for (std::size_t i = 0; i < submissions_.size(); ++i) {
    e.sample("kelvra_collector_submissions_total", {{"outcome", submissionKindNames[i]}},
             submissions_[i].value());
  }
  e.family("kelvra_collector_http_responses_total", "counter",
           "Answers written on the submission listener, by status code.");
  for (std::size_t code = 0; code < responses_.size(); ++code) {
    std::uint64_t n = responses_[code].value();
    // Only codes that have occurred get a line; otherwise each scrape would carry one for every
    // index of the array.
    if (n == 0) continue;
    std::string text = code == 0 ? "other" : std::to_string(code);
    e.sample("kelvra_collector_http_responses_total", {{"code", text}}, n);
  }
  e.histogram("kelvra_collector_commit_duration_seconds",
              "Time of one batch commit, from its start to its durable end or failure.",
              commitDuration_.snapshot());
  e.histogram("kelvra_collector_commit_batch_size", "Submissions per batch commit.",
              commitBatchSize_.snapshot());
  e.family("kelvra_collector_commit_failures_total", "counter", "Batch commits that failed.");
  e.sample("kelvra_collector_commit_failures_total", {}, commitFailures_.value());
  e.family("kelvra_collector_refused_over_address_limit_total", "counter",
           "New checksums refused because their address had stored as many as it may.");
  e.sample("kelvra_collector_refused_over_address_limit_total", {},
           refusedOverAddressLimit_.value());
  e.histogram("kelvra_collector_request_duration_seconds",
              "Time from a request's first byte to its answer written.",
              requestDuration_.snapshot());
  e.family("kelvra_collector_queued_submissions", "gauge",
           "Submissions waiting for the writer.");
  // The cast picks the whole-number overload whatever the field's own integer type is.
  e.sample("kelvra_collector_queued_submissions", {}, static_cast<std::uint64_t>(live.queued));
  e.family("kelvra_collector_open_connections", "gauge",
           "Open connections on the submission listener.");
  e.sample("kelvra_collector_open_connections", {}, static_cast<std::uint64_t>(live.openConnections));
  e.family("kelvra_collector_event_lines_dropped_total", "counter",
           "Event lines dropped because their reader could not keep up.");
  e.sample("kelvra_collector_event_lines_dropped_total", {}, live.eventLinesDropped);
  if (auto wal = writeAheadLogBytes()) {
    e.family("kelvra_collector_wal_bytes", "gauge",
             "Length of the database's WAL after the last commit.");
    e.sample("kelvra_collector_wal_bytes", {}, *wal);
  }
  if (auto free = freeDiskBytes()) {
    e.family("kelvra_collector_disk_free_bytes", "gauge",
             "Bytes free for the database on its file system, as last looked at (each second).");
    e.sample("kelvra_collector_disk_free_bytes", {}, *free);
  }
  // Set only when there is a public log to report on; both of its families appear or disappear
  // together.
  if (live.publicLog) {
    e.family("kelvra_collector_public_log_entries", "gauge",
             "Entries in the public log's latest signed checkpoint.");
    e.sample("kelvra_collector_public_log_entries", {}, live.publicLog->treeSize);
    e.family("kelvra_collector_public_log_deadline_signed", "gauge",
             "1 once the deadline checkpoint is signed and stored, else 0.");
    e.sample("kelvra_collector_public_log_deadline_signed", {},
             std::int64_t{live.publicLog->deadlineCheckpoint ? 1 : 0});
  }
  e.family("kelvra_collector_deadline_timestamp_seconds", "gauge",
           "The stage's deadline in Unix seconds.");
  e.sample("kelvra_collector_deadline_timestamp_seconds", {}, deadlineSeconds_);
  e.family("kelvra_collector_clock_synchronized", "gauge",
           "1 when the kernel says the system clock is synchronised, else 0.");
  e.sample("kelvra_collector_clock_synchronized", {}, clockSynchronized_.value());
  e.family("kelvra_collector_clock_steps_total", "counter",
           "Steps of the system clock (set, not slewed) seen since the start.");
  e.sample("kelvra_collector_clock_steps_total", {}, clockSteps_.value());
  e.family("kelvra_collector_healthy", "gauge", "1 while the database answers, else 0.");
  e.sample("kelvra_collector_healthy", {}, std::int64_t{live.healthy ? 1 : 0});
  e.family("kelvra_collector_stored_submissions", "gauge",
           "Rows in the store (counted at start-up, then as this collector adds them).");
  e.sample("kelvra_collector_stored_submissions", {{"late", "false"}}, storedInTime_.value());
  e.sample("kelvra_collector_stored_submissions", {{"late", "true"}}, storedLate_.value());
  e.family("kelvra_collector_build_info", "gauge", "The collector's version and deadline; always 1.");
  // The value is constant because the information is in the labels, which can then be joined to
  // other series.
  e.sample("kelvra_collector_build_info", {{"version", version_}, {"deadline", deadlineText_}},
           std::int64_t{1});

  ProcessStats p = processStats();
  if (p.ok) {
    e.family("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
    e.sample("process_cpu_seconds_total", {}, p.cpuSeconds);
    e.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    e.sample("process_resident_memory_bytes", {}, p.residentBytes);
    e.family("process_start_time_seconds", "gauge",
             "Start time of the process since unix epoch in seconds.");
    e.sample("process_start_time_seconds", {}, p.startTimeSeconds);
  }
  // The descriptors are read apart from the rest: at the limit /proc/self/stat
  // cannot be opened either, and the count is what matters then.
  if (p.openFds) {
    e.family("process_open_fds", "gauge", "Number of open file descriptors.");
    e.sample("process_open_fds", {}, *p.openFds);
  }
  // 0 stands for a limit that could not be read, so it is not shown as a limit.
  if (p.maxFds != 0) {
    e.family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
    e.sample("process_max_fds", {}, p.maxFds);
  }
  return e.text();
}

}  // namespace kelvra::collector
