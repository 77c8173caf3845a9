/*
 * Checks the file rule from its parts up to the whole: digests, the size message and errno texts
 * first, then checkFile on real files, links, directories and devices. The failure texts are
 * compared in full, so a change of wording, of the order of stat, open and read, or of the
 * rounding shows up here. One case needs a user without root's rights and runs checkFile in a
 * child process, which sends its text back through a pipe.
 */
#include "file_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "scoped_temp_dir.h"

namespace kelvra {
namespace {

namespace fs = std::filesystem;

// The limit of the contests so far; the shares below are worked out for it.
constexpr std::int64_t maxFileSize = 200000;

using testing::ScopedTempDir;

// The size failure of a file one byte over the limit.
std::string oneByteOverMessage() {
  // The share is written out for this limit: 200001/200000 is 100.0005%, shown as 100.00. A much
  // smaller limit would need another text, as 1001/1000 gives 100.10.
  return "Przekroczono dozwolony rozmiar pliku: " + std::to_string(maxFileSize + 1) + "/" +
         std::to_string(maxFileSize) + " bajtów (100.00%)";
}

TEST(FileCheckTest, Sha256KnownVectors) {
  EXPECT_EQ(sha256Hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // These 56 bytes leave no room in a 64-byte block for the padding and the length, so the digest
  // needs a second block.
  EXPECT_EQ(sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(sha256Hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(FileCheckTest, SizeMessageDividesFirstAndRoundsHalvesToEven) {
  static const struct {
    std::int64_t size;
    const char* share;
  } cases[] = {
      {200001, "100.00"},
      {200010, "100.01"},  // multiplying first would give 100.00
      {200250, "100.12"},  // exactly 100.125: the even hundredth
      {200750, "100.37"},  // 100.37499999999999: the double, not the decimal
      {300000, "150.00"},
      {10485760, "5242.88"},
      {INT64_MAX, "4611686018427388.00"},
  };
  // INT64_MAX becomes 2^63 as a double. Its share, 4611686018427387.904, lies where doubles are 1
  // apart, hence the whole number ending in 388.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(sizeExceededMessage(c.size, maxFileSize),
              "Przekroczono dozwolony rozmiar pliku: " + std::to_string(c.size) +
                  "/" + std::to_string(maxFileSize) + " bajtów (" + c.share + "%)");
  }
}

TEST(FileCheckTest, ErrnoDescriptionsAreEnglishLowerCase) {
  // The locale must not matter, even when the program has adopted one.
  const char* previous = std::setlocale(LC_ALL, "");
  EXPECT_EQ(describeErrno(ENOENT), "no such file or directory");
  EXPECT_EQ(describeErrno(EACCES), "permission denied");
  EXPECT_EQ(describeErrno(EISDIR), "is a directory");
  EXPECT_EQ(describeErrno(ENOTDIR), "not a directory");
  EXPECT_EQ(describeErrno(ELOOP), "too many levels of symbolic links");
  // The system has no description for this number, so the text is built from the number itself.
  EXPECT_EQ(describeErrno(99999), "errno 99999");
  if (previous != nullptr) std::setlocale(LC_ALL, "C");
}

TEST(FileCheckTest, LimitIsInclusive) {
  ScopedTempDir dir;
  FileCheck at = checkFile(dir.write("at", std::string(maxFileSize, 'x')), maxFileSize);
  ASSERT_TRUE(at.checksum.has_value()) << at.failure;
  // checkFile hashes the file in pieces of at most 16 KiB, sha256Hex in one go; equal results show
  // that the pieces join without loss.
  EXPECT_EQ(*at.checksum, sha256Hex(std::string(maxFileSize, 'x')));

  // The status already tells this size, so the check fails before the file is opened.
  FileCheck over = checkFile(dir.write("over", std::string(maxFileSize + 1, 'x')), maxFileSize);
  EXPECT_FALSE(over.checksum.has_value());
  EXPECT_EQ(over.failure, oneByteOverMessage());

  FileCheck empty = checkFile(dir.write("empty", ""), maxFileSize);
  ASSERT_TRUE(empty.checksum.has_value());
  EXPECT_EQ(*empty.checksum, sha256Hex(""));
}

TEST(FileCheckTest, FailuresNameTheOperationAndThePath) {
  ScopedTempDir dir;
  std::string missing = (dir.path() / "brak.cpp").string();
  std::string loop = (dir.path() / "pętla").string();
  // The target is relative to the link's own directory, so the link points to itself.
  fs::create_symlink("pętla", loop);
  std::string dangling = (dir.path() / "wisi").string();
  fs::create_symlink("nie ma", dangling);
  std::string underFile = dir.write("plik", "x") + "/a";

  // stat follows links and resolves the whole path, so every case but the last fails there. A
  // directory passes stat and open and fails only at read.
  static const std::string statPrefix = "Błąd odczytu rozmiaru pliku: stat ";
  const struct {
    std::string fn;
    std::string failure;
  } cases[] = {
      {missing, statPrefix + missing + ": no such file or directory"},
      {"", statPrefix + ": no such file or directory"},
      {dangling, statPrefix + dangling + ": no such file or directory"},
      {loop, statPrefix + loop + ": too many levels of symbolic links"},
      {underFile, statPrefix + underFile + ": not a directory"},
      {dir.path().string(),
       "Błąd odczytu pliku: read " + dir.path().string() + ": is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fn);
    FileCheck check = checkFile(c.fn, maxFileSize);
    EXPECT_FALSE(check.checksum.has_value());
    EXPECT_EQ(check.failure, c.failure);
  }
}

// Runs checkFile(fn) as an unprivileged user in a child process (root
// reads every file) and returns its failure text.
std::string failureAsNobody(const std::string& fn) {
  // Without root's rights the file's permissions already bind this process, so no child is needed.
  if (::geteuid() != 0) return checkFile(fn, maxFileSize).failure;
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    constexpr uid_t nobody = 65534;
    // The group goes first: once the user is no longer root, the process may not change its group.
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(1);
    std::string failure = checkFile(fn, maxFileSize).failure;
    // The child has its own copy of memory, so the text can return only through the pipe. It
    // leaves by _exit, which skips the exit handlers and buffered output copied from the parent.
    ssize_t written = ::write(fds[1], failure.data(), failure.size());
    ::_exit(written == static_cast<ssize_t>(failure.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  // The parent has closed its own write end by now; otherwise the loop below would never see the
  // end of the data.
  std::string failure;
  char buffer[512];
  ssize_t got;
  while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0) {
    failure.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fds[0]);
  // The child is awaited only after the pipe is drained, so it cannot hang on a full pipe while
  // the parent waits for it.
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? failure : "child failed";
}

TEST(FileCheckTest, UnreadableFileFailsAtOpen) {
  ScopedTempDir dir;
  // Others may pass through the directory but not list it. That lets stat succeed for the
  // unprivileged user, so the failure comes from open and not earlier.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec);
  std::string fn = dir.write("tajne.cpp", "x");
  // Permissions are dropped only after the contents are written.
  fs::permissions(fn, fs::perms::none);
  EXPECT_EQ(failureAsNobody(fn), "Błąd odczytu pliku: open " + fn + ": permission denied");
}

TEST(FileCheckTest, EndlessSpecialFileIsBoundedBySize) {
  // The device reports size 0 and passes the first check, so the read loop has to stop it: twelve
  // full chunks make 196608 bytes, and a last request for 3393 brings the total to 200001, one
  // over the limit.
  FileCheck check = checkFile("/dev/zero", maxFileSize);
  EXPECT_FALSE(check.checksum.has_value());
  EXPECT_EQ(check.failure, oneByteOverMessage());

  // Here the first read returns 0, so the result is the digest of no data.
  FileCheck null = checkFile("/dev/null", maxFileSize);
  ASSERT_TRUE(null.checksum.has_value());
  EXPECT_EQ(*null.checksum, sha256Hex(""));
}

}  // namespace
}  // namespace kelvra
