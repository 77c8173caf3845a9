#include "observe/event_writer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>

namespace kelvra::collector {
namespace {

using namespace std::chrono_literals;

/// A pipe whose ends close with it.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  /// What the pipe holds within `wait`, until `done` says it is enough.
  template <class Done>
  std::string readUntil(Done done, std::chrono::milliseconds wait) {
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (!done(text) && std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{fds[0], POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      char buffer[65536];
      ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }
};

TEST(EventWriterTest, NobodyReadingDropsCountsAndTellsOnceRead) {
  Pipe pipe;
  EventWriter log(pipe.fds[1], 4096);
  // Far more than the pipe (64 KiB) and the queue hold; none of these waits.
  constexpr std::uint64_t lines = 20000;
  for (std::uint64_t i = 0; i < lines; ++i) log.write("line " + std::to_string(i));
  std::uint64_t dropped = log.dropped();
  EXPECT_GT(dropped, 0u);

  // Once the writing caught up, a line tells how many were lost: perhaps more
  // than one such line, if the writer caught up in between.
  const std::regex report(
      "kelvra-collector: (\\d+) log lines dropped: the log was not taken fast enough");
  auto reported = [&](const std::string& text) {
    std::uint64_t sum = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), report), end; it != end; ++it) {
      sum += std::stoull((*it)[1].str());
    }
    return sum;
  };
  std::string text =
      pipe.readUntil([&](const std::string& t) { return reported(t) == dropped; }, 10s);
  EXPECT_EQ(reported(text), dropped) << text.substr(text.size() - 200);
  // Whole lines, in order, with none lost but those counted.
  std::uint64_t written = 0;
  long last = -1;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = text.substr(start, end - start);
    if (std::regex_match(line, report)) continue;
    ASSERT_EQ(line.substr(0, 5), "line ") << line;
    long n = std::stol(line.substr(5));
    EXPECT_GT(n, last);
    last = n;
    ++written;
  }
  EXPECT_EQ(start, text.size());  // ends with a whole line
  EXPECT_EQ(written + dropped, lines);
  EXPECT_EQ(log.dropped(), dropped);

  // Read again: lines pass, nothing more is dropped.
  log.write("after");
  EXPECT_EQ(pipe.readUntil([](const std::string& t) { return !t.empty(); }, 10s), "after\n");
  EXPECT_EQ(log.dropped(), dropped);
}

TEST(EventWriterTest, StopGivesUpOnADescriptorThatTakesNothing) {
  Pipe pipe;
  // A pipe with a little in it already: no large write fits whole.
  ASSERT_EQ(::write(pipe.fds[1], "x", 1), 1);
  EventWriter log(pipe.fds[1], 1 << 20);
  for (int i = 0; i < 20000; ++i) log.write("line " + std::to_string(i));
  // Returns once the grace is over, though nobody ever reads.
  log.stop(200ms);
  EXPECT_GT(log.dropped(), 0u);
  log.write("later");  // after the stop: dropped, never written
  std::string text = pipe.readUntil([](const std::string&) { return false; }, 200ms);
  EXPECT_EQ(text.find("later"), std::string::npos);
}

}  // namespace
}  // namespace kelvra::collector
