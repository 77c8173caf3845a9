#include "date_gate.h"

#include "build_config.h"
#include "prompt.h"

namespace kelvra {

// A deadline that names no day of the calendar, such as 31.11.2025, would
// give a program that never asks the contest question: such a build stops
// here. The configure step compiles this file once to say so early.
static_assert(parseDeadline(contestDeadline).has_value(),
              "KELVRA_CONTEST_DEADLINE is not a real date written as DD.MM.YYYY");

bool checkDate(std::chrono::system_clock::time_point now,
               std::string_view deadlineText) {
  auto deadline = parseDeadline(deadlineText);
  if (!deadline) return true;
  // Whole seconds, fraction dropped toward the past: the second that starts
  // at the deadline still counts as within it.
  auto nowSeconds =
      std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  return nowSeconds <= *deadline;
}

bool passDateGate(std::chrono::system_clock::time_point now, int inputFd,
                  std::ostream& out) {
  if (checkDate(now, contestDeadline)) return true;
  return askQuestion(contestQuestion, inputFd, out);
}

}  // namespace kelvra
