// A group of submissions stored on PostgreSQL: one multi-row INSERT ... ON
// CONFLICT (sha256) DO NOTHING, the rows standing for its checksums read
// back in the same transaction, and one COMMIT with synchronous_commit on.
#pragma once

#include <span>
#include <vector>

#include "store/pg_session.h"
#include "store/pg_store.h"
#include "store/store.h"

namespace kelvra::collector {

/// The statements commitPgBatch runs, to be prepared on the writer's session.
std::vector<PgSession::Statement> pgBatchStatements();

/// Stores `batch` (not empty) through `session`, the writer's, trying again
/// at once where that cannot store anything twice (a receipt drawn twice, a
/// deadlock, a session that had died while idle). Receipt bits come from
/// `options.drawBits`. Nothing is reported stored that its COMMIT did not
/// confirm.
BatchResult commitPgBatch(PgSession& session, const PgOptions& options,
                          std::span<const Submission> batch);

}  // namespace kelvra::collector
