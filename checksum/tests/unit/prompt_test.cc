#include "prompt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kelvra {
namespace {

// A pipe whose write end the test feeds; closing it gives end of input.
class ScopedPipe {
 public:
  ScopedPipe() { EXPECT_EQ(::pipe(fds_), 0); }
  ~ScopedPipe() {
    closeWriter();
    ::close(fds_[0]);
  }
  int reader() const { return fds_[0]; }
  // What another program may leave behind on a shared terminal.
  void makeReaderNonBlocking() {
    int flags = ::fcntl(fds_[0], F_GETFL);
    ASSERT_GE(flags, 0);
    ASSERT_EQ(::fcntl(fds_[0], F_SETFL, flags | O_NONBLOCK), 0);
  }
  void write(std::string_view bytes) {
    ASSERT_EQ(::write(fds_[1], bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }
  void closeWriter() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

// Asks one question over a pipe holding `input` and then end of input.
bool answer(std::string_view input, std::string* printed = nullptr) {
  ScopedPipe pipe;
  pipe.write(input);
  pipe.closeWriter();
  std::ostringstream out;
  bool yes = askQuestion("Pytanie? [t/N] > ", pipe.reader(), out);
  if (printed != nullptr) *printed = out.str();
  return yes;
}

TEST(PromptTest, FirstCharacterDecides) {
  static const struct {
    std::string input;
    bool yes;
  } cases[] = {
      {"t\n", true},        {"T\n", true},         {"y\n", true},
      {"Y\n", true},        {"tak\n", true},       {"Yes\n", true},
      {"t", true},          {"\n", false},         {"n\n", false},
      {" t\n", false},      {"N\n", false},        {"\xC5\xA3\n", false},  // ţ
      {"\xFF" "t\n", false}, {"\xC5" "t\n", false}, {"", false},
      {std::string("\0t\n", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    EXPECT_EQ(answer(c.input), c.yes);
  }
}

TEST(PromptTest, PrintsQuestionThenOneLineBreakAlsoAtEndOfInput) {
  std::string printed;
  EXPECT_FALSE(answer("", &printed));
  EXPECT_EQ(printed, "Pytanie? [t/N] > \n");
  EXPECT_TRUE(answer("t\nreszta\n", &printed));
  EXPECT_EQ(printed, "Pytanie? [t/N] > \n");
}

TEST(PromptTest, ReadErrorCountsAsNo) {
  std::ostringstream out;
  EXPECT_FALSE(askQuestion("? ", /*inputFd=*/-1, out));
  EXPECT_EQ(out.str(), "? \n");
}

TEST(PromptTest, BlockWrittenAtOnceIsTakenByTheFirstQuestion) {
  ScopedPipe pipe;
  pipe.write("t\nt\n");
  pipe.closeWriter();
  std::ostringstream out;
  EXPECT_TRUE(askQuestion("1 ", pipe.reader(), out));
  EXPECT_FALSE(askQuestion("2 ", pipe.reader(), out));
  EXPECT_EQ(out.str(), "1 \n2 \n");
}

TEST(PromptTest, LinesArrivingSeparatelyAnswerSeparateQuestions) {
  ScopedPipe pipe;
  std::ostringstream out;
  pipe.write("t\n");
  EXPECT_TRUE(askQuestion("1 ", pipe.reader(), out));
  pipe.write("n\n");
  EXPECT_FALSE(askQuestion("2 ", pipe.reader(), out));
  pipe.write("Y\n");
  EXPECT_TRUE(askQuestion("3 ", pipe.reader(), out));
}

TEST(PromptTest, MultiByteCharacterInTwoWritesIsReadWhole) {
  // The question must wait for the rest of "ż" instead of deciding on a
  // cut-off sequence; the second read also takes the line feed, so the
  // next question sees only what is written later.
  ScopedPipe pipe;
  pipe.write("\xC5");
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pipe.write("\xBC\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pipe.write("t\n");
  });
  std::ostringstream out;
  EXPECT_FALSE(askQuestion("1 ", pipe.reader(), out));
  EXPECT_TRUE(askQuestion("2 ", pipe.reader(), out));
  writer.join();
}

TEST(PromptTest, NonBlockingInputWaitsForTheAnswer) {
  // A read on an empty non-blocking input fails with EAGAIN at once; that
  // is no answer yet. Each case writes its pieces later, one by one, and
  // then closes the pipe when `closeAtEnd` says so.
  static const struct {
    const char* name;
    std::vector<std::string> pieces;
    bool closeAtEnd;
    bool yes;
  } cases[] = {
      {"yes typed later", {"t\n"}, false, true},
      {"no typed later", {"n\n"}, false, false},
      {"character split across writes", {"\xC5", "\xBC\n"}, false, false},
      {"end of input later", {}, true, false},
      {"answer without line break, then end", {"T"}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedPipe pipe;
    pipe.makeReaderNonBlocking();
    std::thread writer([&] {
      for (const std::string& piece : c.pieces) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pipe.write(piece);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (c.closeAtEnd) pipe.closeWriter();
    });
    std::ostringstream out;
    bool yes = askQuestion("? ", pipe.reader(), out);
    writer.join();
    EXPECT_EQ(yes, c.yes);
    EXPECT_EQ(out.str(), "? \n");
  }
}

TEST(PromptTest, FirstCharComplete) {
  static const struct {
    std::string bytes;
    bool complete;
  } cases[] = {
      {"", false},
      {"a", true},
      {"\xC5", false},
      {"\xC5\xBC", true},
      {"\xC5" "a", true},           // broken by a non-continuation byte
      {"\xE2\x82", false},
      {"\xE2\x82\xAC", true},       // €
      {"\xE0\x80", true},           // overlong start: cannot become valid
      {"\xED\xA0", true},           // surrogate start
      {"\xF0\x9F\x98", false},
      {"\xF0\x9F\x98\x80", true},   // 😀
      {"\xF0\x80", true},
      {"\xF4\x90", true},           // above U+10FFFF
      {"\x80", true},
      {"\xC0", true},
      {"\xF5", true},
      {"\xFF", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(firstCharComplete(c.bytes), c.complete);
  }
}

TEST(PromptTest, DecodeFirstChar) {
  EXPECT_EQ(decodeFirstChar("t"), U't');
  EXPECT_EQ(decodeFirstChar("\xC5\xBC"), U'ż');
  EXPECT_EQ(decodeFirstChar("\xE2\x82\xAC!"), U'€');
  EXPECT_EQ(decodeFirstChar("\xF0\x9F\x98\x80"), U'\U0001F600');
  EXPECT_EQ(decodeFirstChar("\xC5"), U'\uFFFD');
  EXPECT_EQ(decodeFirstChar("\xC0\xB4"), U'\uFFFD');  // overlong "4"
  EXPECT_EQ(decodeFirstChar("\xED\xA0\x80"), U'\uFFFD');
  EXPECT_EQ(decodeFirstChar("\xFE"), U'\uFFFD');
}

}  // namespace
}  // namespace kelvra
