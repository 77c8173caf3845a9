// The checksum's own cost, without process start-up: SHA-256 of a buffer
// of the largest accepted size, and checkFile on a file of that size (the
// size check, the bounded read and the hash).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "build_config.h"
#include "file_check.h"

namespace {

constexpr auto solutionSize = static_cast<std::size_t>(kelvra::maxFileSize);

// Deterministic bytes that look like nothing in particular.
std::string solutionBytes() {
  std::string data(solutionSize, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xFF);
  }
  return data;
}

void BM_Sha256Hex(benchmark::State& state) {
  const std::string data = solutionBytes();
  for (auto _ : state) {
    std::string hex = kelvra::sha256Hex(data);
    benchmark::DoNotOptimize(hex);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_Sha256Hex);

// A file of the largest accepted size, removed when the benchmark ends.
class SolutionFile {
 public:
  SolutionFile() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") +
                          "/kelvra-bench-XXXXXX";
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) return;
    ::close(fd);
    path_ = pattern;
    std::ofstream(path_, std::ios::binary) << solutionBytes();
  }
  ~SolutionFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  SolutionFile(const SolutionFile&) = delete;
  SolutionFile& operator=(const SolutionFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void BM_CheckFile(benchmark::State& state) {
  SolutionFile file;
  if (file.path().empty()) {
    state.SkipWithError("cannot create the solution file");
    return;
  }
  for (auto _ : state) {
    kelvra::FileCheck check = kelvra::checkFile(file.path(), kelvra::maxFileSize);
    if (!check.checksum) {
      state.SkipWithError(check.failure.c_str());
      break;
    }
    benchmark::DoNotOptimize(check);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(solutionSize));
}
BENCHMARK(BM_CheckFile);

}  // namespace

BENCHMARK_MAIN();
