/*
 * Checks passDateGate just before and after it starts asking, with one pipe as input for three
 * calls in a fixed order.
 */
#include "date_gate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "time_points.h"

namespace kelvra {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

using testing::at;

constexpr auto deadlineDay = 2025y / November / 21d;

TEST(DateGateTest, GateAsksOnlyAfterTheDeadline) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "t\n", 2), 2);
  ::close(fds[1]);

  std::ostringstream before;
  // This call must leave the "t" unread. If it took the line, the next call would meet end of
  // input and return false.
  EXPECT_TRUE(passDateGate(at(deadlineDay, 900ms), fds[0], before));
  EXPECT_EQ(before.str(), "");

  std::ostringstream after;
  EXPECT_TRUE(passDateGate(at(deadlineDay, 1s), fds[0], after));
  EXPECT_EQ(after.str(), std::string(contestQuestion) + "\n");

  std::ostringstream atEnd;  // the pipe is now at its end: no
  EXPECT_FALSE(passDateGate(at(deadlineDay, 1s), fds[0], atEnd));
  ::close(fds[0]);
}

}  // namespace
}  // namespace kelvra
