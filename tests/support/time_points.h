// Test support for the unit tests of both programs: instants written as a
// calendar day and a time into it, UTC.
#pragma once

#include <chrono>

namespace kelvra::testing {

/// `time` after 00:00:00 UTC of `day`, as the system clock counts.
inline std::chrono::system_clock::time_point at(
    std::chrono::sys_days day, std::chrono::system_clock::duration time = {}) {
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(day) + time;
}

}  // namespace kelvra::testing
