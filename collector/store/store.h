// The durable store of the collector: every checksum that got a receipt, as
// the earliest arrival of that checksum. Backend-neutral: the HTTP layer and
// the group commit see only this interface; openStore picks the backend from
// the location (a file path: SQLite).
#pragma once

#include <chrono>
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
/// arrived after the deadline, all by the collector's clock. A store shared
/// by several collectors takes the arrival time from its own clock instead
/// and judges lateness again against `deadlineSeconds` (00:00:00 UTC of the
/// deadline's day, in seconds since the epoch; none: never late), so that one
/// clock decides for every collector.
struct Submission {
  std::string sha256;
  std::int64_t receivedAtMs = 0;
  bool late = false;
  std::string remoteAddr;
  std::optional<std::int64_t> deadlineSeconds = std::nullopt;
  /// When it arrived, by this process's monotonic clock. A store that takes
  /// the arrival time from its own clock takes it less the submission's age
  /// when it is stored, so that one held up on its way in (queued, a
  /// reconnect, a lock waited for) keeps the time it arrived. None: now.
  std::optional<std::chrono::steady_clock::time_point> arrivedAt = std::nullopt;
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

/// A row as the public log sees it: its place in the log's order (a
/// number that only grows along that order; gaps allowed), and what the
/// log's entry says. Nothing about who sent it.
struct LogRow {
  std::int64_t position = 0;
  std::string sha256;
  std::int64_t receivedAtMs = 0;
  bool late = false;
};

/// The deadline a database's rows are judged against: recorded with the
/// first row judged late, or when the deadline is closed for the deadline
/// checkpoint, which also records the key that signs that checkpoint. Once
/// recorded it never changes; once closed, no row is stored on time.
struct DeadlineRecord {
  /// 00:00:00 UTC of the deadline's day, in ms since the epoch.
  std::int64_t deadlineMs = 0;
  /// When the deadline was closed, by the clock that judges lateness;
  /// nothing while it is open.
  std::optional<std::int64_t> closedAtMs;
  /// The name and the key ID (8 lower-case hex digits) of the key the
  /// deadline checkpoint is signed with; set with closedAtMs.
  std::string keyName;
  std::string keyId;
  bool closed() const { return closedAtMs.has_value(); }
};

/// What Store::closeDeadline is asked. Times are ms since the epoch.
struct DeadlineClosing {
  std::int64_t deadlineMs = 0;
  std::string keyName;
  std::string keyId;
  /// The first arrival that is late: the deadline's own second is on time.
  std::int64_t firstLateMs = 0;
  /// The earliest instant, by the clock that judges lateness, at which the
  /// deadline may close.
  std::int64_t notBeforeMs = 0;
  /// This process's clock that judges lateness, now, and its oldest
  /// arrival not yet committed (queued or being committed), by that clock
  /// and as an age by the monotonic clock: the deadline does not close
  /// while it may still be stored on time.
  std::int64_t nowMs = 0;
  std::optional<std::int64_t> pendingArrivalMs;
  std::optional<std::chrono::microseconds> pendingAge;
  /// A deadline checkpoint stored before the database recorded its
  /// deadline: closed at once, for this deadline and key.
  bool adopt = false;
};

/// The refusal of an on-time row once the deadline is closed: the
/// submission gets 503, and its retry, arriving after the deadline, is
/// stored late.
inline constexpr const char* deadlineClosedError =
    "the deadline is closed (the deadline checkpoint is signed or being signed): a checksum that "
    "arrived in time but was not stored by then cannot be stored on time any more";

/// Why a batch failed, which decides what is worth trying next.
enum class BatchFailure {
  /// The database could not take the batch as such (disk full, I/O error,
  /// connection lost, read-only, a commit over its time limit): the same
  /// rows tried again at once would fail alike.
  storage,
  /// Something about some of its rows (a row lock held elsewhere that did
  /// not come free in time, a constraint that refused a value): its members
  /// tried one by one may mostly succeed.
  rows,
};

/// Result of Store::commitBatch: one Outcome per submission, in order, or the
/// error text (then `outcomes` is empty and nothing of the batch is stored)
/// and what kind of failure it was.
struct BatchResult {
  std::vector<Outcome> outcomes;
  std::string error;
  BatchFailure failure = BatchFailure::storage;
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
  /// created=false and the first one's row). Receipt codes are made here: 40
  /// bits, "XXXX-XXXX" in Crockford's base32, unique among the database's
  /// rows and unguessable (each backend says how). On failure (disk full,
  /// I/O error, connection lost, a row lock that stays held) nothing of the
  /// batch is stored, and the error text and the kind of failure are
  /// returned; the store stays usable and the next call tries again. Each
  /// call has a time budget of the store's own, so it never hangs for good.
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

  /// Calls `visit` for every row in order of arrival, the one order of every
  /// backend: by received_at_ms, and rows with the same arrival time by id
  /// (the order in which they were stored). On failure gives false and sets
  /// `error`; rows visited before the failure stay visited.
  virtual bool forEachRow(const std::function<void(const Row&)>& visit,
                          std::string& error) = 0;

  /// Calls `visit` once for every remote address that stored rows came
  /// from, with how many rows came from it, in no particular order: the
  /// counts that a limit per address starts from. By default counted from
  /// forEachRow. On failure gives false and sets `error`, and nothing is
  /// visited.
  virtual bool countRowsByAddress(
      const std::function<void(const std::string& address, std::uint64_t rows)>& visit,
      std::string& error);

  /// True while the database answers and takes writes, as far as the store
  /// knows without writing. Safe to call from any thread, also while
  /// commitBatch runs on another; never waits for the database.
  virtual bool healthy() = 0;

  /// The length of the database's WAL, in bytes, as the last
  /// commit left it, when the store has one it can tell without waiting.
  virtual std::optional<std::uint64_t> writeAheadLogBytes() const { return std::nullopt; }

  /// Bytes free for the database on the file system that holds it (as an
  /// unprivileged writer may use them), when it is a file here; nothing for
  /// a database elsewhere or when the file system cannot tell. May wait for
  /// the file system: never call it from an event loop.
  virtual std::optional<std::uint64_t> freeDiskBytes() const { return std::nullopt; }

  /// True when this store keeps what a public log needs: the order below
  /// and its notes.
  virtual bool keepsPublicLog() const { return false; }

  /// The public log (publish/public_log.h) reads its entries from here, in the
  /// one order every process that serves this database agrees on: calls
  /// `visit` for at most `limit` rows whose position is after `after`, in
  /// order, and only for committed rows. A row enters that order once and
  /// never moves. Called from one thread at a time, never the event loop's.
  /// By default a store has no such order, and gives false with `error`.
  virtual bool forEachLogRow(std::int64_t after, std::size_t limit,
                             const std::function<void(const LogRow&)>& visit,
                             std::string& error) {
    (void)after;
    (void)limit;
    (void)visit;
    error = "this database keeps no order for a public log";
    return false;
  }

  /// Gives every committed row that has no place in the log's order yet a
  /// place after every placed one (a store where several processes write
  /// decides that order here, one process at a time); true when done or
  /// when the store needs no such step (the default).
  virtual bool sequenceLog(std::string& error) {
    (void)error;
    return true;
  }

  /// For the deadline checkpoint, once the deadline is closed: true when
  /// every committed row has its place in the log's order (a store where
  /// several processes write places them in sequenceLog; one of another
  /// process may still be placing). By default true.
  virtual bool logSettled(std::string& error) {
    (void)error;
    return true;
  }

  /// The deadline the database's rows are judged against, when it keeps
  /// one (nothing when no row was judged late yet and the deadline is not
  /// closed); true unless it could not be read. By default nothing.
  virtual bool readDeadline(std::optional<DeadlineRecord>& record, std::string& error) {
    (void)error;
    record.reset();
    return true;
  }

  /// Closes the deadline for the deadline checkpoint, unless it is closed
  /// already: in a transaction that waits for every batch under way (which
  /// then stored whatever it stores on time) and after which no batch, of
  /// any process, stores a row on time. Closes only when `closing` says the
  /// clock that judges lateness is far enough past the deadline (the
  /// database's own clock for a store that judges by it; the caller's
  /// otherwise). Gives the record as it stands afterwards in `record`
  /// (closed: by this call, or before, perhaps for another deadline or key,
  /// which the caller must check); false with `error` when it could not
  /// tell. By default the store cannot close a deadline.
  virtual bool closeDeadline(const DeadlineClosing& closing, std::optional<DeadlineRecord>& record,
                             std::string& error) {
    (void)closing;
    record.reset();
    error = "this database keeps no deadline";
    return false;
  }

  /// How long a transaction of another process sharing this store may
  /// hold rows that arrived in time after they arrived, beyond its commit
  /// budget: the deadline is closed no sooner than the deadline's second,
  /// the commit budget and this. Zero for a store one process writes.
  virtual std::chrono::milliseconds longestForeignTransaction() const {
    return std::chrono::milliseconds(0);
  }

  /// The public log's note stored under `name` (the deadline checkpoint),
  /// or nothing when none is.
  virtual bool readLogNote(std::string_view name, std::optional<std::string>& note,
                           std::string& error) {
    (void)name;
    note.reset();
    error = "this database keeps no notes of a public log";
    return false;
  }

  /// Stores `note` under `name`, durably, unless one is stored there
  /// already: a note once stored never changes. Afterwards `note` holds the
  /// stored one (another process's, when it came first).
  virtual bool keepLogNote(std::string_view name, std::string& note, std::string& error) {
    (void)name;
    (void)note;
    error = "this database keeps no notes of a public log";
    return false;
  }

  /// The largest tree size the public log signed on this database, raised
  /// to `size` first when that is larger (a checkpoint about to be served),
  /// in `largest`: durable (with a replicated database, on the synchronous
  /// standby as a batch's rows are) before true is given. Every process
  /// that serves the database raises the one number, so that none of them,
  /// now or after a restart, serves a tree smaller than one served before.
  /// By default a store keeps no such number, and gives false with `error`.
  virtual bool raiseSignedSize(std::uint64_t size, std::uint64_t& largest, std::string& error) {
    (void)size;
    largest = 0;
    error = "this database keeps no notes of a public log";
    return false;
  }

  /// Asks a commitBatch running on another thread to give up soon; it then
  /// fails like any other (nothing reported stored that was not). Safe to
  /// call from any thread, never blocks, does nothing when no commit runs.
  /// By default a store cannot be interrupted.
  virtual void interrupt() {}
};

/// The log note (Store::readLogNote) that holds the largest tree size the
/// public log signed, in decimal: raised by raiseSignedSize, never lowered.
inline constexpr std::string_view signedSizeNoteName = "signed-size";

/// The size a signed-size note holds; false when it is not a decimal number
/// of at most 19 digits.
bool parseSignedSize(std::string_view note, std::uint64_t& size);

/// The deadline `deadlineMs` (00:00:00 UTC of its day) as DD.MM.YYYY, as
/// --deadline takes it.
std::string formatDeadlineDay(std::int64_t deadlineMs);

/// The refusal of a row judged against `deadlineMs` by a database whose
/// rows are judged against `recordedMs`.
std::string otherDeadlineError(std::int64_t recordedMs, std::int64_t deadlineMs);

/// Where a store says what happens to it in the background (the database
/// reached, lost for now, a clock that disagrees): one line, no newline.
using StoreEvents = std::function<void(const std::string& line)>;

/// Opens the database named by `location`: a file path gives SQLite;
/// "postgresql://..." or "postgres://..." gives PostgreSQL. With `create`
/// the database is opened for writing, created if missing and its schema
/// created or migrated to the current version; without it the database must
/// exist and is opened for reading only. A database whose schema is newer
/// than this program knows, or a file that is not this program's database,
/// is refused untouched. On failure gives null and a one-line `error`.
/// A PostgreSQL store opened with `create` (the server) is given even while
/// no host of its URI can be reached: it answers with errors, keeps trying
/// and says so through `events`, so that a server starts before its database.
std::unique_ptr<Store> openStore(const std::string& location, bool create,
                                 std::string& error, const StoreEvents& events = {});

}  // namespace kelvra::collector
