#include "server/address_quota.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ip_address.h"
#include "store/store.h"

namespace kelvra::collector {
namespace {

TEST(AddressQuota, CountsOnlyWhatWasCreated) {
  // Each step: reserve (and what it must give), then, when granted, settle
  // with `created`; then what the address has stored and reserved.
  struct Step {
    bool created;
    bool granted;
    std::uint64_t stored;
  };
  AddressQuota quota(3);
  const std::vector<Step> steps = {
      {true, true, 1},
      {false, true, 1},  // a repeat, or a failed commit: its place comes back
      {true, true, 2},
      {true, true, 3},
      {true, false, 3},  // the limit is reached
      {false, false, 3},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    bool granted = quota.reserve("192.0.2.1");
    EXPECT_EQ(granted, steps[i].granted);
    if (granted) quota.settle("192.0.2.1", steps[i].created);
    EXPECT_EQ(quota.stored("192.0.2.1"), steps[i].stored);
    EXPECT_EQ(quota.reserved("192.0.2.1"), 0u);
  }
  EXPECT_TRUE(quota.reserve("192.0.2.2"));  // another address has its own count
  EXPECT_TRUE(quota.reserve("2001:db8::1"));
}

TEST(AddressLimitKey, IPv6CountsByItsSlash64) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"192.0.2.1", "192.0.2.1"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:a:b:c:d", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},  // the next /64 is another contestant
      {"2001:db8::", "2001:db8::/64"},
      {"::1", "::/64"},
      {"fe80::1:2:3:4", "fe80::/64"},
      {"::ffff:192.0.2.7", "192.0.2.7"},  // IPv4-mapped: the IPv4 address
      {"unix", "unix"},                   // not an address: as it is
      {"", ""},
  };
  for (const auto& [address, key] : cases) {
    SCOPED_TRACE(address);
    EXPECT_EQ(addressLimitKey(address), key);
  }
}

TEST(AddressQuota, OneIPv6HostCountsOncePerSlash64) {
  // A host given 2001:db8:1:2::/64 sends from a new address each time: the
  // limit holds for the whole /64, while the next /64 is counted apart.
  AddressQuota quota(3);
  quota.addStored("2001:db8:1:2::10", 1);
  for (int i = 1; i <= 2; ++i) {
    std::string address = "2001:db8:1:2:" + std::to_string(i) + "::" + std::to_string(i);
    ASSERT_TRUE(quota.reserve(address)) << address;
    quota.settle(address, true);
  }
  EXPECT_FALSE(quota.reserve("2001:db8:1:2:ffff::9"));
  EXPECT_EQ(quota.stored("2001:db8:1:2::"), 3u);
  EXPECT_TRUE(quota.firstRefusal("2001:db8:1:2::abcd"));
  EXPECT_FALSE(quota.firstRefusal("2001:db8:1:2::1234"));  // the same /64, logged once
  EXPECT_TRUE(quota.reserve("2001:db8:1:3::1"));
  quota.settle("2001:db8:1:3::1", false);
  EXPECT_TRUE(quota.reserve("192.0.2.1"));
  quota.settle("192.0.2.1", false);
}

TEST(AddressQuota, PendingReservationsCountAgainstTheLimit) {
  AddressQuota quota(2);
  EXPECT_TRUE(quota.reserve("192.0.2.1"));
  EXPECT_TRUE(quota.reserve("192.0.2.1"));
  EXPECT_FALSE(quota.reserve("192.0.2.1"));  // two wait for their commit
  quota.settle("192.0.2.1", false);          // one was a repeat
  EXPECT_TRUE(quota.reserve("192.0.2.1"));
  quota.settle("192.0.2.1", true);
  quota.settle("192.0.2.1", true);
  EXPECT_FALSE(quota.reserve("192.0.2.1"));
  EXPECT_EQ(quota.stored("192.0.2.1"), 2u);
}

TEST(AddressQuota, RowsStoredBeforeCount) {
  AddressQuota quota(5);
  quota.addStored("192.0.2.1", 4);
  quota.addStored("192.0.2.1", 1);
  quota.addStored("192.0.2.2", 3);
  EXPECT_FALSE(quota.reserve("192.0.2.1"));
  EXPECT_TRUE(quota.reserve("192.0.2.2"));
  EXPECT_TRUE(quota.reserve("192.0.2.2"));
  EXPECT_FALSE(quota.reserve("192.0.2.2"));
}

TEST(AddressQuota, ZeroMeansNoLimit) {
  AddressQuota quota(0);
  quota.addStored("192.0.2.1", 1000000);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(quota.reserve("192.0.2.1"));
    quota.settle("192.0.2.1", true);
  }
}

TEST(AddressQuota, EachAddressRefusedIsLoggedOnce) {
  AddressQuota quota(1);
  EXPECT_TRUE(quota.firstRefusal("192.0.2.1"));
  EXPECT_FALSE(quota.firstRefusal("192.0.2.1"));
  EXPECT_TRUE(quota.firstRefusal("192.0.2.2"));
}

TEST(AddressQuota, ConcurrentBurstStoresNoMoreThanTheLimit) {
  // Threads (the event loops) reserve for one address at once while
  // others settle (the writer): however they interleave, no more than the
  // limit is ever granted and stored.
  constexpr std::uint64_t limit = 500;
  AddressQuota quota(limit);
  std::atomic<std::uint64_t> granted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (!quota.reserve("198.51.100.7")) continue;
        granted.fetch_add(1);
        quota.settle("198.51.100.7", true);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(granted.load(), limit);
  EXPECT_EQ(quota.stored("198.51.100.7"), limit);
  EXPECT_EQ(quota.reserved("198.51.100.7"), 0u);
}

// A store without a count of its own: counted from its rows.
class RowsOnlyStore : public Store {
 public:
  explicit RowsOnlyStore(std::vector<std::string> addresses) : addresses_(std::move(addresses)) {}
  BatchResult commitBatch(std::span<const Submission>) override { return {}; }
  FindResult find(std::string_view) override { return {}; }
  bool forEachRow(const std::function<void(const Row&)>& visit, std::string&) override {
    for (const std::string& address : addresses_) visit(Row{0, "", 0, "", false, address});
    return true;
  }
  bool healthy() override { return true; }

 private:
  std::vector<std::string> addresses_;
};

TEST(AddressQuota, StoreCountsRowsByAddressFromItsRowsByDefault) {
  RowsOnlyStore store({"192.0.2.1", "2001:db8::1", "192.0.2.1", "192.0.2.1"});
  std::map<std::string, std::uint64_t> counts;
  std::string error;
  ASSERT_TRUE(store.countRowsByAddress(
      [&counts](const std::string& address, std::uint64_t rows) { counts[address] += rows; },
      error));
  EXPECT_EQ(counts, (std::map<std::string, std::uint64_t>{{"192.0.2.1", 3}, {"2001:db8::1", 1}}));
}

}  // namespace
}  // namespace kelvra::collector
