/*
 * Asks the contest question only when checkDate rejects `now`; otherwise nothing is printed or
 * read.
 */
#include "date_gate.h"

#include "build_config.h"
#include "prompt.h"

namespace kelvra {

bool passDateGate(std::chrono::system_clock::time_point now, int inputFd,
                  std::ostream& out) {
  if (checkDate(now, contestDeadline)) return true;
  return askQuestion(contestQuestion, inputFd, out);
}

}  // namespace kelvra
