// The deadline rule both programs share: a stage's deadline is written
// DD.MM.YYYY and is 00:00:00 UTC that day; an instant is within it while its
// whole second is not later. Knows no build configuration.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kelvra {

/// Reads a DD.MM.YYYY date as seconds since the Unix epoch at 00:00:00 UTC
/// that day. Gives nothing for any other text or an impossible date. Usable
/// at compile time: the build refuses a deadline that it cannot read.
constexpr std::optional<std::int64_t> parseDeadline(std::string_view text) {
  // Exactly `digits` decimal digits at `pos`.
  auto number = [text](std::size_t pos, std::size_t digits) -> std::optional<int> {
    int value = 0;
    for (std::size_t i = pos; i < pos + digits; ++i) {
      char c = text[i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    return value;
  };
  // "DD.MM.YYYY": exactly ten characters.
  if (text.size() != 10 || text[2] != '.' || text[5] != '.') return std::nullopt;
  auto day = number(0, 2);
  auto month = number(3, 2);
  auto year = number(6, 4);
  if (!day || !month || !year) return std::nullopt;

  std::chrono::year_month_day date{std::chrono::year{*year},
                                   std::chrono::month{static_cast<unsigned>(*month)},
                                   std::chrono::day{static_cast<unsigned>(*day)}};
  if (!date.ok()) return std::nullopt;
  auto midnight = std::chrono::sys_days{date};
  return std::chrono::duration_cast<std::chrono::seconds>(midnight.time_since_epoch())
      .count();
}

/// True while `now`, in whole seconds, is not later than the deadline in
/// `deadlineText`. An unreadable deadline counts as not yet passed.
bool checkDate(std::chrono::system_clock::time_point now,
               std::string_view deadlineText);

}  // namespace kelvra
