#include "prompt.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

namespace kelvra {

namespace {

constexpr char32_t replacementChar = 0xFFFD;

// Length of the sequence that `lead` starts, and the range the second byte
// must lie in (narrower after E0, ED, F0 and F4, which rules out overlong
// forms, surrogates and code points above U+10FFFF). Zero length: the byte
// cannot start a character.
struct LeadInfo {
  std::size_t length;
  unsigned char secondLow;
  unsigned char secondHigh;
};

constexpr LeadInfo leadInfo(unsigned char lead) {
  if (lead < 0x80) return {1, 0, 0};
  if (lead < 0xC2) return {0, 0, 0};
  if (lead < 0xE0) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead < 0xF0) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead < 0xF4) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

constexpr bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Number of leading bytes of `bytes` that agree with a valid sequence
// (at most the sequence's length), and that length.
struct PrefixCheck {
  std::size_t valid;
  std::size_t length;
};

PrefixCheck checkPrefix(std::string_view bytes) {
  auto lead = static_cast<unsigned char>(bytes[0]);
  LeadInfo info = leadInfo(lead);
  if (info.length <= 1) return {info.length, info.length};
  std::size_t valid = 1;
  while (valid < info.length && valid < bytes.size()) {
    auto byte = static_cast<unsigned char>(bytes[valid]);
    bool ok = valid == 1 ? (byte >= info.secondLow && byte <= info.secondHigh)
                         : isContinuation(byte);
    if (!ok) break;
    ++valid;
  }
  return {valid, info.length};
}

// Blocks until `fd` has something to read, has reached its end or has
// failed; false only when the wait itself fails.
bool waitForInput(int fd) {
  pollfd wanted{fd, POLLIN, 0};
  while (true) {
    int ready = ::poll(&wanted, 1, -1);
    if (ready >= 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

bool firstCharComplete(std::string_view bytes) {
  if (bytes.empty()) return false;
  PrefixCheck check = checkPrefix(bytes);
  // Complete when whole, or when a byte already broke the sequence.
  return check.valid == check.length || check.valid < bytes.size();
}

char32_t decodeFirstChar(std::string_view bytes) {
  PrefixCheck check = checkPrefix(bytes);
  if (check.length == 0 || check.valid < check.length) return replacementChar;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  switch (check.length) {
    case 1:
      return byte(0);
    case 2:
      return (char32_t{byte(0)} & 0x1F) << 6 | (byte(1) & 0x3F);
    case 3:
      return (char32_t{byte(0)} & 0x0F) << 12 | (char32_t{byte(1)} & 0x3F) << 6 |
             (byte(2) & 0x3F);
    default:
      return (char32_t{byte(0)} & 0x07) << 18 | (char32_t{byte(1)} & 0x3F) << 12 |
             (char32_t{byte(2)} & 0x3F) << 6 | (byte(3) & 0x3F);
  }
}

bool isYesAnswer(std::string_view bytes) {
  if (bytes.empty()) return false;
  char32_t first = decodeFirstChar(bytes);
  for (char32_t yes : {U'Y', U'y', U'T', U't'}) {
    if (first == yes) return true;
  }
  return false;
}

bool askQuestion(std::string_view question, int inputFd, std::ostream& out) {
  out << question << std::flush;

  // A fresh buffer per question: what one read brings beyond the first
  // character is dropped when the question returns.
  std::array<char, promptBufferSize> buffer{};
  std::size_t held = 0;
  while (held < buffer.size() &&
         !firstCharComplete(std::string_view(buffer.data(), held))) {
    ssize_t got = ::read(inputFd, buffer.data() + held, buffer.size() - held);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Another program left the input non-blocking (the flag belongs to
      // the terminal, shared with the shell): nothing has been typed yet.
      // Wait for it instead of taking the empty read as an answer.
      if (!waitForInput(inputFd)) break;
      continue;
    }
    if (got <= 0) break;  // end of input or a read error: keep what came
    held += static_cast<std::size_t>(got);
  }

  out << '\n' << std::flush;
  return isYesAnswer(std::string_view(buffer.data(), held));
}

}  // namespace kelvra
