/*
 * Runs handleFile on an existing and on a missing file and compares the whole output.
 */
#include "file_checksum.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "scoped_temp_dir.h"

namespace kelvra {
namespace {

namespace fs = std::filesystem;

using testing::ScopedTempDir;

TEST(FileChecksumTest, HandleFilePrintsOneLineThenTheSendQuestion) {
  ScopedTempDir dir;
  std::string fn = dir.write("zadanie ąę.cpp", "abc");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);  // end of input: the send question gets no

  std::ostringstream out;
  // End of input answers no, so the output stops after the question, with no line about a server's
  // answer.
  handleFile(fn, fds[0], out);
  EXPECT_EQ(out.str(), fn +
                           ": ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n"
                           "Czy wysłać przez Internet? [t/N] > \n");

  std::ostringstream failed;
  // When stat fails, the error line is all that is printed: without a checksum the send question
  // is not asked.
  handleFile(fn + ".brak", fds[0], failed);
  EXPECT_EQ(failed.str(), fn + ".brak: Błąd odczytu rozmiaru pliku: stat " + fn +
                              ".brak: no such file or directory\n");
  ::close(fds[0]);
}

}  // namespace
}  // namespace kelvra
