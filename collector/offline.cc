#include "offline.h"

#include <chrono>
#include <cstdio>

#include "build_config.h"
#include "file_check.h"
#include "submission_rules.h"

namespace kelvra::collector {

int verifySolutions(Store& store, const std::vector<std::string>& files, std::ostream& out,
                    std::ostream& err) {
  int status = 0;
  for (const std::string& fn : files) {
    // The contestants' own check and checksum: a file their program refuses
    // is refused here with the same words.
    FileCheck check = kelvra::checkFile(fn, kelvra::maxFileSize);
    if (!check.checksum) {
      out << fn << ": " << check.failure << '\n';
      status = 1;
      continue;
    }
    FindResult found = store.find(*check.checksum);
    if (!found.ok()) {
      out << std::flush;
      err << "kelvra-collector: " << found.error << '\n';
      return 1;
    }
    out << fn << ": " << *check.checksum << ' ';
    if (!found.row) {
      out << "nie przyjęto\n";
      status = 1;
      continue;
    }
    if (found.row->late) status = 1;
    out << (found.row->late ? "spóźniona " : "przyjęto ") << formatReplyTime(found.row->receivedAtMs)
        << " UTC, potwierdzenie " << found.row->receipt << '\n';
  }
  out << std::flush;
  return status;
}

int exportRows(Store& store, std::ostream& out, std::ostream& err) {
  out << "sha256,received_at,receipt,late,remote_addr\r\n";
  std::string error;
  bool ok = store.forEachRow(
      [&out](const Row& row) {
        out << csvField(row.sha256) << ',' << formatISOMillis(row.receivedAtMs) << ','
            << csvField(row.receipt) << ',' << (row.late ? '1' : '0') << ','
            << csvField(row.remoteAddr) << "\r\n";
      },
      error);
  out << std::flush;
  if (!ok) {
    err << "kelvra-collector: " << error << '\n';
    return 1;
  }
  return 0;
}


std::string csvField(std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(field);
  std::string quoted = "\"";
  for (char c : field) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

}  // namespace kelvra::collector
