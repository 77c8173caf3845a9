/*
 * Opens the listening sockets and turns bound and peer endpoints into text. IP listeners go
 * through one shared routine, whichever acceptor type they use, while a Unix socket has its own
 * path because its file must be checked, given its mode and recorded before anyone can connect.
 * Failures come back as false with a message, the acceptor closed again if it was opened. Once the
 * Unix socket's file is recorded, its SocketFile owns it and unlinks it when replaced or
 * destroyed.
 */
#include "server/listener.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

namespace kelvra::collector {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using generic = asio::generic::stream_protocol;
using local = asio::local::stream_protocol;

namespace {

// Each step runs only while `ec` is clear, so the caller sees the first failure. The acceptor is
// then closed, ready to be opened again.
template <class Acceptor, class Endpoint>
bool bindAndListen(Acceptor& acceptor, const Endpoint& endpoint, boost::system::error_code& ec) {
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    // A separate code keeps close() from overwriting the error the caller will report.
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return false;
  }
  return true;
}

template <class Acceptor, class Convert>
bool openIP(Acceptor& acceptor, const std::string& host, std::uint16_t port,
            std::string_view purpose, std::string& error, Convert convert) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) {
    error = "not an IP address: " + host;
    return false;
  }
  if (!bindAndListen(acceptor, convert(tcp::endpoint(address, port)), ec)) {
    error = "cannot listen" + std::string(purpose) + " on " + host + ":" + std::to_string(port) +
            ": " + ec.message();
    return false;
  }
  return true;
}

// The IP endpoint inside a generic one; nothing for another family.
std::optional<tcp::endpoint> ipEndpoint(const generic::endpoint& endpoint) {
  int family = endpoint.protocol().family();
  if (family != AF_INET && family != AF_INET6) return std::nullopt;
  tcp::endpoint ip;
  // A generic endpoint can hold more bytes than an IP one, so the size is checked before the raw
  // copy. The copied bytes include the family, which makes the default IPv4 endpoint an IPv6 one
  // where needed.
  if (endpoint.size() > ip.capacity()) return std::nullopt;
  std::memcpy(ip.data(), endpoint.data(), endpoint.size());
  ip.resize(endpoint.size());
  return ip;
}

}  // namespace

bool openListener(tcp::acceptor& acceptor, const std::string& host, std::uint16_t port,
                  std::string_view purpose, std::string& error) {
  return openIP(acceptor, host, port, purpose, error, [](const tcp::endpoint& e) { return e; });
}

bool openListener(StreamAcceptor& acceptor, const std::string& host, std::uint16_t port,
                  std::string_view purpose, std::string& error) {
  return openIP(acceptor, host, port, purpose, error,
                [](const tcp::endpoint& e) { return generic::endpoint(e); });
}

SocketFile::SocketFile(SocketFile&& other) noexcept
    : path_(std::move(other.path_)), device_(other.device_), inode_(other.inode_) {
  // A moved-from string has no guaranteed value; clearing it ensures that `other` no longer
  // removes the file.
  other.path_.clear();
}

SocketFile& SocketFile::operator=(SocketFile&& other) noexcept {
  if (this != &other) {
    // The file held so far is removed first, as its path is about to be overwritten.
    remove();
    path_ = std::move(other.path_);
    device_ = other.device_;
    inode_ = other.inode_;
    other.path_.clear();
  }
  return *this;
}

void SocketFile::remove() noexcept {
  if (path_.empty()) return;
  struct stat st {};
  // Path, device and inode must all match: a socket that another process has since bound at this
  // path has a different identity and stays.
  if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == device_ &&
      st.st_ino == inode_) {
    ::unlink(path_.c_str());
  }
  path_.clear();
}

bool openSocketListener(StreamAcceptor& acceptor, const std::string& path, SocketFile& file,
                        std::string& error) {
  const std::string where = "cannot listen on unix:" + path + ": ";
  struct stat st {};
  // lstat() does not follow a symbolic link, so a link counts as no socket, even if it points to
  // one.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      error = where + "the path is taken by something that is no socket; move it away or "
                      "listen elsewhere";
      return false;
    }
    if (st.st_uid != ::geteuid()) {
      error = where + "another user's socket is there";
      return false;
    }
    // A socket of this user's: left behind, unless a server answers on it.
    // The probe never waits (a live server with a full queue says so too).
    local::socket probe(acceptor.get_executor());
    boost::system::error_code ec;
    probe.open(local(), ec);
    if (!ec) probe.non_blocking(true, ec);
    if (!ec) probe.connect(local::endpoint(path), ec);
    // Only a refused connection shows that nobody listens. Success, or any other error, leaves the
    // file alone.
    if (!ec || ec != asio::error::connection_refused) {
      error = where + (ec ? ec.message() : std::string("another server listens there"));
      return false;
    }
    // ENOENT is fine here: the file vanished after the probe, and the path is free.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      error = where + "cannot remove the socket left there: " + std::strerror(errno);
      return false;
    }
  } else if (errno != ENOENT) {
    error = where + std::strerror(errno);
    return false;
  }
  boost::system::error_code ec;
  // bindAndListen() does not fit here, since it would listen before the mode is set.
  acceptor.open(generic::endpoint(local::endpoint(path)).protocol(), ec);
  if (!ec) acceptor.bind(generic::endpoint(local::endpoint(path)), ec);
  if (ec) {
    error = where + ec.message();
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return false;
  }
  // Nobody can connect before listen(): the mode is set first.
  if (::lstat(path.c_str(), &st) != 0 || ::chmod(path.c_str(), 0660) != 0) {
    // errno is read before close() and unlink(), which may change it.
    error = where + std::strerror(errno);
    boost::system::error_code ignored;
    acceptor.close(ignored);
    ::unlink(path.c_str());
    return false;
  }
  // Recorded before listen(), so that the failure branch below can remove the file by assigning an
  // empty SocketFile.
  file = SocketFile(path, st.st_dev, st.st_ino);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error = where + ec.message();
    boost::system::error_code ignored;
    acceptor.close(ignored);
    file = SocketFile();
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

std::string listenerAddress(const StreamAcceptor& acceptor) {
  boost::system::error_code ec;
  generic::endpoint endpoint = acceptor.local_endpoint(ec);
  if (ec) return "-";
  if (auto ip = ipEndpoint(endpoint)) return endpointText(*ip);
  if (endpoint.protocol().family() != AF_UNIX) return "-";
  local::endpoint path;
  if (endpoint.size() > path.capacity()) return "-";
  std::memcpy(path.data(), endpoint.data(), endpoint.size());
  // The path's length follows from this size; without it path() would be empty.
  path.resize(endpoint.size());
  return "unix:" + path.path();
}

std::string peerAddress(const StreamSocket& socket, bool& isLocal) {
  // Cleared first, so every early return reports a peer that is not local.
  isLocal = false;
  boost::system::error_code ec;
  generic::endpoint remote = socket.remote_endpoint(ec);
  if (ec) return "-";
  // The port is left out: connections from one address give the same text.
  if (auto ip = ipEndpoint(remote)) return ip->address().to_string();
  if (remote.protocol().family() != AF_UNIX) return "-";
  isLocal = true;
  return "local";
}

}  // namespace kelvra::collector
