#include "server/listener.h"

namespace kelvra::collector {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

bool openListener(tcp::acceptor& acceptor, const std::string& host, std::uint16_t port,
                  std::string_view purpose, std::string& error) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) {
    error = "not an IP address: " + host;
    return false;
  }
  tcp::endpoint endpoint(address, port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error = "cannot listen" + std::string(purpose) + " on " + host + ":" + std::to_string(port) +
            ": " + ec.message();
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return false;
  }
  return true;
}

std::string endpointText(const tcp::endpoint& endpoint) {
  std::string address = endpoint.address().to_string();
  if (endpoint.address().is_v6()) address = "[" + address + "]";
  return address + ":" + std::to_string(endpoint.port());
}

std::string listenerAddress(const tcp::acceptor& acceptor) {
  boost::system::error_code ec;
  return endpointText(acceptor.local_endpoint(ec));
}

}  // namespace kelvra::collector
