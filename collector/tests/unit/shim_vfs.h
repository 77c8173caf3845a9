// What the tests' SQLite shims (a VFS over the default one that fails or
// keeps back some operations) pass on unchanged. A shim's file is a struct
// that begins with its sqlite3_file and gives the default VFS's file, which
// follows it in the same allocation, through `real()`.
#pragma once

#include <sqlite3.h>

namespace kelvra::collector::testing {

template <class File>
struct PassThrough {
  static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real(); }

  static int xClose(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
  static int xRead(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
    return real(f)->pMethods->xRead(real(f), buf, n, off);
  }

  static int xFileSize(sqlite3_file* f, sqlite3_int64* size) {
    return real(f)->pMethods->xFileSize(real(f), size);
  }
  static int xLock(sqlite3_file* f, int lock) { return real(f)->pMethods->xLock(real(f), lock); }
  static int xUnlock(sqlite3_file* f, int lock) {
    return real(f)->pMethods->xUnlock(real(f), lock);
  }
  static int xCheckReservedLock(sqlite3_file* f, int* out) {
    return real(f)->pMethods->xCheckReservedLock(real(f), out);
  }
  static int xFileControl(sqlite3_file* f, int op, void* arg) {
    return real(f)->pMethods->xFileControl(real(f), op, arg);
  }
  static int xSectorSize(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
  static int xDeviceCharacteristics(sqlite3_file* f) {
    return real(f)->pMethods->xDeviceCharacteristics(real(f));
  }
  static int xShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
  }
  static int xShmLock(sqlite3_file* f, int offset, int n, int flags) {
    return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
  }
  static void xShmBarrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
  static int xShmUnmap(sqlite3_file* f, int deleteFlag) {
    return real(f)->pMethods->xShmUnmap(real(f), deleteFlag);
  }
};

/// The default VFS, which a shim wraps, and the calls on names that a shim
/// passes to it unchanged.
struct PassThroughVfs {
  static sqlite3_vfs* real() { return sqlite3_vfs_find(nullptr); }

  static int xDelete(sqlite3_vfs*, const char* name, int syncDir) {
    return real()->xDelete(real(), name, syncDir);
  }
  static int xAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
    return real()->xAccess(real(), name, flags, out);
  }
  static int xFullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
    return real()->xFullPathname(real(), name, n, out);
  }
};

}  // namespace kelvra::collector::testing
