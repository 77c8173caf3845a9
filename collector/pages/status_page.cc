#include "pages/status_page.h"

#include "pages/lookup_page.h"  // cspHashSource

#include <algorithm>
#include <boost/json.hpp>
#include <cstdio>

#include "rules/submission_rules.h"

namespace kelvra::collector {

namespace {

constexpr std::int64_t plotHours = 6;
// Around the deadline: two hours before it, one after.
constexpr std::int64_t beforeDeadlineMinutes = 120;
constexpr std::int64_t afterDeadlineMinutes = 60;

constexpr std::array<std::string_view, 4> kindLabels = {
    "przyjęte w terminie", "powtórzone (przyjęte wcześniej)", "spóźnione",
    "spóźnione, powtórzone"};

/// Texts and states of the page's elements by id, and its two HTML parts:
/// what the page is built from and what the JSON carries, so both agree.
struct Fragments {
  std::vector<std::pair<std::string, std::string>> text;
  std::vector<std::pair<std::string, std::string>> state;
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

std::string clockOfMinute(std::int64_t minute) {
  // "YYYY-MM-DD HH:MM:SS" -> "HH:MM"
  return formatReplyTime(minute * 60000).substr(11, 5);
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::string timeLeftText(std::int64_t nowMs, std::int64_t deadlineSeconds) {
  std::int64_t left = floorDiv(deadlineSeconds * 1000 - nowMs, 1000);
  if (left >= 0) return "pozostało " + formatSpan(left);
  return "termin minął " + formatSpan(-left) + " temu";
}

std::string failuresHtml(const std::vector<FailureNote>& failures) {
  if (failures.empty()) return "<li class=\"none\">brak</li>";
  std::string out;
  // The newest first.
  for (auto it = failures.rbegin(); it != failures.rend(); ++it) {
    out += "<li><time>" + escapeHtml(formatReplyTime(it->atMs)) + " UTC</time> " +
           escapeHtml(it->text) + "</li>";
  }
  return out;
}

Fragments buildFragments(const StatusSnapshot& s) {
  Fragments f;
  for (std::size_t i = 0; i < s.submissions.size(); ++i) {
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
  f.state.emplace_back("commit_failures", s.commitFailures == 0 ? "" : "bad");
  f.text.emplace_back("connections", std::to_string(s.openConnections));
  f.text.emplace_back("queued", std::to_string(s.queued));
  f.text.emplace_back("updated", formatReplyTime(s.nowMs) + " UTC");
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

/// `<span id=".." class="..">text</span>` for the element `id`.
std::string field(const Fragments& f, std::string_view id) {
  std::string out = "<span id=\"" + std::string(id) + "\"";
  std::string state = stateOf(f, id);
  if (!state.empty()) out += " class=\"" + state + "\"";
  return out + ">" + escapeHtml(textOf(f, id)) + "</span>";
}

// The page's style and script: inline, so the page needs nothing from
// anywhere else (the listener's Content-Security-Policy allows nothing
// else either).
constexpr std::string_view style = R"(
body{font-family:sans-serif;margin:1.5em;color:#222;background:#fafafa}
h1{font-size:1.4em;margin:0 0 .2em}
.meta{color:#666;margin:0 0 1em}
.cards{display:flex;flex-wrap:wrap;gap:1em}
.cards section{margin-top:0}
section{margin-top:1em;background:#fff;border:1px solid #ddd;border-radius:6px;padding:.8em 1.2em;min-width:16em}
h2{font-size:1.05em;margin:.1em 0 .6em}
table{border-collapse:collapse}
td{padding:.15em .6em .15em 0}
td.n{text-align:right;font-variant-numeric:tabular-nums;font-weight:bold}
.ok{color:#176f2c;font-weight:bold}
.bad{color:#fff;background:#c0392b;font-weight:bold;padding:0 .3em;border-radius:3px}
.big{font-size:1.3em;font-weight:bold}
.plots svg{display:block;margin:.5em 0;max-width:100%;height:auto}
ul.failures{margin:0;padding-left:1.2em}
li.none{list-style:none;color:#666}
)";

constexpr std::string_view script = R"(
(function () {
  var body = document.body, deadline = Number(body.getAttribute('data-deadline-ms'));
  var offset = 0, conn = document.getElementById('conn');
  function two(n) { return (n < 10 ? '0' : '') + n; }
  function span(s) {
    var d = Math.floor(s / 86400); s %= 86400;
    var t = two(Math.floor(s / 3600)) + ':' + two(Math.floor(s % 3600 / 60)) + ':' + two(s % 60);
    return d > 0 ? d + ' d ' + t : t;
  }
  function tick() {
    var s = Math.floor((deadline - (Date.now() + offset)) / 1000);
    document.getElementById('left').textContent =
        s >= 0 ? 'pozostało ' + span(s) : 'termin minął ' + span(-s) + ' temu';
  }
  function apply(d) {
    offset = d.nowMs - Date.now();
    var k, e;
    for (k in d.text) { e = document.getElementById(k); if (e) e.textContent = d.text[k]; }
    for (k in d.state) { e = document.getElementById(k); if (e) e.className = d.state[k]; }
    document.getElementById('plots').innerHTML = d.html.plots;
    document.getElementById('failures').innerHTML = d.html.failures;
    body.setAttribute('data-refreshed', String(Number(body.getAttribute('data-refreshed') || 0) + 1));
    conn.textContent = 'na żywo, odświeżana co 2 s'; conn.className = '';
    tick();
  }
  function poll() {
    fetch('status.json', {cache: 'no-store'})
      .then(function (r) { if (!r.ok) throw new Error(r.status); return r.json(); })
      .then(apply)
      .catch(function () { conn.textContent = 'brak połączenia z serwerem'; conn.className = 'bad'; })
      .finally(function () { setTimeout(poll, 2000); });
  }
  conn.textContent = 'na żywo, odświeżana co 2 s';
  setInterval(tick, 1000);
  poll();
})();
)";

}  // namespace

std::string formatSpan(std::int64_t seconds) {
  std::int64_t days = seconds / 86400;
  seconds %= 86400;
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%02lld:%02lld:%02lld",
                static_cast<long long>(seconds / 3600), static_cast<long long>(seconds % 3600 / 60),
                static_cast<long long>(seconds % 60));
  return days > 0 ? std::to_string(days) + " d " + buffer : std::string(buffer);
}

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

StatusSnapshot takeStatusSnapshot(const CollectorMetrics& metrics, const LiveFigures& live,
                                  std::chrono::system_clock::time_point now,
                                  std::chrono::steady_clock::time_point steadyNow) {
  StatusSnapshot s;
  s.nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  s.version = metrics.version();
  s.deadlineText = metrics.deadlineText();
  s.deadlineSeconds = metrics.deadlineSeconds();
  for (std::size_t i = 0; i < s.submissions.size(); ++i) {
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
  recent.toMinute = nowMinute + 1;
  recent.fromMinute = recent.toMinute - plotHours * 60;
  recent.counts = metrics.arrivalsPerMinute(recent.fromMinute, recent.toMinute);
  s.plots.push_back(std::move(recent));
  std::int64_t deadlineMinute = floorDiv(s.deadlineSeconds, 60);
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

std::string renderArrivalsSvg(const ArrivalsPlot& plot, std::int64_t deadlineSeconds) {
  constexpr double width = 760, height = 230, left = 44, right = 24, top = 28, bottom = 26;
  const double plotWidth = width - left - right;
  const double plotHeight = height - top - bottom;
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
  double scale = top10;
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    if (top10 * m >= highest) {
      scale = top10 * m;
      break;
    }
  }

  auto x = [&](std::int64_t minute) {
    return left + static_cast<double>(minute - plot.fromMinute) * step;
  };
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" role=\"img\" viewBox=\"0 0 " +
                    number(width, 0) + " " + number(height, 0) + "\" width=\"" +
                    number(width, 0) + "\" height=\"" + number(height, 0) +
                    "\" class=\"arrivals\" data-total=\"" + std::to_string(total) + "\">";
  svg += "<title>" + escapeHtml(plot.title) + "</title>";
  svg += "<text x=\"" + number(left, 0) + "\" y=\"16\" font-size=\"13\" fill=\"#222\">" +
         escapeHtml(plot.title) + "; razem " + std::to_string(total) + "</text>";
  svg += "<rect x=\"" + number(left, 1) + "\" y=\"" + number(top, 1) + "\" width=\"" +
         number(plotWidth, 1) + "\" height=\"" + number(plotHeight, 1) +
         "\" fill=\"#fff\" stroke=\"#ccc\"/>";
  // Horizontal lines at 0, half and the top of the scale.
  for (double fraction : {0.0, 0.5, 1.0}) {
    if (fraction == 0.5 && scale < 2) continue;  // counts are whole: no line at 0.5
    double y = top + plotHeight * (1 - fraction);
    svg += "<line x1=\"" + number(left, 1) + "\" x2=\"" + number(left + plotWidth, 1) +
           "\" y1=\"" + number(y, 1) + "\" y2=\"" + number(y, 1) +
           "\" stroke=\"#eee\"/><text x=\"" + number(left - 4, 1) + "\" y=\"" +
           number(y + 4, 1) + "\" font-size=\"11\" text-anchor=\"end\" fill=\"#555\">" +
           formatSampleValue(scale * fraction) + "</text>";
  }
  // Hour marks (half hours on short plots), labelled with the UTC time.
  std::int64_t tick = minutes > 240 ? 60 : 30;
  for (std::int64_t m = plot.fromMinute + (tick - plot.fromMinute % tick) % tick; m <= plot.toMinute;
       m += tick) {
    svg += "<line x1=\"" + number(x(m), 1) + "\" x2=\"" + number(x(m), 1) + "\" y1=\"" +
           number(top + plotHeight, 1) + "\" y2=\"" + number(top + plotHeight + 4, 1) +
           "\" stroke=\"#888\"/><text x=\"" + number(x(m), 1) + "\" y=\"" +
           number(height - 8, 1) + "\" font-size=\"11\" text-anchor=\"middle\" fill=\"#555\">" +
           clockOfMinute(m) + "</text>";
  }
  for (const auto& [minute, count] : plot.counts) {
    double h = plotHeight * static_cast<double>(count) / scale;
    svg += "<rect class=\"bar\" x=\"" + number(x(minute), 2) + "\" y=\"" +
           number(top + plotHeight - h, 2) + "\" width=\"" +
           number(std::max(step, 1.0), 2) + "\" height=\"" + number(h, 2) +
           "\" fill=\"#2e6da4\"><title>" + clockOfMinute(minute) + " UTC: " +
           std::to_string(count) + "</title></rect>";
  }
  std::int64_t deadlineMinute = floorDiv(deadlineSeconds, 60);
  if (deadlineMinute >= plot.fromMinute && deadlineMinute <= plot.toMinute) {
    double dx = x(deadlineMinute);
    svg += "<line x1=\"" + number(dx, 1) + "\" x2=\"" + number(dx, 1) + "\" y1=\"" +
           number(top, 1) + "\" y2=\"" + number(top + plotHeight, 1) +
           "\" stroke=\"#c0392b\" stroke-width=\"2\"/><text x=\"" + number(dx + 3, 1) +
           "\" y=\"" + number(top + 12, 1) + "\" font-size=\"11\" fill=\"#c0392b\">termin</text>";
  }
  return svg + "</svg>";
}

std::shared_ptr<const RenderedStatus> StatusCache::get(
    const CollectorMetrics& metrics, const std::function<LiveFigures()>& live,
    std::chrono::system_clock::time_point now, std::chrono::steady_clock::time_point steadyNow) {
  const std::int64_t second =
      floorDiv(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count(),
               1000);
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
    std::atomic<bool>& flag;
    ~Release() { flag.store(false, std::memory_order_release); }
  } release{building_};
  {
    std::lock_guard lock(mutex_);
    // Another request may have built this second's while this one looked.
    if (latest_ && latest_->second == second) return latest_;
  }
  auto fresh = build();
  std::lock_guard lock(mutex_);
  latest_ = fresh;
  return fresh;
}

const std::string& statusPagePolicy() {
  static const std::string policy =
      "default-src 'none'; script-src " + cspHashSource(script) + "; style-src " +
      cspHashSource(style) +
      "; connect-src 'self'; img-src 'self' data:; base-uri 'none'; form-action 'none'; "
      "frame-ancestors 'none'";
  return policy;
}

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

std::string renderStatusPage(const StatusSnapshot& s) {
  Fragments f = buildFragments(s);
  std::string page;
  page.reserve(16384);
  page += "<!DOCTYPE html>\n<html lang=\"pl\">\n<head>\n<meta charset=\"utf-8\">\n"
          "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
          "<title>Kelvra: stan zbierania zgłoszeń</title>\n<style>";
  page += style;
  page += "</style>\n</head>\n<body data-deadline-ms=\"" + std::to_string(s.deadlineSeconds * 1000) +
          "\">\n";
  page += "<h1>Stan zbierania zgłoszeń</h1>\n<p class=\"meta\">kelvra-collector " +
          escapeHtml(s.version) + " · stan z " + field(f, "updated") +
          " · <span id=\"conn\">migawka z chwili wczytania; bez JavaScriptu strona się nie "
          "odświeża</span></p>\n<div class=\"cards\">\n";

  page += "<section id=\"totals\"><h2>Zgłoszenia od startu serwera</h2><table>\n";
  for (std::size_t i = 0; i < kindLabels.size(); ++i) {
    page += "<tr><td>" + std::string(kindLabels[i]) + "</td><td class=\"n\">" +
            field(f, submissionKindNames[i]) + "</td></tr>\n";
  }
  page += "</table><h2>W bazie danych</h2><table>\n<tr><td>w terminie</td><td class=\"n\">" +
          field(f, "stored_in_time") + "</td></tr>\n<tr><td>po terminie</td><td class=\"n\">" +
          field(f, "stored_late") + "</td></tr>\n</table></section>\n";

  page += "<section><h2>Termin</h2><p class=\"big\">" + escapeHtml(s.deadlineText) +
          " 00:00:00 UTC</p><p class=\"big\">" + field(f, "left") + "</p>"
          "<h2>Zegar serwera</h2><p>" + field(f, "clock") + "</p>"
          "<h2>Stan</h2><p>" + field(f, "health") + "</p></section>\n";

  page += "<section><h2>Zapis w bazie (ostatnia minuta)</h2><table>\n"
          "<tr><td>mediana (p50)</td><td class=\"n\">" + field(f, "p50") + "</td></tr>\n"
          "<tr><td>p99</td><td class=\"n\">" + field(f, "p99") + "</td></tr>\n"
          "<tr><td>zapisów</td><td class=\"n\">" + field(f, "commits") + "</td></tr>\n"
          "<tr><td>nieudanych zapisów od startu</td><td class=\"n\">" +
          field(f, "commit_failures") + "</td></tr>\n"
          "<tr><td>otwarte połączenia</td><td class=\"n\">" + field(f, "connections") +
          "</td></tr>\n<tr><td>czekające na zapis</td><td class=\"n\">" + field(f, "queued") +
          "</td></tr>\n</table></section>\n</div>\n";

  if (s.publicLog) {
    page += "<section class=\"plots\"><h2>Dziennik publiczny</h2><p>Klucz weryfikacyjny "
            "(opublikuj go w ogłoszeniu etapu): <code id=\"log_key\">" +
            escapeHtml(s.publicLog->verifierKey) + "</code></p><p>Wpisów w ostatnim punkcie "
            "kontrolnym: " + field(f, "log_size") + "</p><p>Punkt kontrolny terminu:</p><pre>" +
            field(f, "log_deadline") + "</pre></section>\n";
  }
  page += "<section class=\"plots\"><h2>Nadejścia</h2><div id=\"plots\">" + f.plots +
          "</div></section>\n";
  page += "<section><h2>Ostatnie błędy</h2><ul id=\"failures\" class=\"failures\">" + f.failures +
          "</ul></section>\n";
  page += "<script>";
  page += script;
  page += "</script>\n</body>\n</html>\n";
  return page;
}

}  // namespace kelvra::collector
