#include "store/sqlite_receipts.h"

#include <string_view>
#include <utility>
#include <vector>

namespace kelvra::collector::sqlite {

namespace {

// The sequence numbers a receipt can be made of: the permutation's domain.
constexpr std::int64_t lastReceiptId = static_cast<std::int64_t>(ReceiptPermutation::domain) - 1;

}  // namespace

bool ReceiptIssuer::load(Connection& c, ChecksumIndex& index, std::string& error) {
  ReceiptPermutation::Key key{};
  if (!c.readReceiptKey(key, drawnThrough_, error)) return false;
  permutation_.emplace(key);
  // A row with an id the index never reads would let its checksum be
  // stored a second time.
  auto smallest = c.smallestId(error);
  if (!smallest) return false;
  if (*smallest < 1) {
    error = "a row with id " + std::to_string(*smallest) +
            " (ids start at 1): the table was changed by hand; refusing it";
    return false;
  }
  // The last rows' receipts, to check them against the key below.
  std::vector<std::pair<std::int64_t, std::string>> last;
  if (!index.catchUp(rowsAfter(c), error, [&](std::int64_t id, std::string_view,
                                              std::string_view receipt) {
        if (id <= drawnThrough_) {
          drawnReceipts_.emplace(receipt);
          return;
        }
        if (last.size() == receiptsChecked) last.erase(last.begin());
        last.emplace_back(id, receipt);
      })) {
    error = "reading the stored checksums: " + error;
    return false;
  }
  // A key replaced while the store was stopped would make new codes that
  // may repeat old ones: the last codes must be the key's.
  for (const auto& [id, receipt] : last) {
    if (formatReceipt(permutation_->permute(static_cast<std::uint64_t>(id))) != receipt) {
      error = "the receipt of row " + std::to_string(id) +
              " is not the receipt key's: receipt_key was replaced or the rows were changed "
              "by hand; new receipts could repeat old ones, so the database is refused";
      return false;
    }
  }
  return true;
}

bool ReceiptIssuer::assign(std::int64_t id, Row& row, std::string& error) const {
  for (; id <= lastReceiptId; ++id) {
    std::string code = formatReceipt(permutation_->permute(static_cast<std::uint64_t>(id)));
    if (drawnReceipts_.count(code) != 0) continue;
    row.id = id;
    row.receipt = std::move(code);
    return true;
  }
  error = "no receipt code left: ids have reached 2^40";
  return false;
}

}  // namespace kelvra::collector::sqlite
