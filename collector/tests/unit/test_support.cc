/*
 * Gives tests temporary directories and file contents, and puts a shim around SQLite's real file
 * objects that can refuse writes or syncs. xOpen marks WAL files and passes faultyMethods to
 * openShimFile; the calls that follow reach the real file through `real()`. The flags and counters
 * sit in one FaultyVfs that lives as long as the process, so what one test leaves set is still set
 * for the next.
 */
#include "test_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "shim_vfs.h"

namespace kelvra::collector::testing {

ScopedTempDir::ScopedTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/kelvra-collector-XXXXXX";
  // mkdtemp replaces the X's in place, so `pattern` then holds the directory's real path.
  if (!::mkdtemp(pattern.data())) ADD_FAILURE() << "mkdtemp failed for " << pattern;
  path_ = pattern;
}

ScopedTempDir::~ScopedTempDir() {
  std::error_code ec;
  // With `ec`, a failed removal does not throw a filesystem_error out of the destructor, which
  // would end the process.
  std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream contents;
  // A file that cannot be opened gives an empty string, the same as an empty file.
  contents << in.rdbuf();
  return contents.str();
}

void writeFile(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

namespace {

// Each open file: our header, then the real VFS's file object.
struct FaultyFile {
  sqlite3_file base;
  bool wal;  // a WAL file
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

// The cast relies on `base` being the first member of FaultyFile.
FaultyFile* self(sqlite3_file* f) { return reinterpret_cast<FaultyFile*>(f); }
sqlite3_file* real(sqlite3_file* f) { return self(f)->real(); }

int xWrite(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  // A refused write returns before the count, so `bytesWritten` takes in only writes passed on to
  // the real file.
  if (FaultyVfs::instance().failWrites) return SQLITE_FULL;
  FaultyVfs::instance().bytesWritten += n;
  return real(f)->pMethods->xWrite(real(f), buf, n, off);
}
int xTruncate(sqlite3_file* f, sqlite3_int64 size) {
  return real(f)->pMethods->xTruncate(real(f), size);
}
int xSync(sqlite3_file* f, int flags) {
  if (FaultyVfs::instance().failSyncs) return SQLITE_IOERR_FSYNC;
  ++FaultyVfs::instance().syncs;
  if (self(f)->wal) ++FaultyVfs::instance().walSyncs;
  return real(f)->pMethods->xSync(real(f), flags);
}
int xFetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  return real(f)->pMethods->xFetch(real(f), off, n, out);
}
int xUnfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  return real(f)->pMethods->xUnfetch(real(f), off, p);
}

const sqlite3_io_methods faultyMethods =
    shimMethods<FaultyFile>(xWrite, xTruncate, xSync, xFetch, xUnfetch);

int xOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
  self(f)->wal = (flags & SQLITE_OPEN_WAL) != 0;
  return openShimFile<FaultyFile>(name, f, flags, outFlags, &faultyMethods);
}

}  // namespace

FaultyVfs& FaultyVfs::instance() {
  static FaultyVfs vfs;
  registerShimVfs<FaultyFile>(name, xOpen);
  return vfs;
}

}  // namespace kelvra::collector::testing
