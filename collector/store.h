// The durable store of the collector: every checksum that got a receipt, as
// the earliest arrival of that checksum. Backend-neutral: the HTTP layer and
// the group commit see only this interface; openStore picks the backend from
// the location (a file path: SQLite).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvra::collector {

/// One checksum as it arrived: lower-case sha256, the arrival time (ms since
/// the Unix epoch), the address recorded as remote_addr, and whether it
/// arrived after the deadline.
struct Submission {
  std::string sha256;
  std::int64_t receivedAtMs = 0;
  bool late = false;
  std::string remoteAddr;
};

/// A stored row: the earliest arrival of its checksum, with its receipt code.
struct Row {
  std::int64_t id = 0;
  std::string sha256;
  std::int64_t receivedAtMs = 0;
  std::string receipt;
  bool late = false;
  std::string remoteAddr;
};

/// What a committed submission gets back: the row that stands for its
/// checksum, and whether this very submission created it (false: the checksum
/// had arrived before, and that earlier row is the proof).
struct Outcome {
  Row row;
  bool created = false;
};

/// Result of Store::commitBatch: one Outcome per submission, in order, or the
/// error text (then `outcomes` is empty and nothing of the batch is stored).
struct BatchResult {
  std::vector<Outcome> outcomes;
  std::string error;
  bool ok() const { return error.empty(); }
};

/// Result of Store::find: the row, nothing when the checksum is unknown, or
/// the error text.
struct FindResult {
  std::optional<Row> row;
  std::string error;
  bool ok() const { return error.empty(); }
};

class Store {
 public:
  virtual ~Store() = default;

  /// Stores every checksum of `batch` not stored before, in one transaction
  /// with one durable commit, and gives one Outcome per element, in order (a
  /// checksum repeated inside the batch: the first creates, later ones get
  /// created=false and the first one's row). Receipt codes are drawn here (40
  /// random bits from the operating system, "XXXX-XXXX" in Crockford's base32,
  /// unique by a constraint and redrawn on collision). On failure (disk full,
  /// I/O error, connection lost) nothing of the batch is stored and the error
  /// text is returned; the store stays usable and the next call tries again.
  /// Called from one thread at a time.
  virtual BatchResult commitBatch(std::span<const Submission> batch) = 0;

  /// The row of the lower-case `sha256`, or nothing; error text on failure.
  virtual FindResult find(std::string_view sha256) = 0;

  /// The row of the lower-case `sha256` if it can be known at once, from
  /// committed (so durable) data, without waiting for the writer or the
  /// network: for the event loop, to answer a repeat of a stored checksum
  /// while a commit is slow. Nothing when the checksum is unknown, when the
  /// answer would take a wait, or when this store cannot tell so quickly
  /// (the default); the caller then queues the submission as usual.
  virtual std::optional<Row> findWithoutWaiting(std::string_view sha256) {
    (void)sha256;
    return std::nullopt;
  }

  /// Calls `visit` for every row in order of arrival (id). On failure gives
  /// false and sets `error`; rows visited before the failure stay visited.
  virtual bool forEachRow(const std::function<void(const Row&)>& visit,
                          std::string& error) = 0;

  /// True while the database answers. Safe to call from any thread, also
  /// while commitBatch runs on another.
  virtual bool healthy() = 0;
};

/// Opens the database named by `location`: a file path gives SQLite (later:
/// "postgresql://..." or "postgres://..." gives PostgreSQL). With `create`
/// the database is opened for writing, created if missing and its schema
/// created or migrated to the current version; without it the database must
/// exist and is opened for reading only. A database whose schema is newer
/// than this program knows, or a file that is not this program's database,
/// is refused untouched. On failure gives null and a one-line `error`.
std::unique_ptr<Store> openStore(const std::string& location, bool create,
                                 std::string& error);

}  // namespace kelvra::collector
