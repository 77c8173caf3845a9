#include "tlog/audit_command.h"

#include <fstream>

#include "deadline.h"
#include "tlog/audit.h"
#include "tlog/audit_http.h"
#include "text.h"

namespace kelvra::tlog {

namespace {

int fail(std::ostream& err, std::string_view message, int status = 1) {
  err << "kelvra-collector: audit: " << printableLine(message) << std::endl;
  return status;
}

}  // namespace

int runAuditCommand(const AuditInvocation& inv, std::ostream& out, std::ostream& err) {
  std::string error;
  auto key = readVerifierKeyArgument(inv.verifierKey, error);
  if (!key) return fail(err, error);
  AuditConfig config;
  config.key = *key;
  if (!inv.deadline.empty()) config.deadlineSeconds = kelvra::parseDeadline(inv.deadline);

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
  if (!auditLog(*source, config, previous, result, error)) return fail(err, error);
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
      file.close();
      if (!file) return fail(err, "cannot write --csv " + *inv.csv);
    }
  }
  info << auditSummary(result, source->where());
  if (inv.prove) {
    std::string report;
    if (!proveChecksum(result, *inv.prove, report, error)) {
      info.flush();
      return fail(err, error, result.find(*inv.prove) ? 1 : 3);
    }
    info << report;
  }
  info.flush();
  return info ? 0 : 1;
}

}  // namespace kelvra::tlog
