// Receipt codes: what a contestant quotes as proof that the checksum was
// received. 40 random bits from the operating system, written as eight
// characters of Crockford's base32 in two groups of four: "7K3M-Q0ZD".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kelvra::collector {

/// Writes the low 40 bits of `bits` as "XXXX-XXXX" (digits and capitals
/// without I, L, O and U), most significant group first.
std::string formatReceipt(std::uint64_t bits);

/// Draws 40 bits from getrandom(2). Gives nothing and sets `error` when the
/// system cannot give them.
std::optional<std::uint64_t> drawReceiptBits(std::string& error);

}  // namespace kelvra::collector
