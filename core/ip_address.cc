/*
 * Parses by a round trip through inet_pton and inet_ntop, IPv4 first, so different spellings of
 * one address give equal text.
 */
#include "ip_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace kelvra {

std::optional<IPAddress> parseIPAddress(std::string_view text) {
  std::string s(text);  // inet_pton wants a terminated string
  // Holds either family's longest text and its terminator.
  char out[INET6_ADDRSTRLEN];
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    if (!inet_ntop(AF_INET, &v4, out, sizeof out)) return std::nullopt;
    return IPAddress{false, out};
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
    if (!inet_ntop(AF_INET, &v4, out, sizeof out)) return std::nullopt;
  } else if (!inet_ntop(AF_INET6, &v6, out, sizeof out)) {
    return std::nullopt;
  }
  return IPAddress{true, out};
}

}  // namespace kelvra
