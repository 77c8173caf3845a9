// The SQLite store: one database file in WAL mode with synchronous=FULL, so a
// commit returns only once its frames are fsynced to the write-ahead log.
// The schema is versioned with PRAGMA user_version; a file written by a later
// version, or a file that is not this program's database, is refused
// untouched.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "store.h"

namespace kelvra::collector {

/// The schema version this program writes and the newest it can read.
inline constexpr int sqliteSchemaVersion = 1;

/// Settings of a SQLite store beyond its file; the defaults serve production,
/// tests change them to inject faults.
struct SqliteOptions {
  /// Name of a registered SQLite VFS, empty for the default one.
  std::string vfs;
  /// Source of the 40 random bits of a receipt code; empty: getrandom(2).
  std::function<std::optional<std::uint64_t>(std::string& error)> drawBits;
  /// How long a statement waits for another process's lock, in milliseconds.
  int busyTimeoutMs = 5000;
};

/// Opens the SQLite database `path` as openStore describes it.
std::unique_ptr<Store> openSqliteStore(const std::string& path, bool create,
                                       std::string& error,
                                       SqliteOptions options = {});

}  // namespace kelvra::collector
