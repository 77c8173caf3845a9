// The organisers' status page: one self-contained HTML page in Polish (no
// script, style or font from elsewhere), and the JSON its small inline
// script polls to refresh the figures in place. Without JavaScript the page
// is a complete snapshot of the moment it was served. Pure: a snapshot of
// the figures comes in, text goes out; the plot of arrivals per minute is
// drawn here as SVG. The page, its style, script and the plot's pieces are
// the files of pages/web/ (status*), compiled in. StatusCache keeps the
// last second's texts, so that the cost of watching does not grow with the
// number of watchers.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "observe/metrics.h"

namespace kelvra::collector {

/// One plot: new rows per minute over [fromMinute, toMinute) (Unix minutes).
struct ArrivalsPlot {
  std::string title;
  std::int64_t fromMinute = 0;
  std::int64_t toMinute = 0;
  std::vector<std::pair<std::int64_t, std::uint32_t>> counts;
};

/// Everything the page shows, taken at one moment.
struct StatusSnapshot {
  std::int64_t nowMs = 0;
  std::string version;
  std::string deadlineText;
  std::int64_t deadlineSeconds = 0;
  std::array<std::uint64_t, 4> submissions{};  // by SubmissionKind
  std::int64_t storedInTime = 0;
  std::int64_t storedLate = 0;
  std::uint64_t commitFailures = 0;
  std::int64_t openConnections = 0;
  std::size_t queued = 0;
  bool healthy = false;
  bool clockSynchronized = false;
  std::optional<CollectorMetrics::CommitLatency> latency;
  std::vector<FailureNote> failures;
  std::vector<ArrivalsPlot> plots;
  std::optional<PublicLogFigures> publicLog;
};

/// Reads the figures of `metrics` at `now` (any thread): the last six hours
/// of arrivals, and the hours around the deadline once they have begun.
StatusSnapshot takeStatusSnapshot(const CollectorMetrics& metrics, const LiveFigures& live,
                                  std::chrono::system_clock::time_point now,
                                  std::chrono::steady_clock::time_point steadyNow);

/// The whole HTML page.
std::string renderStatusPage(const StatusSnapshot& s);
/// The JSON the page's script polls: texts and states by element id, and
/// the plots and failures as ready HTML.
std::string renderStatusJson(const StatusSnapshot& s);
/// One plot as an inline SVG element; a red line marks the deadline when it
/// falls inside.
std::string renderArrivalsSvg(const ArrivalsPlot& plot, std::int64_t deadlineSeconds);

/// The page and its JSON as served during one second of the wall clock.
struct RenderedStatus {
  std::int64_t second = 0;
  std::string page;
  std::string json;
};

/// The page and its JSON, built at most once a second and the same bytes
/// for every request of that second, so that however many browsers poll,
/// watching costs the collector one snapshot a second. Safe from any thread
/// and never waits: a request that comes while another builds the new
/// second's snapshot gets the one before (a second old); only the very
/// first requests, with nothing built yet, build one each.
class StatusCache {
 public:
  std::shared_ptr<const RenderedStatus> get(const CollectorMetrics& metrics,
                                            const std::function<LiveFigures()>& live,
                                            std::chrono::system_clock::time_point now,
                                            std::chrono::steady_clock::time_point steadyNow);
  /// Snapshots built since the start.
  std::uint64_t builds() const { return builds_.load(std::memory_order_relaxed); }

 private:
  std::mutex mutex_;  // guards latest_; held only to copy or swap it
  std::shared_ptr<const RenderedStatus> latest_;
  std::atomic<bool> building_{false};
  std::atomic<std::uint64_t> builds_{0};
};

/// The page's Content-Security-Policy: its own inline script and style by
/// their SHA-256 (they never change), no other host, plugin or frame.
const std::string& statusPagePolicy();

/// `seconds` (not negative) as "3 d 04:05:06", or "04:05:06" under a day.
std::string formatSpan(std::int64_t seconds);
/// Text made safe inside HTML elements and attribute values.
std::string escapeHtml(std::string_view text);

}  // namespace kelvra::collector
