// The contest date gate. A build serves one stage; once its deadline has
// passed, the program asks whether it is being used for the right contest.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string_view>

namespace kelvra {

/// The question asked once the deadline has passed.
inline constexpr std::string_view contestQuestion =
    "Ta aplikacja służy do wysyłania rozwiązań rozwiązań na etap szkolny 32. "
    "Kelvra. Czy to poprawny konkurs? [t/N] > ";

/// Reads a DD.MM.YYYY date as seconds since the Unix epoch at 00:00:00 UTC
/// that day. Gives nothing for any other text or an impossible date.
std::optional<std::int64_t> parseDeadline(std::string_view text);

/// True while `now`, in whole seconds, is not later than the deadline in
/// `deadlineText`. An unreadable deadline counts as not yet passed.
bool checkDate(std::chrono::system_clock::time_point now,
               std::string_view deadlineText);

/// The gate at the start of the program: true when the run may go on,
/// which after the deadline takes a yes to the contest question.
bool passDateGate(std::chrono::system_clock::time_point now, int inputFd,
                  std::ostream& out);

}  // namespace kelvra
