#include "iso_time.h"

#include <gtest/gtest.h>

namespace kelvra {
namespace {

TEST(IsoTimeTest, MillisecondsInUtc) {
  EXPECT_EQ(formatISOMillis(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(formatISOMillis(1763681467123), "2025-11-20T23:31:07.123Z");
  EXPECT_EQ(formatISOMillis(1763683199999), "2025-11-20T23:59:59.999Z");
  EXPECT_EQ(formatISOMillis(1709164800000 + 86399999), "2024-02-29T23:59:59.999Z");
  // Before the epoch the millisecond still counts forward within its second.
  EXPECT_EQ(formatISOMillis(-1), "1969-12-31T23:59:59.999Z");
  // Past four digits of year: the general form, still exact.
  EXPECT_EQ(formatISOMillis(253402300800000), "10000-01-01T00:00:00.000Z");
}

}  // namespace
}  // namespace kelvra
