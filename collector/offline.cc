#include "offline.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <set>

#include "build_config.h"
#include "file_check.h"
#include "iso_time.h"
#include "rules/submission_rules.h"
#include "text.h"

namespace kelvra::collector {

namespace {

/// One verified file, as it will be printed.
struct Verdict {
  std::string name;                     // made printable
  std::optional<std::string> checksum;  // nothing: `failure` says why
  std::string failure;
  std::optional<Row> row;  // nothing: not stored
};

/// The file's checksum, or why there is none. Only regular files are read:
/// opening a FIFO would wait for a writer for good.
Verdict checkSolution(const std::string& fn) {
  Verdict v{printableLine(fn), std::nullopt, {}, std::nullopt};
  struct stat statFi {};
  if (::stat(fn.c_str(), &statFi) == 0 && !S_ISREG(statFi.st_mode)) {
    v.failure = "Błąd odczytu pliku: to nie jest zwykły plik";
    return v;
  }
  FileCheck check = kelvra::checkFile(fn, kelvra::maxFileSize);
  v.checksum = check.checksum;
  v.failure = printableLine(check.failure);
  return v;
}

/// One line on `err` when `out` could not take everything written to it.
bool checkWritten(std::ostream& out, std::ostream& err) {
  out << std::flush;
  if (out) return true;
  err << "kelvra-collector: writing the output failed (a full disk or a closed output); it is "
         "incomplete"
      << std::endl;
  return false;
}

}  // namespace

int verifySolutions(Store& store, const std::vector<std::string>& files, std::ostream& out,
                    std::ostream& err) {
  std::vector<Verdict> verdicts;
  std::set<std::string, std::less<>> notFound;
  for (const std::string& fn : files) {
    // The contestants' own check and checksum: a file their program refuses
    // is refused here with the same words.
    Verdict v = checkSolution(fn);
    if (v.checksum) {
      FindResult found = store.find(*v.checksum);
      if (!found.ok()) {
        err << "kelvra-collector: " << printableLine(found.error) << std::endl;
        return 1;
      }
      v.row = std::move(found.row);
      if (!v.row) notFound.insert(*v.checksum);
    }
    verdicts.push_back(std::move(v));
  }

  // "Not accepted" is the verdict that costs a contestant the task, and the
  // lookup went through an index that a damaged page can mislead while the
  // table still holds the row. One scan of the table confirms every such
  // verdict before it is printed; a disagreement is an error, not a verdict.
  if (!notFound.empty()) {
    std::string error;
    std::vector<std::string> inTable;
    bool scanned = store.forEachRow(
        [&notFound, &inTable](const Row& row) {
          if (notFound.count(row.sha256)) inTable.push_back(row.sha256);
        },
        error);
    if (!scanned) {
      err << "kelvra-collector: " << printableLine(error) << std::endl;
      return 1;
    }
    if (!inTable.empty()) {
      err << "kelvra-collector: the database is damaged: its index does not find " << inTable.front()
          << (inTable.size() > 1 ? " (and " + std::to_string(inTable.size() - 1) + " more)" : "")
          << ", which its table holds; run PRAGMA integrity_check and verify on a backup"
          << std::endl;
      return 1;
    }
  }

  int status = 0;
  for (const Verdict& v : verdicts) {
    out << v.name << ": ";
    if (!v.checksum) {
      out << v.failure << '\n';
      status = 1;
    } else if (!v.row) {
      out << *v.checksum << " nie przyjęto\n";
      status = 1;
    } else {
      if (v.row->late) status = 1;
      out << *v.checksum << ' ' << (v.row->late ? "spóźniona " : "przyjęto ")
          << formatReplyTime(v.row->receivedAtMs) << " UTC, potwierdzenie "
          << printableLine(v.row->receipt) << '\n';
    }
  }
  if (!checkWritten(out, err)) return 1;
  return status;
}

int exportRows(Store& store, std::ostream& out, std::ostream& err) {
  // Read, then write: the rows are read into memory first, so that an
  // output nobody reads (a pager left open, a stalled pipe) never holds
  // the database's read transaction, which would keep the server's log
  // from being checkpointed for as long.
  std::string text = "sha256,received_at,receipt,late,remote_addr\r\n";
  std::string error;
  bool ok = store.forEachRow(
      [&text](const Row& row) {
        text += csvField(row.sha256);
        text += ',';
        text += formatISOMillis(row.receivedAtMs);
        text += ',';
        text += csvField(row.receipt);
        text += row.late ? ",1," : ",0,";
        text += csvField(row.remoteAddr);
        text += "\r\n";
      },
      error);
  out << text;
  if (!checkWritten(out, err)) return 1;
  if (!ok) {
    err << "kelvra-collector: " << printableLine(error) << std::endl;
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
