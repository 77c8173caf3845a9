/*
 * Checks one file, reports it on a single line and sends the checksum only after a yes.
 */
#include "file_checksum.h"

#include "build_config.h"
#include "prompt.h"
#include "submission.h"

namespace kelvra {

void handleFile(const std::string& fn, int inputFd, std::ostream& out) {
  // Flushed first, so the name shows while checkFile works.
  out << fn << ": " << std::flush;
  FileCheck check = checkFile(fn, maxFileSize);
  if (!check.checksum) {
    out << check.failure << '\n' << std::flush;
    return;
  }
  out << *check.checksum << '\n' << std::flush;

  if (askQuestion(sendQuestion, inputFd, out)) {
    sendChecksumOverInternet(*check.checksum, out);
  }
}

}  // namespace kelvra
