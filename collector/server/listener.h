// Listening sockets: the submission listener and the metrics listener open
// theirs the same way and name the address they bound the same way. The
// submission listener may instead be a Unix socket, which only the reverse
// proxy can reach: its acceptor and sockets are of the generic kind, which
// carries either.
#pragma once

#include <sys/types.h>

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvra::collector {

using StreamAcceptor = boost::asio::basic_socket_acceptor<boost::asio::generic::stream_protocol>;
using StreamSocket = boost::asio::basic_stream_socket<boost::asio::generic::stream_protocol>;

/// Opens `acceptor` on `host` (an IPv4 or IPv6 literal) and `port` (0: any
/// free port) with SO_REUSEADDR, bound and listening with the system's
/// longest queue. False, with `error` ("not an IP address: ..." or
/// "cannot listen<purpose> on HOST:PORT: ..."), on failure.
bool openListener(boost::asio::ip::tcp::acceptor& acceptor, const std::string& host,
                  std::uint16_t port, std::string_view purpose, std::string& error);
bool openListener(StreamAcceptor& acceptor, const std::string& host, std::uint16_t port,
                  std::string_view purpose, std::string& error);

/// A Unix socket's file made by this process: removed when this ends,
/// unless something else has taken its path meanwhile.
class SocketFile {
 public:
  SocketFile() = default;
  SocketFile(std::string path, dev_t device, ino_t inode)
      : path_(std::move(path)), device_(device), inode_(inode) {}
  SocketFile(SocketFile&& other) noexcept;
  SocketFile& operator=(SocketFile&& other) noexcept;
  ~SocketFile() { remove(); }
  SocketFile(const SocketFile&) = delete;
  SocketFile& operator=(const SocketFile&) = delete;

 private:
  void remove() noexcept;
  std::string path_;  // empty: none held
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

/// Opens `acceptor` on a Unix stream socket at `path`, mode 0660 (its group
/// is the directory's when that is set-group-ID, else the process's), and
/// hands its file to `file`. A socket of this user's that nothing listens
/// on (left by a process that was killed) is replaced. False, with `error`
/// ("cannot listen on unix:PATH: ..."), when the path is taken by anything
/// else: a file that is no socket, another user's socket, a live server's.
bool openSocketListener(StreamAcceptor& acceptor, const std::string& path, SocketFile& file,
                        std::string& error);

/// "HOST:PORT" of `endpoint`, an IPv6 address in brackets.
std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint);

/// "HOST:PORT" that `acceptor` is bound to.
std::string listenerAddress(const boost::asio::ip::tcp::acceptor& acceptor);
/// The same, or "unix:PATH" for a Unix socket.
std::string listenerAddress(const StreamAcceptor& acceptor);

/// The address of an accepted connection's peer: the IP address's text,
/// "local" for a peer on a Unix socket (`local` set), "-" when unknown.
std::string peerAddress(const StreamSocket& socket, bool& local);

}  // namespace kelvra::collector
