// The store on PostgreSQL, through libpq: several collectors share one
// database, which enforces what matters by constraints (one row per checksum,
// unique receipt codes), so two collectors that receive the same checksum at
// the same moment store one row and both answer with its receipt.
//
// A group of submissions goes in as one multi-row INSERT ... ON CONFLICT
// (sha256) DO NOTHING, the rows standing for its checksums are read back in
// the same transaction, and one COMMIT with synchronous_commit on makes it
// durable. When the server goes away the call that notices it fails (nothing
// reported as stored that was not acknowledged by COMMIT) and the next call
// connects again by itself. Every commit has a time budget (PgOptions), and
// interrupt() cancels the one under way from another thread.
//
// The schema lives in the connection's search_path: a table `schema_version`
// holding the version, the table `submissions`, and `log_notes` for the
// public log. The collector creates and migrates them itself, as the owner of
// its database or schema; it needs no superuser.
//
// The public log (publish/public_log.h) is one log however many collectors share
// the database: a row's place in it (submissions.log_position) is given after
// its commit by one collector's sequencer at a time, under an advisory lock,
// so every collector reads the same rows in the same order and derives the
// same tree. The log works on a session of its own, beside the writer's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "store/store.h"

namespace kelvra::collector {

/// True when `location` is a libpq connection URI (postgresql:// or
/// postgres://) rather than a file name.
bool isPostgresLocation(std::string_view location);

/// Settings of a PostgreSQL store beyond its URI; the defaults serve
/// production, tests change them to inject faults.
struct PgOptions {
  /// Source of the 40 random bits of a receipt code; empty: getrandom(2).
  std::function<std::optional<std::uint64_t>(std::string& error)> drawBits;
  /// Where connections, the clock difference and start-up retries are
  /// reported; empty: nowhere.
  StoreEvents events;
  /// Limits of a writer's session (0: none). A row lock another session
  /// holds is waited for `lockTimeout`, then the group fails for its rows
  /// (BatchFailure::rows); a statement, COMMIT included, runs at most
  /// `statementTimeout`; and a session of ours that stays inside a
  /// transaction without a word for `idleInTransactionTimeout` (a collector
  /// frozen or cut off mid-commit) is ended by the server, which releases
  /// its row locks.
  std::chrono::milliseconds lockTimeout{2000};
  std::chrono::milliseconds statementTimeout{5000};
  std::chrono::milliseconds idleInTransactionTimeout{10000};
};

/// Connects to the database of the libpq URI `uri`. With `create` the schema
/// is created or migrated to the current version (serialised against other
/// collectors starting at once); without it the schema must exist and every
/// transaction is read-only. A schema newer than this program knows, or a
/// table `submissions` not made by it, is refused untouched. On failure gives
/// null and a one-line `error` that never shows the password.
///
/// Every host of a multi-host URI is tried in turn, each on its own, so that
/// one host refusing (a standby without the database yet, a read-only node)
/// does not stop the rest; an error names each host's reason. With `create`,
/// a database that cannot be reached yet is no failure: the store is given,
/// answers errors (and healthy() false) and tries again every second in the
/// background, logging each try, until it reaches a read-write host.
std::unique_ptr<Store> openPgStore(const std::string& uri, bool create, std::string& error,
                                   PgOptions options = {});

}  // namespace kelvra::collector
