// The SQLite store: one database file in WAL mode with synchronous=FULL, so a
// commit returns only once its frames are fsynced to the write-ahead log.
// The schema is versioned with PRAGMA user_version; a file written by a later
// version, or a file that is not this program's database (checked through a
// read-only connection before any connection that could write exists), is
// refused untouched, as is anything but a regular file; a database of an
// earlier version is migrated when opened for writing. Rows are appended in
// order of id with no index but the id: the checksums are indexed in memory
// and receipts are a keyed permutation of the id, so a batch writes the
// table's last pages rather than a random page per checksum; the last id
// ever issued is kept beside the key, so that no id is issued twice. Checkpoints run
// on a thread of the store, off the commit path. A store that stops
// leaves one file: the log is checkpointed into it and removed. Serving
// refuses a database it cannot write, and stops storing (commits fail,
// healthy() is false) once its file was removed or replaced at its path.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "store/receipt.h"
#include "store/store.h"

namespace kelvra::collector {

/// The schema version this program writes and the newest it can read.
inline constexpr int sqliteSchemaVersion = 5;

/// Settings of a SQLite store beyond its file; the defaults serve production,
/// tests change them to inject faults.
struct SqliteOptions {
  /// Name of a registered SQLite VFS, empty for the default one.
  std::string vfs;
  /// Source of the receipt permutation's key, drawn once when the schema
  /// is created or migrated; empty: getrandom(2).
  std::function<bool(ReceiptPermutation::Key& key, std::string& error)> drawKey;
  /// How long a statement waits for another process's lock, in milliseconds.
  int busyTimeoutMs = 5000;
  /// The same for find() and healthy() of a store open for writing: they
  /// run on the server's event loop, and in WAL mode a reader waits only
  /// for a checkpoint's brief lock, never for the writer.
  int lookupBusyTimeoutMs = 20;
  /// The log's length in frames (pages) from which a thread of the store
  /// copies it into the file; commits never checkpoint themselves, but
  /// wait for that thread once the log is four times as long (it fell
  /// behind), unless readers hold its restart off (checkpointer.h).
  int checkpointFrames = 1000;
  /// How long that thread's RESTART step may hold the write lock waiting
  /// for readers, in milliseconds. A commit waits for RESTART this long at
  /// most, plus the time it then takes to copy the frames that came since
  /// the PASSIVE step before it and to sync the file (checkpointer.h).
  int checkpointBusyMs = 5;
  /// synchronous=FULL: a commit returns once its log frames are fsynced.
  /// Tests turn it off to show that their power-cut check notices.
  bool fullSync = true;
  /// For tests: called inside each batch's write transaction, before its
  /// rows are inserted; what it throws leaves commitBatch as a failure of
  /// the store would (an allocation that fails, say).
  std::function<void()> inBatch;
  /// One server per file (lockForServing in sqlite_file.h). Tests turn it
  /// off to show that two stores of one process writing one file still
  /// store each checksum once.
  bool oneServer = true;
  /// Set by openSqliteStore for reading a stopped database: opened as
  /// immutable, so that reading makes no file beside it.
  bool immutable = false;
};

/// Opens the SQLite database `path` as openStore describes it.
std::unique_ptr<Store> openSqliteStore(const std::string& path, bool create,
                                       std::string& error,
                                       SqliteOptions options = {});

}  // namespace kelvra::collector
