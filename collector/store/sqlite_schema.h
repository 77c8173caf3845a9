// The SQLite store's schema: the tables of every version, the check that a
// file holds this program's database, and the migration of an earlier
// version to the current one (sqliteSchemaVersion, PRAGMA user_version).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>

#include "store/sqlite_store.h"

namespace kelvra::collector::sqlite {

/// The schema version of the database open on `db`, after checking that it
/// is ours: its tables exactly those of its version, and that version not
/// newer than this program knows. A database without any table (version 0)
/// passes only with `allowEmpty`. Reads only. On failure nothing, and
/// `error` names `path`.
std::optional<std::int64_t> checkSchema(sqlite3* db, const std::string& path, bool allowEmpty,
                                        std::string& error);

/// Brings the database open on `db` (checked by checkSchema, at `version`)
/// to the current version: every later step in one write transaction that
/// reads the version again (another process may have migrated meanwhile),
/// with the receipt key drawn (options.drawKey) when its table is made.
/// Nothing is written when the schema is current. On failure nothing of it
/// stays.
bool migrateSchema(sqlite3* db, const std::string& path, std::int64_t version,
                   const SqliteOptions& options, std::string& error);

}  // namespace kelvra::collector::sqlite
