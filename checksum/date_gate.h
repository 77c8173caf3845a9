// The contest date gate. A build serves one stage; once its deadline has
// passed, the program asks whether it is being used for the right contest.
#pragma once

#include <chrono>
#include <ostream>
#include <string_view>

#include "deadline.h"

namespace kelvra {

/// The question asked once the deadline has passed.
inline constexpr std::string_view contestQuestion =
    "Ta aplikacja służy do wysyłania rozwiązań rozwiązań na etap szkolny 32. "
    "Kelvra. Czy to poprawny konkurs? [t/N] > ";

/// The gate at the start of the program: true when the run may go on,
/// which after the deadline takes a yes to the contest question.
bool passDateGate(std::chrono::system_clock::time_point now, int inputFd,
                  std::ostream& out);

}  // namespace kelvra
