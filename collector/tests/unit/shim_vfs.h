// What the tests' SQLite shims (a VFS over the default one that fails or
// keeps back some operations) pass on unchanged. A shim's file is a struct
// that begins with its sqlite3_file and gives the default VFS's file, which
// follows it in the same allocation, through `real()`.
#pragma once

#include <gtest/gtest.h>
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

/// The file methods of a shim of `File`s: its own write, truncate, sync,
/// fetch and unfetch, everything else passed on.
template <class File>
constexpr sqlite3_io_methods shimMethods(decltype(sqlite3_io_methods::xWrite) xWrite,
                                         decltype(sqlite3_io_methods::xTruncate) xTruncate,
                                         decltype(sqlite3_io_methods::xSync) xSync,
                                         decltype(sqlite3_io_methods::xFetch) xFetch,
                                         decltype(sqlite3_io_methods::xUnfetch) xUnfetch) {
  using Pass = PassThrough<File>;
  return {3, Pass::xClose, Pass::xRead, xWrite, xTruncate, xSync, Pass::xFileSize, Pass::xLock,
          Pass::xUnlock, Pass::xCheckReservedLock, Pass::xFileControl, Pass::xSectorSize,
          Pass::xDeviceCharacteristics, Pass::xShmMap, Pass::xShmLock, Pass::xShmBarrier,
          Pass::xShmUnmap, xFetch, xUnfetch};
}

/// Opens the default VFS's file inside the shim's `f` (its own fields set
/// by the caller first) and gives it `methods` once that file is open.
template <class File>
int openShimFile(sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags,
                 const sqlite3_io_methods* methods) {
  File* file = reinterpret_cast<File*>(f);
  file->base.pMethods = nullptr;
  int rc = PassThroughVfs::real()->xOpen(PassThroughVfs::real(), name, file->real(), flags,
                                         outFlags);
  if (file->real()->pMethods) file->base.pMethods = methods;
  return rc;
}

/// Registers, once, the VFS `name` over the default one (never the
/// default): files of `File` opened by `xOpen`, names deleted by `xDelete`,
/// the other calls on names passed on. The remaining entries (randomness,
/// sleep, time, dlopen, system calls) ignore their VFS argument in the unix
/// VFS, so they are used as they are.
template <class File>
void registerShimVfs(const char* name, decltype(sqlite3_vfs::xOpen) xOpen,
                     decltype(sqlite3_vfs::xDelete) xDelete = PassThroughVfs::xDelete) {
  static sqlite3_vfs vfs = [&] {
    sqlite3_vfs v = *PassThroughVfs::real();
    v.szOsFile = static_cast<int>(sizeof(File)) + PassThroughVfs::real()->szOsFile;
    v.zName = name;
    v.pNext = nullptr;
    v.xOpen = xOpen;
    v.xDelete = xDelete;
    v.xAccess = PassThroughVfs::xAccess;
    v.xFullPathname = PassThroughVfs::xFullPathname;
    return v;
  }();
  static const int rc = sqlite3_vfs_register(&vfs, /*makeDflt=*/0);
  if (rc != SQLITE_OK) ADD_FAILURE() << "sqlite3_vfs_register " << name << ": " << rc;
}

}  // namespace kelvra::collector::testing
