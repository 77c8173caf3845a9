/*
 * Draws 40 random bits and writes such a number as a receipt code: drawReceiptBits joins five
 * bytes, the first one highest, and formatReceipt takes five bits at a time off the low end,
 * filling the code from its last character backwards.
 */
#include "receipt.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace kelvra::collector {

namespace {

constexpr std::string_view crockfordDigits = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

}  // namespace

std::string formatReceipt(std::uint64_t bits) {
  std::string code(9, '-');
  // Eight 5-bit digits; the dash sits between the fourth and the fifth.
  for (int digit = 7; digit >= 0; --digit) {
    // Digits 4 to 7 move one place right, which leaves index 4 to the dash.
    std::size_t pos = static_cast<std::size_t>(digit < 4 ? digit : digit + 1);
    code[pos] = crockfordDigits[bits & 31U];
    bits >>= 5;
  }
  return code;
}

std::optional<std::uint64_t> drawReceiptBits(std::string& error) {
  unsigned char bytes[5];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = std::string("getrandom: ") + std::strerror(errno);
      return std::nullopt;
    }
    // getrandom may give fewer bytes than asked for; the loop then asks for the rest.
    got += static_cast<std::size_t>(n);
  }
  std::uint64_t bits = 0;
  for (unsigned char b : bytes) bits = (bits << 8) | b;
  return bits;
}

}  // namespace kelvra::collector
