/*
 * Pins the deadline rule at its edges: which texts parse, which second is the last one within, and
 * what an unreadable text leads to. Parsing is checked both by the compiler and at run time, while
 * checkDate gets fixed instants, so no result depends on the clock.
 */
#include "deadline.h"

#include <gtest/gtest.h>

#include "time_points.h"

namespace kelvra {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

using testing::at;

constexpr auto deadlineDay = 2025y / November / 21d;

// The parser works at compile time, where the build checks its deadline.
static_assert(parseDeadline("21.11.2025") == 1763683200);
static_assert(!parseDeadline("31.11.2025").has_value());
static_assert(!parseDeadline("29.02.2025").has_value());

TEST(DeadlineTest, ParsesDayMonthYearAtMidnightUtc) {
  EXPECT_EQ(parseDeadline("21.11.2025"), 1763683200);
  // The epoch itself is a valid date: its value 0 differs from no value.
  EXPECT_EQ(parseDeadline("01.01.1970"), 0);
  EXPECT_EQ(parseDeadline("29.02.2024"), 1709164800);
  // Some of these have the right length and dots and fail later: "+1.11.2025" at a character that
  // is no digit, "29.02.1900" in the calendar, as 1900 was no leap year.
  for (const char* bad : {"", "21.11.25", "2025-11-21", "1.11.2025", "21.13.2025",
                          "32.01.2025", "29.02.2025", "00.11.2025", "21.11.2025 ",
                          "21/11/2025", "+1.11.2025", "21.11.20x5", "31.11.2025", "31.04.2030",
                          "29.02.1900", "21.00.2025", "-1.11.2025"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parseDeadline(bad), std::nullopt);
  }
}

TEST(DeadlineTest, WholeSecondOfTheDeadlineStillCounts) {
  static const struct {
    system_clock::time_point now;
    bool within;
  } cases[] = {
      {at(2025y / November / 20d, 23h + 59min + 59s), true},
      {at(deadlineDay), true},
      {at(deadlineDay, 900ms), true},
      {at(deadlineDay, 999999us), true},
      {at(deadlineDay, 1s), false},
      {at(2026y / December / 15d), false},
      {at(1969y / December / 31d, 23h), true},  // before the epoch
  };
  // At 900 ms past the deadline the time floors to 1763683200, which equals it; one second past
  // gives 1763683201 and is out.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now.time_since_epoch().count());
    EXPECT_EQ(checkDate(c.now, "21.11.2025"), c.within);
  }
}

TEST(DeadlineTest, UnreadableDeadlineLetsTheProgramThrough) {
  EXPECT_TRUE(checkDate(at(2099y / January / 1d), "31.11.2025"));
  EXPECT_TRUE(checkDate(at(2099y / January / 1d), "jutro"));
}

}  // namespace
}  // namespace kelvra
