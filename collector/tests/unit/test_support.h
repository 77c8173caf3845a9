// Helpers shared by the collector's unit tests: a temporary directory, file
// contents, and a SQLite VFS that fails writes or syncs on demand.
#pragma once

#include <atomic>
#include <string>

namespace kelvra::collector::testing {

/// A fresh directory under TMPDIR (or /tmp), removed with its contents.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& contents);

/// A VFS named "faulty" over the default one. While `failWrites` is set,
/// every write fails as a full disk does; while `failSyncs` is set, every
/// fsync fails as an I/O error does. Registered once, never the default.
struct FaultyVfs {
  static FaultyVfs& instance();
  static constexpr const char* name = "faulty";
  std::atomic<bool> failWrites{false};
  std::atomic<bool> failSyncs{false};
  std::atomic<int> syncs{0};  // fsyncs that reached the disk
  std::atomic<int> walSyncs{0};  // of them, fsyncs of a WAL
  std::atomic<long long> bytesWritten{0};  // to the database and its WAL
};

}  // namespace kelvra::collector::testing
