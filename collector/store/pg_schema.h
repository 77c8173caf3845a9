// The PostgreSQL store's schema, in the connection's search_path: a table
// `schema_version` holding the version, the table `submissions`, and
// `log_notes` for the public log. The collector creates and migrates them
// itself, as the owner of its database or schema; it needs no superuser.
#pragma once

#include <libpq-fe.h>

#include <string>

namespace kelvra::collector::pg {

/// Creates the schema or migrates it to the current version, in one
/// transaction that holds an advisory lock, so that collectors starting
/// together do it once, one after the other. A schema newer than this
/// program knows, or a table `submissions` not made by it, is refused
/// untouched. On failure `error` says why, and the caller rolls back the
/// transaction left open.
bool migrateSchema(PGconn* conn, std::string& error);

/// True when the schema exists at the current version; what is wrong in
/// `error` otherwise (missing, not ours, older, newer).
bool checkSchema(PGconn* conn, std::string& error);

}  // namespace kelvra::collector::pg
