#include "store/pg_schema.h"

#include <algorithm>
#include <cstdint>

#include "store/pg_handles.h"
#include "store/pg_sql.h"

namespace kelvra::collector::pg {

namespace {

/// The schema version this program writes; migrations[v] brings a schema at
/// version v to v + 1.
constexpr int currentSchemaVersion = 3;
constexpr const char* migrations[currentSchemaVersion] = {
    // The constraints carry the rules: one row per checksum, unique receipts.
    "CREATE TABLE submissions ("
    " id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
    " sha256 text NOT NULL CONSTRAINT submissions_sha256_key UNIQUE"
    "  CONSTRAINT submissions_sha256_check CHECK (sha256 ~ '^[0-9a-f]{64}$'),"
    " received_at_ms bigint NOT NULL,"
    " receipt text NOT NULL CONSTRAINT submissions_receipt_key UNIQUE,"
    " late boolean NOT NULL,"
    " remote_addr text NOT NULL)",
    // Version 2: the public log's order and its notes (the deadline
    // checkpoint, stored once). Ids come from a sequence in the order
    // transactions draw them, which is not the order in which they commit
    // when several collectors write, so a reader that followed ids would
    // pass over a row committed late with a smaller id. A row's place in
    // the log is therefore given after its commit, by one sequencer at a
    // time (sequenceLog), and kept in the row itself: a column rather than
    // a table of places, because the rows still without a place are then
    // found through a partial index that holds only them, where a table
    // would need an anti-join over every row at each round (no id tells
    // where the placed rows end), and the log reads its entries from the
    // rows with no join. The price is one update of each row, soon after
    // its commit, in a short transaction. The rows stored before this
    // version take their places in order of id.
    "ALTER TABLE submissions ADD COLUMN log_position bigint"
    "  CONSTRAINT submissions_log_position_check CHECK (log_position > 0);"
    " UPDATE submissions SET log_position = placed.n"
    "  FROM (SELECT id, row_number() OVER (ORDER BY id) AS n FROM submissions) AS placed"
    "  WHERE submissions.id = placed.id;"
    " ALTER TABLE submissions"
    "  ADD CONSTRAINT submissions_log_position_key UNIQUE (log_position);"
    " CREATE INDEX submissions_unplaced ON submissions (id) WHERE log_position IS NULL;"
    " CREATE TABLE log_notes (name text PRIMARY KEY, note text NOT NULL)",
    // Version 3: the deadline the rows are judged against, recorded with
    // the first row stored late or when the deadline is closed for the
    // deadline checkpoint, with the key that signs it and when it closed
    // (by the database's clock). At most one row; it never changes once
    // closed. Every group's transaction reads it under a shared advisory
    // lock that the closing takes exclusively, and stores no row on time
    // once it is closed.
    "CREATE TABLE log_deadline (id integer PRIMARY KEY CHECK (id = 1),"
    " deadline_ms bigint NOT NULL, key_name text, key_id text, closed_at_ms bigint)",
};

/// Held for the transaction that creates or migrates the schema, so that
/// collectors starting together do it once, one after the other.
constexpr const char* migrationLockSql = "SELECT pg_advisory_xact_lock(7305916142583206249)";
/// A migration's statements run under this limit instead of a commit's: the
/// one of version 2 rewrites every stored row.
constexpr const char* migrationLimitSql = "SET LOCAL statement_timeout = '300s'";

/// The schema's version: -1 when there is no version table, and whether a
/// table named submissions exists; false on error.
bool readSchemaVersion(PGconn* conn, int& version, bool& hasSubmissions, std::string& error) {
  PgResult r(PQexec(conn,
                    "SELECT to_regclass('schema_version') IS NOT NULL,"
                    " to_regclass('submissions') IS NOT NULL"));
  if (!hasStatus(r, PGRES_TUPLES_OK) || PQntuples(r.get()) != 1) {
    error = errorText(r.get(), conn);
    return false;
  }
  bool hasVersion = std::string_view(PQgetvalue(r.get(), 0, 0)) == "t";
  hasSubmissions = std::string_view(PQgetvalue(r.get(), 0, 1)) == "t";
  version = -1;
  if (!hasVersion) return true;
  PgResult v(PQexec(conn, "SELECT max(version) FROM schema_version"));
  std::int64_t value = 0;
  if (!hasStatus(v, PGRES_TUPLES_OK) || PQntuples(v.get()) != 1 ||
      !parseInt64(PQgetvalue(v.get(), 0, 0), value)) {
    error = hasStatus(v, PGRES_TUPLES_OK) ? "PostgreSQL: the table schema_version is empty"
                                          : errorText(v.get(), conn);
    return false;
  }
  version = static_cast<int>(std::clamp<std::int64_t>(value, 0, 1 << 30));
  return true;
}

bool refuseNewer(int version, std::string& error) {
  if (version <= currentSchemaVersion) return false;
  error = "PostgreSQL: the database's schema is version " + std::to_string(version) +
          ", newer than this program knows (" + std::to_string(currentSchemaVersion) + ")";
  return true;
}

}  // namespace

bool migrateSchema(PGconn* conn, std::string& error) {
  int version = -1;
  bool hasSubmissions = false;
  bool ok = exec(conn, "BEGIN", error) && exec(conn, migrationLockSql, error) &&
            readSchemaVersion(conn, version, hasSubmissions, error);
  if (ok && version < currentSchemaVersion) ok = exec(conn, migrationLimitSql, error);
  if (ok && version < 0 && hasSubmissions) {
    error = "PostgreSQL: the database has a table submissions but no schema_version;"
            " it was not made by this program";
    ok = false;
  }
  if (ok && refuseNewer(version, error)) ok = false;
  if (ok && version < 0) {
    ok = exec(conn, "CREATE TABLE schema_version (version integer NOT NULL)", error) &&
         exec(conn, "INSERT INTO schema_version VALUES (0)", error);
    version = 0;
  }
  for (; ok && version < currentSchemaVersion; ++version) {
    std::string bump = "UPDATE schema_version SET version = " + std::to_string(version + 1);
    ok = exec(conn, migrations[version], error) && exec(conn, bump.c_str(), error);
  }
  return ok && exec(conn, "COMMIT", error);
}

bool checkSchema(PGconn* conn, std::string& error) {
  int version = -1;
  bool hasSubmissions = false;
  if (!readSchemaVersion(conn, version, hasSubmissions, error)) return false;
  if (version < 0) {
    error = hasSubmissions ? "PostgreSQL: the table submissions was not made by this program"
                           : "PostgreSQL: the database holds no collector data (no table "
                             "schema_version)";
    return false;
  }
  if (refuseNewer(version, error)) return false;
  if (version < currentSchemaVersion) {
    error = "PostgreSQL: the database's schema is version " + std::to_string(version) +
            "; start the collector once to migrate it";
    return false;
  }
  return true;
}

}  // namespace kelvra::collector::pg
