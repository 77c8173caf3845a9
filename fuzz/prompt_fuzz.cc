// Fuzz target for the yes/no prompt.
//
// Any bytes: firstCharComplete, decodeFirstChar and isYesAnswer must agree
// with a reference decoder written here from the table of well-formed UTF-8
// byte sequences, on the whole input and on each of its first few prefixes.
// Then askQuestion reads the same bytes from a pipe or from a
// sequenced-packet socket, delivered in one or two chunks and then ended;
// its answer must be the decision on the whole input, and a second question
// on the same descriptor must see exactly what the first one left behind.
//
// The last input byte also picks the transport (bit 0) and where the input
// is cut into two chunks (the other bits). On a pipe, chunks written before
// the read come back in one read; on a sequenced-packet socket each read
// returns one chunk, which drives askQuestion through its read-again path
// at exactly the chosen boundary.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "prompt.h"

namespace {

[[noreturn]] void disagree(const char* what, std::string_view bytes) {
  std::fprintf(stderr, "prompt disagreement: %s\ninput (%zu bytes):", what, bytes.size());
  for (std::size_t i = 0; i < bytes.size() && i < 16; ++i) {
    std::fprintf(stderr, " %02X", static_cast<unsigned>(static_cast<unsigned char>(bytes[i])));
  }
  std::fprintf(stderr, "%s\n", bytes.size() > 16 ? " ..." : "");
  std::abort();
}

// The well-formed byte sequences of UTF-8, one row per range of code points
// (the standard table). Each position of a row accepts the bytes lo..hi;
// within a row, code points follow the byte sequences in lexicographic order
// starting at `first`.
struct Row {
  char32_t first;
  std::size_t length;
  unsigned char lo[4];
  unsigned char hi[4];
};

constexpr Row wellFormed[] = {
    {0x0000, 1, {0x00}, {0x7F}},
    {0x0080, 2, {0xC2, 0x80}, {0xDF, 0xBF}},
    {0x0800, 3, {0xE0, 0xA0, 0x80}, {0xE0, 0xBF, 0xBF}},
    {0x1000, 3, {0xE1, 0x80, 0x80}, {0xEC, 0xBF, 0xBF}},
    {0xD000, 3, {0xED, 0x80, 0x80}, {0xED, 0x9F, 0xBF}},
    {0xE000, 3, {0xEE, 0x80, 0x80}, {0xEF, 0xBF, 0xBF}},
    {0x10000, 4, {0xF0, 0x90, 0x80, 0x80}, {0xF0, 0xBF, 0xBF, 0xBF}},
    {0x40000, 4, {0xF1, 0x80, 0x80, 0x80}, {0xF3, 0xBF, 0xBF, 0xBF}},
    {0x100000, 4, {0xF4, 0x80, 0x80, 0x80}, {0xF4, 0x8F, 0xBF, 0xBF}},
};

constexpr char32_t replacement = 0xFFFD;

struct Reference {
  bool complete;    // a whole character, or a start no byte can make valid
  char32_t first;   // the first character, U+FFFD when there is none
};

Reference reference(std::string_view bytes) {
  if (bytes.empty()) return {false, replacement};
  for (const Row& row : wellFormed) {
    std::size_t fit = 0;
    while (fit < row.length && fit < bytes.size()) {
      const auto b = static_cast<unsigned char>(bytes[fit]);
      if (b < row.lo[fit] || b > row.hi[fit]) break;
      ++fit;
    }
    if (fit == row.length) {
      // Position of the sequence within its row, as a mixed-radix number.
      char32_t offset = 0;
      for (std::size_t i = 0; i < row.length; ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        offset = offset * static_cast<char32_t>(row.hi[i] - row.lo[i] + 1) +
                 static_cast<char32_t>(b - row.lo[i]);
      }
      return {true, row.first + offset};
    }
    // Everything there is fits the start of this row: more bytes may finish it.
    if (fit > 0 && fit == bytes.size()) return {false, replacement};
  }
  return {true, replacement};
}

// The usual encoder by bit arithmetic, used only to check the table above.
std::string encode(char32_t c) {
  auto byte = [](char32_t v) { return static_cast<char>(static_cast<unsigned char>(v)); };
  std::string out;
  if (c < 0x80) {
    out += byte(c);
  } else if (c < 0x800) {
    out += byte(0xC0 | (c >> 6));
    out += byte(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += byte(0xE0 | (c >> 12));
    out += byte(0x80 | ((c >> 6) & 0x3F));
    out += byte(0x80 | (c & 0x3F));
  } else {
    out += byte(0xF0 | (c >> 18));
    out += byte(0x80 | ((c >> 12) & 0x3F));
    out += byte(0x80 | ((c >> 6) & 0x3F));
    out += byte(0x80 | (c & 0x3F));
  }
  return out;
}

// The table must describe exactly one sequence per scalar value: every
// scalar value's encoding decodes back to it with every proper prefix
// incomplete, and the rows hold no more sequences than there are scalar
// values.
void checkReference() {
  std::size_t sequences = 0;
  for (const Row& row : wellFormed) {
    std::size_t n = 1;
    for (std::size_t i = 0; i < row.length; ++i) n *= row.hi[i] - row.lo[i] + 1u;
    sequences += n;
  }
  if (sequences != 0x110000 - 0x800) disagree("reference table: wrong number of sequences", {});
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string seq = encode(c);
    const Reference whole = reference(seq);
    if (!whole.complete || whole.first != c) disagree("reference table: decodes wrongly", seq);
    for (std::size_t n = 1; n < seq.size(); ++n) {
      if (reference(seq.substr(0, n)).complete) {
        disagree("reference table: prefix taken as complete", seq);
      }
    }
  }
}

bool isYes(char32_t c) { return c == U'Y' || c == U'y' || c == U'T' || c == U't'; }

void checkDecoding(std::string_view bytes) {
  const Reference want = reference(bytes);
  if (kelvra::firstCharComplete(bytes) != want.complete) {
    disagree("firstCharComplete differs from the reference", bytes);
  }
  if (!bytes.empty() && kelvra::decodeFirstChar(bytes) != want.first) {
    disagree("decodeFirstChar differs from the reference", bytes);
  }
  if (kelvra::isYesAnswer(bytes) != (!bytes.empty() && isYes(want.first))) {
    disagree("isYesAnswer differs from the reference", bytes);
  }
}

// A descriptor pair; the destructor closes what is still open.
struct Channel {
  int fds[2] = {-1, -1};
  ~Channel() {
    closeEnd(0);
    closeEnd(1);
  }
  void closeEnd(int i) {
    if (fds[i] >= 0) ::close(fds[i]);
    fds[i] = -1;
  }
};

// Writes one chunk without ever blocking; the inputs are capped well below
// what a pipe or a socket buffer holds, so a short write is a broken setup.
void deliver(int fd, bool packets, std::string_view chunk, std::string_view input) {
  if (chunk.empty()) return;  // an empty packet would read as end of input
  while (!chunk.empty()) {
    const ssize_t put = packets ? ::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT)
                                : ::write(fd, chunk.data(), chunk.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0 || (packets && static_cast<std::size_t>(put) != chunk.size())) {
      disagree("fuzz setup: could not deliver the input without blocking", input);
    }
    chunk.remove_prefix(static_cast<std::size_t>(put));
  }
}

// The largest input that goes to askQuestion: both transports take it
// without a writer ever having to wait.
constexpr std::size_t maxStreamed = 60000;

void checkQuestions(std::string_view input) {
  if (input.size() > maxStreamed) return;
  const auto control = input.empty() ? 0u : static_cast<unsigned char>(input.back());
  const bool packets = (control & 1u) != 0;
  const std::size_t cut = (control >> 1) % (input.size() + 1);
  const std::string_view chunks[2] = {input.substr(0, cut), input.substr(cut)};

  Channel channel;
  if (packets) {
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel.fds) != 0) {
      disagree("fuzz setup: socketpair failed", input);
    }
  } else {
    if (::pipe2(channel.fds, O_CLOEXEC) != 0) disagree("fuzz setup: pipe failed", input);
    ::fcntl(channel.fds[1], F_SETFL, O_NONBLOCK);
  }
  const int reader = channel.fds[0];
  deliver(channel.fds[1], packets, chunks[0], input);
  deliver(channel.fds[1], packets, chunks[1], input);
  channel.closeEnd(1);

  // What the first question consumes, transport by transport. A pipe hands
  // over everything written so far up to the buffer's size in one read; a
  // packet read returns one chunk and drops what does not fit.
  std::string_view leftForSecond;
  if (packets) {
    const std::string_view firstPacket = chunks[0].empty() ? chunks[1] : chunks[0];
    const bool twoPackets = !chunks[0].empty() && !chunks[1].empty();
    if (twoPackets &&
        kelvra::firstCharComplete(firstPacket.substr(0, kelvra::promptBufferSize))) {
      leftForSecond = chunks[1].substr(0, kelvra::promptBufferSize);
    }
  } else if (input.size() > kelvra::promptBufferSize) {
    leftForSecond = input.substr(kelvra::promptBufferSize);
  }

  std::ostringstream out;
  if (kelvra::askQuestion("Pytanie? [t/N] > ", reader, out) != kelvra::isYesAnswer(input)) {
    disagree("askQuestion's answer is not the decision on the whole input", input);
  }
  if (out.str() != "Pytanie? [t/N] > \n") {
    disagree("askQuestion printed more or less than the question and a line break", input);
  }
  std::ostringstream outAgain;
  if (kelvra::askQuestion("2 ", reader, outAgain) != kelvra::isYesAnswer(leftForSecond)) {
    disagree("second question did not see exactly what the first one left", input);
  }
  if (outAgain.str() != "2 \n") disagree("second question printed the wrong text", input);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  checkReference();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkDecoding(input);
  // The first character is decided within four bytes; every shorter prefix
  // must be judged on its own.
  for (std::size_t n = 0; n < input.size() && n < 5; ++n) checkDecoding(input.substr(0, n));
  checkQuestions(input);
  return 0;
}
