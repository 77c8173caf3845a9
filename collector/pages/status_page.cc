/*
 * Turns the collector's counters into a status page in Polish and a JSON document with the same
 * figures. StatusCache::get is the way in for requests: it has takeStatusSnapshot copy the figures
 * into one StatusSnapshot, then renders both forms from that copy, so they describe the same
 * moment. Both renderers go through buildFragments, which sets the wording and states by id and
 * draws the plots with renderArrivalsSvg. Requests share just the cache's latest result, guarded
 * by a mutex, and a flag that marks a build in progress.
 */
#include "pages/status_page.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cstdio>

#include "pages/lookup_page.h"  // cspHashSource
#include "pages/web_files.h"
#include "pages/web_template.h"
#include "rules/submission_rules.h"

namespace kelvra::collector {

namespace {

// At 6 hours the plot spans 360 minutes, which renderArrivalsSvg marks by the hour; the 180
// minutes around the deadline get half-hour marks.
constexpr std::int64_t plotHours = 6;
// Around the deadline: two hours before it, one after.
constexpr std::int64_t beforeDeadlineMinutes = 120;
constexpr std::int64_t afterDeadlineMinutes = 60;
// The width of the plot's "termin" label, set in 11 px sans-serif: six
// letters of at most 7 px each.
constexpr double deadlineLabelWidth = 42;

/// Texts and states of the page's elements by id, and its two HTML parts:
/// what the page is built from and what the JSON carries, so both agree.
struct Fragments {
  // Plain text, not yet escaped: field() escapes it for the page, while the JSON carries it as it
  // is. Ids must be unique, because textOf takes the first match and the JSON object keeps the
  // last.
  std::vector<std::pair<std::string, std::string>> text;
  std::vector<std::pair<std::string, std::string>> state;
  // Finished markup, unlike the texts above: whatever goes in here must already be escaped, since
  // both outputs insert it unchanged.
  std::string plots;
  std::string failures;
};

/// `value` with `decimals` digits after the point.
std::string number(double value, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

std::string milliseconds(double seconds) {
  return number(seconds * 1000, seconds < 0.01 ? 2 : 1) + " ms";
}

// `minute` counts whole minutes since the Unix epoch, the unit of the plots' ranges and counts.
std::string clockOfMinute(std::int64_t minute) {
  // "YYYY-MM-DD HH:MM:SS" -> "HH:MM"
  return formatReplyTime(minute * 60000).substr(11, 5);
}

// Division rounding towards minus infinity, where C++ rounds towards zero: floorDiv(-1, 1000) is
// -1, not 0. Without it, the units just before and just after zero would fall together. `b` must
// not be 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::string timeLeftText(std::int64_t nowMs, std::int64_t deadlineSeconds) {
  // Rounding down makes the wording change right after the deadline: 500 ms before it leaves 0 and
  // reads "pozostało 00:00:00", while 1 ms after it gives -1 and reads "termin minął 00:00:01
  // temu".
  std::int64_t left = floorDiv(deadlineSeconds * 1000 - nowMs, 1000);
  if (left >= 0) return "pozostało " + formatSpan(left);
  return "termin minął " + formatSpan(-left) + " temu";
}

// Expects the notes oldest first, as it walks them backwards. The text of a note is escaped here
// because the result goes into the page and the JSON as markup.
std::string failuresHtml(const std::vector<FailureNote>& failures) {
  if (failures.empty()) return std::string(fragmentText(web::statusNoFailuresHtml));
  std::string out;
  // The newest first.
  for (auto it = failures.rbegin(); it != failures.rend(); ++it) {
    appendFilled(out, fragmentText(web::statusFailureHtml),
                 {{"time", escapeHtml(formatReplyTime(it->atMs))}, {"text", escapeHtml(it->text)}});
  }
  return out;
}

// Ids are the contract between this function and renderStatusPage, which asks for them by literal
// name. An id that is missing here raises no error: textOf returns an empty string and the page
// shows an empty field.
Fragments buildFragments(const StatusSnapshot& s) {
  Fragments f;
  for (std::size_t i = 0; i < s.submissions.size(); ++i) {
    // The kind names serve as ids, so their order must follow that of `submissions`, and the
    // page's "accepted", "repeated", "late" and "late_repeated" must be among them.
    f.text.emplace_back(std::string(submissionKindNames[i]), std::to_string(s.submissions[i]));
  }
  f.text.emplace_back("stored_in_time", std::to_string(s.storedInTime));
  f.text.emplace_back("stored_late", std::to_string(s.storedLate));
  f.text.emplace_back("left", timeLeftText(s.nowMs, s.deadlineSeconds));
  f.text.emplace_back("clock", s.clockSynchronized ? "zsynchronizowany"
                                                   : "NIE jest zsynchronizowany");
  f.state.emplace_back("clock", s.clockSynchronized ? "ok" : "bad");
  f.text.emplace_back("health", s.healthy ? "baza danych odpowiada" : "baza danych NIE odpowiada");
  f.state.emplace_back("health", s.healthy ? "ok" : "bad");
  // With no latency to report, the percentiles show a dash rather than a 0 that would read as a
  // very fast commit.
  if (s.latency) {
    f.text.emplace_back("p50", milliseconds(s.latency->p50));
    f.text.emplace_back("p99", milliseconds(s.latency->p99));
    f.text.emplace_back("commits", std::to_string(s.latency->commits));
  } else {
    f.text.emplace_back("p50", "–");
    f.text.emplace_back("p99", "–");
    f.text.emplace_back("commits", "0");
  }
  f.text.emplace_back("commit_failures", std::to_string(s.commitFailures));
  // An empty state means nothing to highlight: field() then picks the template without a state,
  // while the JSON still lists the id with "".
  f.state.emplace_back("commit_failures", s.commitFailures == 0 ? "" : "bad");
  f.text.emplace_back("connections", std::to_string(s.openConnections));
  f.text.emplace_back("queued", std::to_string(s.queued));
  f.text.emplace_back("updated", formatReplyTime(s.nowMs) + " UTC");
  // Without a public log these ids are absent from the JSON, and renderStatusPage leaves out the
  // whole section on the same condition.
  if (s.publicLog) {
    f.text.emplace_back("log_size", std::to_string(s.publicLog->treeSize));
    f.text.emplace_back("log_deadline", s.publicLog->deadlineCheckpoint
                                            ? *s.publicLog->deadlineCheckpoint
                                            : "jeszcze nie podpisany");
    f.state.emplace_back("log_deadline", s.publicLog->deadlineCheckpoint ? "ok" : "");
  }
  for (const ArrivalsPlot& plot : s.plots) f.plots += renderArrivalsSvg(plot, s.deadlineSeconds);
  f.failures = failuresHtml(s.failures);
  return f;
}

// The reference points into `f`, or to the static empty string when the id is unknown, so it must
// not outlive `f`.
const std::string& textOf(const Fragments& f, std::string_view id) {
  static const std::string none;
  for (const auto& [key, value] : f.text) {
    if (key == id) return value;
  }
  return none;
}

std::string stateOf(const Fragments& f, std::string_view id) {
  for (const auto& [key, value] : f.state) {
    if (key == id) return value;
  }
  return "";
}

/// The element `id` with its text and, when it has one, its state.
std::string field(const Fragments& f, std::string_view id) {
  // The state goes into the markup unescaped, which holds because buildFragments sets only "ok",
  // "bad" or an empty one.
  const std::string state = stateOf(f, id);
  return fillTemplate(fragmentText(state.empty() ? web::statusFieldHtml : web::statusFieldStateHtml),
                      {{"id", id}, {"state", state}, {"text", escapeHtml(textOf(f, id))}});
}
}  // namespace

// 93784 seconds become "1 d 02:03:04"; spans under a day drop the day part. Expects no negative
// value, which would put minus signs inside the parts: timeLeftText negates an overdue span first.
std::string formatSpan(std::int64_t seconds) {
  std::int64_t days = seconds / 86400;
  seconds %= 86400;
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%02lld:%02lld:%02lld",
                static_cast<long long>(seconds / 3600), static_cast<long long>(seconds % 3600 / 60),
                static_cast<long long>(seconds % 60));
  return days > 0 ? std::to_string(days) + " d " + buffer : std::string(buffer);
}

// Both kinds of quote are replaced too, so the result also fits inside a quoted attribute. Apply
// it exactly once: a second pass would turn "&lt;" into "&amp;lt;".
std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Takes two clocks: `now` dates the snapshot and places the plots, while `steadyNow` goes to the
// recent latency figures, which a change of the wall clock must not disturb.
StatusSnapshot takeStatusSnapshot(const CollectorMetrics& metrics, const LiveFigures& live,
                                  std::chrono::system_clock::time_point now,
                                  std::chrono::steady_clock::time_point steadyNow) {
  StatusSnapshot s;
  s.nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  s.version = metrics.version();
  s.deadlineText = metrics.deadlineText();
  s.deadlineSeconds = metrics.deadlineSeconds();
  for (std::size_t i = 0; i < s.submissions.size(); ++i) {
    // The cast relies on SubmissionKind's values running from 0 in the order of `submissions`.
    s.submissions[i] = metrics.submissions(static_cast<SubmissionKind>(i));
  }
  s.storedInTime = metrics.storedInTime();
  s.storedLate = metrics.storedLate();
  s.commitFailures = metrics.commitFailures();
  s.openConnections = static_cast<std::int64_t>(live.openConnections);
  s.queued = live.queued;
  s.healthy = live.healthy;
  s.clockSynchronized = metrics.clockSynchronized();
  s.latency = metrics.recentCommitLatency(steadyNow);
  s.failures = metrics.recentFailures();
  s.publicLog = live.publicLog;

  std::int64_t nowMinute = floorDiv(s.nowMs, 60000);
  ArrivalsPlot recent;
  recent.title = "Nowe sumy kontrolne na minutę, ostatnie " + std::to_string(plotHours) +
                 " godzin (UTC)";
  // The end is one past the current minute, so that this minute's bar, drawn rightwards from its
  // start, still lies inside the frame.
  recent.toMinute = nowMinute + 1;
  recent.fromMinute = recent.toMinute - plotHours * 60;
  recent.counts = metrics.arrivalsPerMinute(recent.fromMinute, recent.toMinute);
  s.plots.push_back(std::move(recent));
  std::int64_t deadlineMinute = floorDiv(s.deadlineSeconds, 60);
  // For a deadline at 12:00 the second plot appears from 10:00, covers 10:00 to 13:00, and stays
  // from then on.
  if (nowMinute >= deadlineMinute - beforeDeadlineMinutes) {
    ArrivalsPlot around;
    around.title = "Wokół terminu: 2 godziny przed nim i godzina po (UTC)";
    around.fromMinute = deadlineMinute - beforeDeadlineMinutes;
    around.toMinute = deadlineMinute + afterDeadlineMinutes;
    around.counts = metrics.arrivalsPerMinute(around.fromMinute, around.toMinute);
    s.plots.push_back(std::move(around));
  }
  return s;
}

// Coordinates are in the SVG's own units, with y growing downwards. The margins leave a frame of
// 692 by 176, so a minute is about 1.92 wide on the six-hour plot. `counts` may skip minutes: a
// minute without an entry simply gets no bar.
std::string renderArrivalsSvg(const ArrivalsPlot& plot, std::int64_t deadlineSeconds) {
  constexpr double width = 760, height = 230, left = 44, right = 24, top = 28, bottom = 26;
  const double plotWidth = width - left - right;
  const double plotHeight = height - top - bottom;
  // At least 1, so that an empty range does not divide by zero in `step`.
  const auto minutes = std::max<std::int64_t>(1, plot.toMinute - plot.fromMinute);
  const double step = plotWidth / static_cast<double>(minutes);

  std::uint32_t highest = 0;
  std::uint64_t total = 0;
  for (const auto& [minute, count] : plot.counts) {
    highest = std::max(highest, count);
    total += count;
  }
  // The scale's top: 1, 2 or 5 times a power of ten, at least the highest bar.
  double top10 = 1;
  while (top10 * 10 <= highest) top10 *= 10;
  // A highest bar of 37 gives top10 = 10 and, as 10 and 20 are too low, a scale of 50; 700 gives
  // 1000. The factor 10 is enough in every case because the loop above ends with top10 * 10 over
  // the highest. With no arrivals the scale is 1, so the bar heights never divide by zero.
  double scale = top10;
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    if (top10 * m >= highest) {
      scale = top10 * m;
      break;
    }
  }

  // Gives the left edge of a minute; toMinute itself lands on the frame's right edge.
  auto x = [&](std::int64_t minute) {
    return left + static_cast<double>(minute - plot.fromMinute) * step;
  };
  std::string grid;
  // Horizontal lines at 0, half and the top of the scale.
  for (double fraction : {0.0, 0.5, 1.0}) {
    if (fraction == 0.5 && scale < 2) continue;  // counts are whole: no line at 0.5
    double y = top + plotHeight * (1 - fraction);
    appendFilled(grid, fragmentText(web::statusPlotGridSvg),
                 {{"x1", number(left, 1)},
                  {"x2", number(left + plotWidth, 1)},
                  {"y", number(y, 1)},
                  {"labelX", number(left - 4, 1)},
                  {"labelY", number(y + 4, 1)},
                  {"value", formatSampleValue(scale * fraction)}});
  }
  // Hour marks (half hours on short plots), labelled with the UTC time.
  std::string ticks;
  std::int64_t tick = minutes > 240 ? 60 : 30;
  // Starts at the first multiple of `tick` not before fromMinute: from 605 with a tick of 60 it
  // adds 55 and starts at 660, and from 600 it adds 0 thanks to the outer remainder. Multiples
  // counted from the epoch fall on full UTC hours or half hours.
  for (std::int64_t m = plot.fromMinute + (tick - plot.fromMinute % tick) % tick; m <= plot.toMinute;
       m += tick) {
    appendFilled(ticks, fragmentText(web::statusPlotTickSvg),
                 {{"x", number(x(m), 1)},
                  {"y1", number(top + plotHeight, 1)},
                  {"y2", number(top + plotHeight + 4, 1)},
                  {"labelY", number(height - 8, 1)},
                  {"clock", clockOfMinute(m)}});
  }
  std::string bars;
  for (const auto& [minute, count] : plot.counts) {
    // With a scale of 50, a count of 25 is 88 high and starts at y = 116, so that it ends on the
    // base line at 204.
    double h = plotHeight * static_cast<double>(count) / scale;
    appendFilled(bars, fragmentText(web::statusPlotBarSvg),
                 {{"x", number(x(minute), 2)},
                  {"y", number(top + plotHeight - h, 2)},
                  {"width", number(std::max(step, 1.0), 2)},
                  {"height", number(h, 2)},
                  {"clock", clockOfMinute(minute)},
                  {"count", std::to_string(count)}});
  }
  std::string deadline;
  std::int64_t deadlineMinute = floorDiv(deadlineSeconds, 60);
  // Both ends count, so a deadline exactly on the frame's edge is still drawn; outside the range
  // the fragment stays empty.
  if (deadlineMinute >= plot.fromMinute && deadlineMinute <= plot.toMinute) {
    double dx = x(deadlineMinute);
    // The label beside the line, on its right unless it would run past the
    // plot's frame there (a deadline in the plot's last minutes): then on
    // its left.
    const bool labelLeft = dx + 3 + deadlineLabelWidth > left + plotWidth;
    appendFilled(deadline, fragmentText(web::statusPlotDeadlineSvg),
                 {{"x", number(dx, 1)},
                  {"y1", number(top, 1)},
                  {"y2", number(top + plotHeight, 1)},
                  {"labelX", number(labelLeft ? dx - 3 : dx + 3, 1)},
                  {"labelY", number(top + 12, 1)},
                  {"anchor", labelLeft ? "end" : "start"}});
  }
  // Only the title needs escaping here: the other values are numbers or fragments already filled
  // in above.
  return fillTemplate(fragmentText(web::statusPlotSvg),
                      {{"width", number(width, 0)},
                       {"height", number(height, 0)},
                       {"total", std::to_string(total)},
                       {"title", escapeHtml(plot.title)},
                       {"titleX", number(left, 0)},
                       {"frameX", number(left, 1)},
                       {"frameY", number(top, 1)},
                       {"frameWidth", number(plotWidth, 1)},
                       {"frameHeight", number(plotHeight, 1)},
                       {"grid", grid},
                       {"ticks", ticks},
                       {"bars", bars},
                       {"deadline", deadline}});
}

// Results are kept per whole second of `now`. While one request builds, others may get the
// previous second's result instead of waiting. The shared pointer keeps a result alive for its
// readers after a newer one replaces it.
std::shared_ptr<const RenderedStatus> StatusCache::get(
    const CollectorMetrics& metrics, const std::function<LiveFigures()>& live,
    std::chrono::system_clock::time_point now, std::chrono::steady_clock::time_point steadyNow) {
  const std::int64_t second =
      floorDiv(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count(),
               1000);
  // live() is called only here, so a request answered from the cache does not gather the live
  // figures. The counter includes snapshots that are not kept, and needs no ordering as it guards
  // no other data.
  auto build = [&] {
    auto rendered = std::make_shared<RenderedStatus>();
    StatusSnapshot s = takeStatusSnapshot(metrics, live(), now, steadyNow);
    rendered->second = second;
    rendered->page = renderStatusPage(s);
    rendered->json = renderStatusJson(s);
    builds_.fetch_add(1, std::memory_order_relaxed);
    return std::shared_ptr<const RenderedStatus>(std::move(rendered));
  };
  std::shared_ptr<const RenderedStatus> latest;
  {
    // The mutex covers only copying or replacing the pointer, never a build, so readers do not
    // wait for rendering.
    std::lock_guard lock(mutex_);
    latest = latest_;
  }
  // Any other second, earlier ones too (a clock stepped back), is rebuilt.
  if (latest && latest->second == second) return latest;
  // One request builds; the others of the moment take what there is, or,
  // with nothing built yet, a snapshot of their own that is not kept.
  if (building_.exchange(true, std::memory_order_acquire)) return latest ? latest : build();
  // Clears the flag whatever happens while building.
  struct Release {
    // Created only by the request that won the flag. Set up before the exchange, it would let a
    // request that lost clear the winner's flag on its way out.
    std::atomic<bool>& flag;
    ~Release() { flag.store(false, std::memory_order_release); }
  } release{building_};
  {
    std::lock_guard lock(mutex_);
    // Another request may have built this second's while this one looked.
    if (latest_ && latest_->second == second) return latest_;
  }
  auto fresh = build();
  // Locals are destroyed in reverse order, so latest_ is set and the mutex released before
  // `release` clears the flag. The next request to win the flag therefore finds this result in its
  // second look. If the build throws, latest_ keeps the older result.
  std::lock_guard lock(mutex_);
  latest_ = fresh;
  return fresh;
}

// The hashes cover the exact bytes of the script and style that renderStatusPage inserts; even a
// space added around them inside their elements would make the browser refuse them. base-uri,
// form-action and frame-ancestors are spelled out because default-src does not cover them.
const std::string& statusPagePolicy() {
  static const std::string policy =
      "default-src 'none'; script-src " + cspHashSource(web::statusJs) + "; style-src " +
      cspHashSource(web::statusCss) +
      "; connect-src 'self'; img-src 'self' data:; base-uri 'none'; form-action 'none'; "
      "frame-ancestors 'none'";
  return policy;
}

// Values under "text" are plain text and those under "html" are markup, so a reader must insert
// the two differently.
std::string renderStatusJson(const StatusSnapshot& s) {
  Fragments f = buildFragments(s);
  boost::json::object text;
  for (const auto& [id, value] : f.text) text[id] = value;
  boost::json::object state;
  for (const auto& [id, value] : f.state) state[id] = value;
  boost::json::object out;
  out["nowMs"] = s.nowMs;
  out["deadlineMs"] = s.deadlineSeconds * 1000;
  out["text"] = std::move(text);
  out["state"] = std::move(state);
  out["html"] = boost::json::object{{"plots", f.plots}, {"failures", f.failures}};
  return boost::json::serialize(out);
}

// The results of field() are already escaped markup and go in as they are; the version, deadline
// text and verifier key come straight from the snapshot and are escaped here.
std::string renderStatusPage(const StatusSnapshot& s) {
  Fragments f = buildFragments(s);
  std::string publicLog;
  if (s.publicLog) {
    publicLog = fillTemplate(web::statusLogHtml, {{"key", escapeHtml(s.publicLog->verifierKey)},
                                                  {"log_size", field(f, "log_size")},
                                                  {"log_deadline", field(f, "log_deadline")}});
  }
  return fillTemplate(web::statusHtml,
                      {{"style", web::statusCss},
                       {"deadlineMs", std::to_string(s.deadlineSeconds * 1000)},
                       {"version", escapeHtml(s.version)},
                       {"updated", field(f, "updated")},
                       {"accepted", field(f, "accepted")},
                       {"repeated", field(f, "repeated")},
                       {"late", field(f, "late")},
                       {"late_repeated", field(f, "late_repeated")},
                       {"stored_in_time", field(f, "stored_in_time")},
                       {"stored_late", field(f, "stored_late")},
                       {"deadlineText", escapeHtml(s.deadlineText)},
                       {"left", field(f, "left")},
                       {"clock", field(f, "clock")},
                       {"health", field(f, "health")},
                       {"p50", field(f, "p50")},
                       {"p99", field(f, "p99")},
                       {"commits", field(f, "commits")},
                       {"commit_failures", field(f, "commit_failures")},
                       {"connections", field(f, "connections")},
                       {"queued", field(f, "queued")},
                       {"publicLog", publicLog},
                       {"plots", f.plots},
                       {"failures", f.failures},
                       {"script", web::statusJs}});
}

}  // namespace kelvra::collector
