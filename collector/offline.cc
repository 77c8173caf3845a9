#include "offline.h"

#include <chrono>
#include <cstdio>

#include "file_checksum.h"
#include "submission_rules.h"

namespace kelvra::collector {

int verifySolutions(Store& store, const std::vector<std::string>& files, std::ostream& out,
                    std::ostream& err) {
  int status = 0;
  for (const std::string& fn : files) {
    // The contestants' own check and checksum: a file their program refuses
    // is refused here with the same words.
    FileCheck check = kelvra::checkFile(fn);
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

std::string formatISOMillis(std::int64_t ms) {
  using namespace std::chrono;
  sys_time<milliseconds> t{milliseconds(ms)};
  sys_days day = floor<days>(t);
  year_month_day date(day);
  hh_mm_ss<milliseconds> time(t - day);
  char out[80];
  std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02ld:%02ld:%02ld.%03ldZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<long>(time.hours().count()),
                static_cast<long>(time.minutes().count()), static_cast<long>(time.seconds().count()),
                static_cast<long>(time.subseconds().count()));
  return out;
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
