// The small steps over libpq that every part of the PostgreSQL store takes:
// a statement run and its error read, a COMMIT that must neither turn into
// a ROLLBACK nor warn, a row of `submissions` read, a warning kept.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "store/pg_handles.h"
#include "store/store.h"

namespace kelvra::collector::pg {

/// The columns readRow reads, in its order.
inline constexpr const char* rowColumns = "id, sha256, received_at_ms, receipt, late, remote_addr";

/// The advisory lock of the deadline (log_deadline): every group's
/// transaction holds it shared from its start to its end, the transaction
/// that closes the deadline holds it exclusively. Its key is this schema's
/// table, so that collectors of two schemas never wait for each other;
/// 0x6b646c6e is "kdln".
#define KELVRA_DEADLINE_LOCK_KEY "1801743470, 'log_deadline'::regclass::oid::integer"

/// `text` up to its first newline, without surrounding blanks.
std::string firstLine(std::string_view text);

/// The server's primary message of a failed result, else libpq's first line
/// (a lost connection has no server message), after "PostgreSQL: ".
std::string errorText(const PGresult* result, PGconn* conn);

/// A field of a result's error (PG_DIAG_...), empty when it has none.
std::string_view field(const PGresult* result, int fieldCode);

bool hasStatus(const PgResult& result, ExecStatusType status);

/// Runs `sql` (which gives no rows worth reading) on `conn`.
bool exec(PGconn* conn, const char* sql, std::string& error);

/// Runs `sql` with text parameters on `conn`; null with `error` unless it
/// succeeded.
PgResult execParams(PGconn* conn, const char* sql, std::initializer_list<const char*> params,
                    std::string& error);

/// COMMIT on `conn`; a COMMIT that answers otherwise (ROLLBACK: the
/// transaction had failed) or with a warning in `warning` (a wait for a
/// synchronous standby cancelled: committed here, perhaps not there) is a
/// failure.
bool commitOn(PGconn* conn, const std::string& warning, std::string& error);
/// commitOn, its wait bounded by `budget`: a COMMIT still under way then
/// (a wait for a synchronous standby, which no statement limit reaches) is
/// cancelled, which answers COMMIT with a warning, so false; one that does
/// not answer even to that within a further moment is false too, and the
/// caller must drop the connection.
bool commitWithin(PGconn* conn, const std::string& warning, std::chrono::milliseconds budget,
                  std::string& error);

bool parseInt64(const char* text, std::int64_t& value);

/// Reads row `i` of a result with the columns of `rowColumns`.
bool readRow(const PGresult* result, int i, Row& row);

/// A notice receiver (PQsetNoticeReceiver) that keeps the first warning the
/// server sends in the std::string `target` until it is cleared; other
/// notices (e.g. of a table that exists) are not ours to print.
void keepWarning(void* target, const PGresult* result);

/// A notice processor that prints nothing.
void ignoreNotice(void* arg, const char* message);

}  // namespace kelvra::collector::pg
