// What every store promises, whatever its database (store.h): the cases of
// store_contract_test.cc, run once per database by the test executable that
// can start it. A database is made fresh for each case.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "store/store.h"

namespace kelvra::collector::testing {

/// The `n`th checksum of a case: `n` in lower-case hex, 64 digits.
inline std::string checksumOf(int n) {
  char text[65];
  std::snprintf(text, sizeof text, "%064x", n);
  return text;
}

/// Every row of `store` in its order of arrival.
inline std::vector<Row> allRows(Store& store) {
  std::vector<Row> rows;
  std::string error;
  EXPECT_TRUE(store.forEachRow([&rows](const Row& r) { rows.push_back(r); }, error)) << error;
  return rows;
}

/// A way the database can be made to fail every commit until turned off
/// again, and a fragment of the error it then gives (empty: any will do).
struct CommitFault {
  std::string name;
  std::string says;
  std::function<void(bool on)> turn;
};

/// One fresh database of a backend, for one case.
class ContractDatabase {
 public:
  virtual ~ContractDatabase() = default;
  /// A store opened for writing on this database; every call opens the
  /// same database again. Null (with a test failure) when it cannot.
  virtual std::unique_ptr<Store> open() = 0;
  /// The ways this database can fail commits.
  virtual std::vector<CommitFault> faults() = 0;
};

/// A backend under the contract: its name (in the cases' names) and how a
/// fresh database of it is made, null when it cannot be (the case is then
/// skipped, with `why`).
struct StoreBackend {
  std::string name;
  std::function<std::unique_ptr<ContractDatabase>(std::string& why)> make;
};

inline std::string backendName(const ::testing::TestParamInfo<StoreBackend>& info) {
  return info.param.name;
}

/// The backend as GoogleTest lists a case (its name, never its bytes, which
/// differ from build to build).
inline void PrintTo(const StoreBackend& backend, std::ostream* os) { *os << backend.name; }

class StoreContractTest : public ::testing::TestWithParam<StoreBackend> {
 protected:
  void SetUp() override {
    std::string why;
    db_ = GetParam().make(why);
    if (!db_) GTEST_SKIP() << why;
  }
  std::unique_ptr<ContractDatabase> db_;
};

}  // namespace kelvra::collector::testing
