// The receipts of the SQLite store: the permutation of a row's id under the
// database's key, skipping the codes an earlier layout drew at random.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>

#include "store/checksum_index.h"
#include "store/receipt.h"
#include "store/sqlite_connection.h"

namespace kelvra::collector::sqlite {

class ReceiptIssuer {
 public:
  /// Reads what issuing needs through the writer `c`: the receipt key, and
  /// every stored row into `index` (keeping the receipts drawn at random by
  /// an earlier layout, which new codes must avoid). Refuses a table whose
  /// ids or key were changed by hand so that new receipts could repeat old
  /// ones. Called once, before the store writes.
  bool load(Connection& c, ChecksumIndex& index, std::string& error);

  /// Gives `row` the first id from `id` on whose receipt no row has: the
  /// permutation of the id, unique among the permuted ones as ids are, and
  /// checked against the codes drawn at random for rows of an earlier
  /// layout (those ids are skipped for good; the skip is the same in every
  /// process, as key and drawn codes are the database's).
  bool assign(std::int64_t id, Row& row, std::string& error) const;

 private:
  /// How many of the last rows load() checks against the receipt key.
  static constexpr std::size_t receiptsChecked = 16;

  std::optional<ReceiptPermutation> permutation_;
  std::int64_t drawnThrough_ = 0;
  std::unordered_set<std::string> drawnReceipts_;
};

}  // namespace kelvra::collector::sqlite
