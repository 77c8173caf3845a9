// Listening sockets: the submission listener and the metrics listener open
// theirs the same way and name the address they bound the same way.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvra::collector {

/// Opens `acceptor` on `host` (an IPv4 or IPv6 literal) and `port` (0: any
/// free port) with SO_REUSEADDR, bound and listening with the system's
/// longest queue. False, with `error` ("not an IP address: ..." or
/// "cannot listen<purpose> on HOST:PORT: ..."), on failure.
bool openListener(boost::asio::ip::tcp::acceptor& acceptor, const std::string& host,
                  std::uint16_t port, std::string_view purpose, std::string& error);

/// "HOST:PORT" of `endpoint`, an IPv6 address in brackets.
std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint);

/// "HOST:PORT" that `acceptor` is bound to.
std::string listenerAddress(const boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace kelvra::collector
