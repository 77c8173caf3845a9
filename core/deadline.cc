#include "deadline.h"

namespace kelvra {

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

}  // namespace kelvra
