/*
 * Fills a buffer by asking getrandom for the bytes still lacking until none are, so short counts
 * and interrupted calls just lead to another round.
 */
#include "random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace kelvra {

bool fillRandom(std::span<unsigned char> bytes, std::string& error) {
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = std::string("getrandom: ") + std::strerror(errno);
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace kelvra
