#include "date_gate.h"

#include "build_config.h"
#include "prompt.h"

namespace kelvra {

namespace {

// Reads exactly `digits` decimal digits at `pos`.
std::optional<int> readNumber(std::string_view text, std::size_t pos,
                              std::size_t digits) {
  if (pos + digits > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + digits; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

std::optional<std::int64_t> parseDeadline(std::string_view text) {
  // "DD.MM.YYYY": exactly ten characters.
  if (text.size() != 10 || text[2] != '.' || text[5] != '.') return std::nullopt;
  auto day = readNumber(text, 0, 2);
  auto month = readNumber(text, 3, 2);
  auto year = readNumber(text, 6, 4);
  if (!day || !month || !year) return std::nullopt;

  std::chrono::year_month_day date{std::chrono::year{*year},
                                   std::chrono::month{static_cast<unsigned>(*month)},
                                   std::chrono::day{static_cast<unsigned>(*day)}};
  if (!date.ok()) return std::nullopt;
  auto midnight = std::chrono::sys_days{date};
  return std::chrono::duration_cast<std::chrono::seconds>(midnight.time_since_epoch())
      .count();
}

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
