/*
 * Turns a parsed invocation into one audit and an exit status. Key, source and state directory are
 * settled first, so a bad argument ends the run before anything is fetched from the log. The audit
 * then runs against the saved state, and its result feeds the new state, the CSV, the summary and
 * the proof, in that order. Each failure leaves through one helper that prints a single line and
 * yields the status to return.
 */
#include "tlog/audit_command.h"

#include <chrono>
#include <fstream>

#include "deadline.h"
#include "tlog/audit.h"
#include "tlog/audit_http.h"
#include "text.h"

namespace kelvra::tlog {

namespace {

int fail(std::ostream& err, std::string_view message, int status = 1) {
  err << "kelvra-collector: audit: " << quotableLine(message) << std::endl;
  return status;
}

// One line on a terminal that the next one overwrites, at most every
// quarter of a second; cleared when the audit ends.
class ProgressLine {
 public:
  explicit ProgressLine(std::ostream& err) : err_(err) {}
  ~ProgressLine() { clear(); }

  void show(const AuditProgress& p) {
    const auto now = std::chrono::steady_clock::now();
    // The update where entries equals size skips the throttle, so the line can end on 100 %.
    if (shown_ && now - last_ < std::chrono::milliseconds(250) && p.entries != p.size) return;
    last_ = now;
    // An empty tree counts as complete, which also avoids dividing by zero; 1 of 3 entries shows
    // 33, as the division truncates.
    const unsigned percent =
        p.size == 0 ? 100 : static_cast<unsigned>(p.entries * 100 / p.size);
    err_ << "\raudit: " << p.entries << " of " << p.size << " entries checked (" << percent
         << " %), " << (p.bytes >> 20) << " MiB read\x1b[K" << std::flush;
    shown_ = true;
  }

  void clear() {
    if (!shown_) return;
    err_ << "\r\x1b[K" << std::flush;
    shown_ = false;
  }

 private:
  std::ostream& err_;
  std::chrono::steady_clock::time_point last_{};
  bool shown_ = false;
};

}  // namespace

// The header repeats the number as a literal instead of including tlog/audit.h; if the two drift
// apart, the build stops here.
static_assert(AuditInvocation{}.maxEntries == defaultMaxEntries,
              "the command's default is the library's");

int runAuditCommand(const AuditInvocation& inv, std::ostream& out, std::ostream& err,
                    bool errIsTerminal) {
  std::string error;
  auto key = readVerifierKeyArgument(inv.verifierKey, error);
  if (!key) return fail(err, error);
  AuditConfig config;
  config.key = *key;
  if (!inv.deadline.empty()) config.deadlineSeconds = kelvra::parseDeadline(inv.deadline);
  config.nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  config.maxEntries = inv.maxEntries;
  // Zero leaves maxTime unset, which means no limit rather than a limit of no time.
  if (inv.maxTimeSeconds != 0) config.maxTime = std::chrono::seconds(inv.maxTimeSeconds);
  ProgressLine progress(err);
  if (errIsTerminal) config.progress = [&progress](const AuditProgress& p) { progress.show(p); };

  std::unique_ptr<LogSource> source;
  if (looksLikeUrl(inv.log)) {
    source = httpSource(inv.log, error);
    if (!source) return fail(err, error);
  } else {
    source = directorySource(inv.log);
  }

  std::string stateDir;
  if (inv.stateDir) {
    stateDir = *inv.stateDir;
  } else if (auto dir = defaultStateDir(config.key)) {
    stateDir = *dir;
  } else {
    return fail(err, "neither XDG_STATE_HOME nor HOME is set: give --state DIR");
  }
  AuditState previous;
  if (!readAuditState(stateDir, previous, error)) return fail(err, error);

  AuditResult result;
  const bool passed = auditLog(*source, config, previous, result, error);
  // Erased before anything else is printed, or an error line would start behind the leftover
  // progress text.
  progress.clear();
  if (!passed) return fail(err, error);
  // Saved before the CSV and the proof, so a failure in either still leaves this checkpoint as the
  // next audit's starting point.
  if (!writeAuditState(stateDir, result.nextState(), error)) return fail(err, error);

  // With the CSV on standard output, what is said for people goes to
  // standard error.
  const bool csvToStdout = inv.csv && *inv.csv == "-";
  std::ostream& info = csvToStdout ? err : out;
  if (inv.csv) {
    if (csvToStdout) {
      writeOnTimeCsv(result, out);
      out.flush();
      if (!out) return fail(err, "cannot write the CSV to standard output");
    } else {
      std::ofstream file(*inv.csv, std::ios::binary | std::ios::trunc);
      if (file) writeOnTimeCsv(result, file);
      // Closing flushes the buffer, so a write error that shows only then, such as a full disk, is
      // caught by the test below; a failed open is caught there too.
      file.close();
      if (!file) return fail(err, "cannot write --csv " + *inv.csv);
    }
  }
  info << auditSummary(result, source->where());
  if (inv.prove) {
    std::string report;
    if (!proveChecksum(result, *inv.prove, report, error)) {
      info.flush();
      // Looking the checksum up again tells the two failures apart: present but unproven gives 1,
      // absent gives 3.
      return fail(err, error, result.find(*inv.prove) ? 1 : 3);
    }
    info << report;
  }
  info.flush();
  return info ? 0 : 1;
}

}  // namespace kelvra::tlog
