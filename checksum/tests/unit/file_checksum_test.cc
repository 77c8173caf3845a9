#include "file_checksum.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kelvra {
namespace {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed with
// everything in it.
class ScopedTempDir {
 public:
  ScopedTempDir() {
    std::string pattern = (fs::temp_directory_path() / "kelvra-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScopedTempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, ec);
    fs::remove_all(path_, ec);
  }
  std::string write(const std::string& name, const std::string& contents) const {
    std::string file = (path_ / name).string();
    std::ofstream(file, std::ios::binary) << contents;
    return file;
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(FileChecksumTest, HandleFilePrintsOneLineThenTheSendQuestion) {
  ScopedTempDir dir;
  std::string fn = dir.write("zadanie ąę.cpp", "abc");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);  // end of input: the send question gets no

  std::ostringstream out;
  handleFile(fn, fds[0], out);
  EXPECT_EQ(out.str(), fn +
                           ": ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n"
                           "Czy wysłać przez Internet? [t/N] > \n");

  std::ostringstream failed;
  handleFile(fn + ".brak", fds[0], failed);
  EXPECT_EQ(failed.str(), fn + ".brak: Błąd odczytu rozmiaru pliku: stat " + fn +
                              ".brak: no such file or directory\n");
  ::close(fds[0]);
}

}  // namespace
}  // namespace kelvra
