// IP address literals, as the collector reads them in its options and in
// X-Forwarded-For, and the audit in the address of a log it reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvra {

/// An IP address literal as written, and its canonical text.
struct IPAddress {
  bool v6 = false;        ///< written as an IPv6 literal
  std::string canonical;  ///< inet_ntop's text; an IPv4-mapped IPv6 address as the IPv4 one
};

/// Reads `text` as an IPv4 or IPv6 literal (no brackets, no port, no zone);
/// nothing when it is neither.
std::optional<IPAddress> parseIPAddress(std::string_view text);

}  // namespace kelvra
