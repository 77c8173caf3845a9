#include "store/sqlite_store.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/checkpointer.h"
#include "store/checksum_index.h"
#include "store/sqlite_connection.h"
#include "store/sqlite_file.h"
#include "store/sqlite_receipts.h"

namespace kelvra::collector {

namespace {

using sqlite::Connection;
using sqlite::identityOf;
using sqlite::rowsAfter;
using sqlite::WriteTransaction;

class SqliteStore final : public Store {
 public:
  SqliteStore(std::string path, bool create, SqliteOptions options,
              std::unique_ptr<Connection> reader, std::unique_ptr<Connection> writer)
      : path_(std::move(path)),
        create_(create),
        options_(std::move(options)),
        identity_(identityOf(path_)),
        reader_(std::move(reader)),
        writer_(std::move(writer)) {
    if (writer_) {
      checkpointer_ = std::make_unique<Checkpointer>(path_, options_, [this] {
        std::string ignored;
        return stillAtItsPath(ignored);
      });
      checkpointer_->watch(writer_->handle());
    }
  }

  /// Holds the lock that keeps other servers off the file (lockForServing)
  /// until after this store's last connection has closed.
  void holdServingLock(UniqueFd lock) { servingLock_.emplace(std::move(lock)); }

  /// Reads what writing needs (sqlite_receipts.h), before the store is used.
  bool load(std::string& error) {
    if (!writer_) return true;
    if (auto pageSize = writer_->pageSize(error)) pageSize_ = *pageSize;
    if (!receipts_.load(*writer_, index_, error)) {
      error = path_ + ": " + error;
      return false;
    }
    return true;
  }

  /// Leaves one file: the reader closes first, as a read-only connection
  /// cannot checkpoint and the last connection to close decides what stays
  /// on disk; the writer then copies the log into the file and empties it,
  /// and closing it removes the log and its index.
  ~SqliteStore() override {
    if (writer_) sqlite3_wal_hook(writer_->handle(), nullptr, nullptr);
    checkpointer_.reset();
    logReader_.reset();
    signedWriter_.reset();
    reader_.reset();
    if (!create_ || lost_) return;
    std::string ignored;
    if (!writer_) writer_ = Connection::openForWriting(path_, options_, ignored);
    if (writer_) {
      returnUnusedIds(*writer_);
      writer_->checkpointTruncate(ignored);
    }
    writer_.reset();
  }

  BatchResult commitBatch(std::span<const Submission> batch) override {
    if (!create_) return {{}, "the database is open for reading only"};
    std::string error;
    if (!stillAtItsPath(error)) return {{}, error};
    if (!writer_) {
      // The connection of a failed batch was dropped: an I/O error may have
      // left it in a state that nobody should trust. Open a fresh one.
      writer_ = Connection::openForWriting(path_, options_, error);
      if (!writer_) return {{}, error};
      checkpointer_->watch(writer_->handle());
    }
    BatchResult result;
    {
      Checkpointer::WriteTurn turn = checkpointer_->writeTurn();
      result = writeBatch(*writer_, batch);
      if (!result.ok()) {
        writer_->rollback();
        writer_.reset();
        return result;
      }
    }
    index_.add(result.outcomes);
    // Replaced or removed during the commit: its rows went where nobody
    // will look, so they are not acknowledged.
    if (!stillAtItsPath(error)) return {{}, error};
    return result;
  }

  FindResult find(std::string_view sha256) override {
    std::lock_guard lock(readerMutex_);
    return lookUp(*reader_, sha256);
  }

  /// The reader beside the writer: in WAL mode it sees every committed
  /// transaction (a commit becomes visible only after its fsync) and never
  /// waits for the writer; a checkpoint's brief lock it waits for at most
  /// lookupBusyTimeoutMs. A reader busy on another thread is not waited for.
  ///
  /// Most submissions are new: for a checksum the index does not know, no
  /// query runs at all. It is new, or committed a moment ago by this store
  /// (the writer adds its rows as soon as they are committed) or by another
  /// process; in each case the writer, which catches up first, decides.
  std::optional<Row> findWithoutWaiting(std::string_view sha256) override {
    if (!create_) return std::nullopt;
    std::vector<std::int64_t> ids = index_.candidates(sha256);
    if (ids.empty()) return std::nullopt;
    // A receipt from a file that is no longer at its path would be lost to
    // everyone who opens the path: the writer then answers, with an error.
    // Checked only for a receipt about to be given: a new checksum costs no
    // system call here.
    std::string ignored;
    if (!stillAtItsPath(ignored)) return std::nullopt;
    std::unique_lock lock(readerMutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    FindResult found = confirm(*reader_, ids, sha256);
    return found.ok() ? std::move(found.row) : std::nullopt;
  }

  bool forEachRow(const std::function<void(const Row&)>& visit, std::string& error) override {
    std::lock_guard lock(readerMutex_);
    return reader_->forEachRow(visit, error);
  }

  /// One pass of SQLite's own over the table, without making a Row of each:
  /// a few times faster at start on a large stage than counting forEachRow.
  bool countRowsByAddress(
      const std::function<void(const std::string& address, std::uint64_t rows)>& visit,
      std::string& error) override {
    std::lock_guard lock(readerMutex_);
    return reader_->countRowsByAddress(visit, error);
  }

  /// The log reads on a connection of its own, so that it never holds up
  /// the event loop's lookups; rows in order of id are rows in order of
  /// commit (ids continue from the last committed row inside SQLite's one
  /// write transaction), and a reader sees only committed, so durable, rows.
  bool forEachLogRow(std::int64_t after, std::size_t limit,
                     const std::function<void(const LogRow&)>& visit,
                     std::string& error) override {
    std::lock_guard lock(logMutex_);
    if (!logReader_) {
      logReader_ = Connection::openForReading(path_, /*allowEmpty=*/false, options_.busyTimeoutMs,
                                              options_, error);
      if (!logReader_) return false;
    }
    if (!logReader_->forEachLogRow(after, limit, visit, error)) {
      logReader_.reset();
      return false;
    }
    return true;
  }

  bool keepsPublicLog() const override { return true; }

  std::optional<std::uint64_t> writeAheadLogBytes() const override {
    if (!checkpointer_) return std::nullopt;
    // A frame is a page and its 24-byte header.
    return checkpointer_->counts().logFrames.load(std::memory_order_relaxed) *
           (static_cast<std::uint64_t>(pageSize_) + 24);
  }

  std::optional<std::uint64_t> freeDiskBytes() const override {
    struct statvfs fs {};
    if (::statvfs(path_.c_str(), &fs) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_frsize);
  }

  bool readLogNote(std::string_view name, std::optional<std::string>& note,
                   std::string& error) override {
    std::lock_guard lock(readerMutex_);
    return sqlite::readNote(*reader_, name, note, error);
  }

  bool keepLogNote(std::string_view name, std::string& note, std::string& error) override {
    if (!create_) {
      error = "the database is open for reading only";
      return false;
    }
    if (!stillAtItsPath(error)) return false;
    // A connection of its own: the writer belongs to the group commit's
    // thread. Its write transaction waits for a batch's like any other.
    auto c = Connection::openForWriting(path_, options_, error);
    return c && sqlite::keepNote(*c, name, note, error);
  }

  bool raiseSignedSize(std::uint64_t size, std::uint64_t& largest, std::string& error) override {
    if (!create_) {
      error = "the database is open for reading only";
      return false;
    }
    if (!stillAtItsPath(error)) return false;
    // A connection of its own, kept: the log raises the number with each
    // checkpoint it serves, at most once a second.
    std::lock_guard lock(signedMutex_);
    if (!signedWriter_) signedWriter_ = Connection::openForWriting(path_, options_, error);
    if (!signedWriter_) return false;
    if (sqlite::raiseSignedSize(*signedWriter_, size, largest, error)) return true;
    signedWriter_.reset();
    return false;
  }

  bool readDeadline(std::optional<DeadlineRecord>& record, std::string& error) override {
    std::lock_guard lock(readerMutex_);
    return reader_->readDeadline(record, error);
  }

  bool closeDeadline(const DeadlineClosing& closing, std::optional<DeadlineRecord>& record,
                     std::string& error) override {
    if (!create_) {
      error = "the database is open for reading only";
      return false;
    }
    if (!stillAtItsPath(error)) return false;
    auto c = Connection::openForWriting(path_, options_, error);
    return c && sqlite::closeDeadline(*c, closing, record, error);
  }

  bool healthy() override {
    std::string ignored;
    if (create_ && !stillAtItsPath(ignored)) return false;
    std::lock_guard lock(readerMutex_);
    return reader_->ping();
  }

 private:
  /// The row of `sha256` as `c` sees the database: the index, brought up
  /// to `c`'s view first, names the candidates, and the table confirms.
  FindResult lookUp(Connection& c, std::string_view sha256) {
    std::string error;
    if (!index_.catchUp(rowsAfter(c), error)) return {{}, error};
    return confirm(c, index_.candidates(sha256), sha256);
  }

  /// The first of the rows `ids` whose checksum is `sha256`, read through `c`.
  static FindResult confirm(Connection& c, const std::vector<std::int64_t>& ids,
                            std::string_view sha256) {
    for (std::int64_t id : ids) {
      FindResult found = c.rowById(id);
      if (!found.ok() || (found.row && found.row->sha256 == sha256)) return found;
    }
    return {};
  }

  /// Stores a batch in one transaction. One row per checksum holds by
  /// construction: the transaction is SQLite's one write transaction (BEGIN
  /// IMMEDIATE: no other connection, of this process or another, writes
  /// until it ends); inside it the index first takes in every row committed
  /// before, and a checksum is inserted only when neither the index nor an
  /// earlier member of the batch has it. Rows are never changed or removed.
  /// Ids continue from the last one ever issued, so they follow the order
  /// of commits as the index needs, and the id (primary key) makes the
  /// receipt: rows deleted by hand give neither their ids nor their
  /// receipts to new checksums. The database's mark (issued_through) is the
  /// last id reserved: every id up to it may have been issued. A batch that
  /// needs ids past the mark reserves a block of idBlock more in its own
  /// transaction, so the mark's page is written once per block rather than
  /// in every commit. The ids of the block that this writer has not issued
  /// yet are its own to issue while the mark is still the one it set (no
  /// other writer reserved since: one always reserves past the mark
  /// before issuing); otherwise it starts after the mark. After a crash the
  /// rest of the block is skipped, never issued twice.
  BatchResult writeBatch(Connection& c, std::span<const Submission> batch) {
    std::string error;
    WriteTransaction transaction(c);
    if (!transaction.begin(error)) return {{}, error};
    if (options_.inBatch) options_.inBatch();
    if (!index_.catchUp(rowsAfter(c), error)) return {{}, error};
    auto mark = c.issuedThrough(error);
    if (!mark) return {{}, error};
    // The deadline as the database records it, read in this transaction
    // until it is closed (then it never changes again).
    if (!deadline_ || !deadline_->closed()) {
      if (!c.readDeadline(deadline_, error)) return {{}, error};
    }
    std::optional<DeadlineRecord> recorded = deadline_;
    const bool blockOurs = reservedThrough_ && *reservedThrough_ == *mark;
    const std::int64_t issuedBefore = std::max(index_.lastId(), blockOurs ? lastIssued_ : *mark);
    std::int64_t nextId = issuedBefore + 1;
    std::unordered_map<std::string_view, std::size_t> firstInBatch;
    BatchResult result;
    result.outcomes.reserve(batch.size());
    for (const Submission& sub : batch) {
      if (auto it = firstInBatch.find(sub.sha256); it != firstInBatch.end()) {
        Row row = result.outcomes[it->second].row;
        result.outcomes.push_back({std::move(row), false});
        continue;
      }
      // No catching up here: the rows this transaction inserted must not
      // enter the index before they are committed.
      FindResult earlier = confirm(c, index_.candidates(sub.sha256), sub.sha256);
      if (!earlier.ok()) return {{}, earlier.error};
      if (earlier.row) {
        result.outcomes.push_back({std::move(*earlier.row), false});
        continue;
      }
      if (auto refused = checkDeadline(c, sub, recorded)) return std::move(*refused);
      Row row{0, sub.sha256, sub.receivedAtMs, {}, sub.late, sub.remoteAddr};
      if (!receipts_.assign(nextId, row, error)) return {{}, error};
      if (!c.insert(row, error)) return {{}, error};
      nextId = row.id + 1;
      firstInBatch.emplace(sub.sha256, result.outcomes.size());
      result.outcomes.push_back({std::move(row), true});
    }
    const std::int64_t lastIssued = nextId - 1;
    std::int64_t reserved = *mark;
    if (lastIssued > reserved) {
      reserved = lastIssued + idBlock;
      if (!c.setIssuedThrough(reserved, error)) return {{}, error};
    }
    if (!transaction.commit(error)) return {{}, error};
    lastIssued_ = lastIssued;
    reservedThrough_ = reserved;
    return result;
  }

  /// Whether `sub`, a new row, may be stored as the database records its
  /// deadline (`recorded`, which a first late row records here): a failure
  /// for the batch when not. Once the deadline is closed no row is stored
  /// on time, whatever the clock that judged it said; a row judged against
  /// another deadline is never stored.
  static std::optional<BatchResult> checkDeadline(Connection& c, const Submission& sub,
                                                  std::optional<DeadlineRecord>& recorded) {
    std::string error;
    if (recorded && sub.deadlineSeconds && recorded->deadlineMs != *sub.deadlineSeconds * 1000) {
      return BatchResult{{}, otherDeadlineError(recorded->deadlineMs, *sub.deadlineSeconds * 1000),
                         BatchFailure::storage};
    }
    if (recorded && recorded->closed() && !sub.late) {
      return BatchResult{{}, deadlineClosedError, BatchFailure::rows};
    }
    if (!sub.deadlineSeconds) return std::nullopt;
    const std::int64_t deadlineMs = *sub.deadlineSeconds * 1000;
    if (!recorded && sub.late) {
      if (!c.recordDeadline(deadlineMs, error)) return BatchResult{{}, error};
      recorded = DeadlineRecord{deadlineMs, std::nullopt, {}, {}};
    }
    return std::nullopt;
  }

  /// On a clean stop: the ids of the block reserved that were never issued
  /// are given back (the mark set to the last id issued), so that the next
  /// start continues without a gap; only while the mark is this writer's.
  void returnUnusedIds(Connection& c) {
    if (!reservedThrough_ || lastIssued_ >= *reservedThrough_) return;
    std::string ignored;
    WriteTransaction transaction(c);
    if (!transaction.begin(ignored)) return;
    auto mark = c.issuedThrough(ignored);
    if (!mark || *mark != *reservedThrough_) return;
    if (c.setIssuedThrough(lastIssued_, ignored)) transaction.commit(ignored);
  }

  /// False, for good, once the file this store writes is no longer the one
  /// at its path (removed, or another file moved there): whatever it stored
  /// from then on would be lost to everyone who opens the path.
  bool stillAtItsPath(std::string& error) {
    if (!lost_) {
      auto now = identityOf(path_);
      if (identity_ && now == identity_) return true;
      lost_ = true;
    }
    error = path_ + ": the database file was removed or replaced while in use; nothing more is "
                    "stored (restart the collector on the right file)";
    return false;
  }

  std::optional<UniqueFd> servingLock_;  // first: closed after every connection
  std::int64_t pageSize_ = 4096;  // PRAGMA page_size, read at start
  std::optional<DeadlineRecord> deadline_;  // as the last batch read it; the writer's thread only

  /// Ids reserved at a time (see writeBatch): the mark is written once per
  /// this many new rows; a crash skips fewer than this many ids.
  static constexpr std::int64_t idBlock = 1024;
  // The writer's thread only: the mark this writer last set, and the last
  // id it issued.
  std::optional<std::int64_t> reservedThrough_;
  std::int64_t lastIssued_ = 0;

  std::string path_;
  bool create_;
  SqliteOptions options_;
  const std::optional<std::pair<dev_t, ino_t>> identity_;  // of the file the writer opened
  std::atomic<bool> lost_{false};
  ChecksumIndex index_;
  sqlite::ReceiptIssuer receipts_;  // on the writer's thread only
  std::mutex readerMutex_;
  std::unique_ptr<Connection> reader_;  // find, forEachRow, healthy
  std::unique_ptr<Connection> writer_;  // commitBatch only, on one thread
  std::mutex logMutex_;
  std::unique_ptr<Connection> logReader_;  // forEachLogRow, opened on first use
  std::mutex signedMutex_;
  std::unique_ptr<Connection> signedWriter_;  // raiseSignedSize, opened on first use
  std::unique_ptr<Checkpointer> checkpointer_;  // with a writer
};

}  // namespace

std::unique_ptr<Store> openSqliteStore(const std::string& path, bool create,
                                       std::string& error, SqliteOptions options) {
  sqlite::FileKind kind;
  if (!sqlite::inspectFile(path, create, kind, error)) return nullptr;
  if (create && !sqlite::checkWritable(path, error)) return nullptr;
  if (!create) {
    // A database no server holds (a stopped one leaves no log beside it)
    // is read as a file that cannot change: no log or shared-memory file
    // is made beside it, and a directory the reader cannot write is no
    // obstacle. One with a log is read as SQLite reads a live database.
    SqliteOptions readOptions = options;
    readOptions.immutable = sqlite::hasNoLog(path);
    auto reader = Connection::openForReading(path, /*allowEmpty=*/false, options.busyTimeoutMs,
                                             readOptions, error);
    if (!reader) return nullptr;
    return std::make_unique<SqliteStore>(path, false, std::move(options), std::move(reader),
                                         nullptr);
  }
  if (kind == sqlite::FileKind::present) {
    // Looked at through a read-only connection first: a file that is not
    // ours (another program's database, one with a hot journal) is refused
    // before any connection that could write to it exists.
    auto probe = Connection::openForReading(path, /*allowEmpty=*/true, options.busyTimeoutMs,
                                            options, error);
    if (!probe && sqlite::isInterruptedFirstStart(path)) {
      sqlite::rollBackFirstStart(path, options);
      probe = Connection::openForReading(path, /*allowEmpty=*/true, options.busyTimeoutMs, options,
                                         error);
    }
    if (!probe) return nullptr;
  }
  // One server per file: the store assumes that no other process writes
  // (its index of checksums, its ids, the deadline it closes). A file made
  // now is locked once SQLite has made it; a second server starting at the
  // same moment then waits for this one's migration, finds it done and the
  // lock taken.
  std::optional<UniqueFd> servingLock;
  auto lock = [&path, &servingLock, &error] {
    if (auto held = sqlite::lockForServing(path, error)) servingLock.emplace(std::move(*held));
    return servingLock.has_value();
  };
  if (options.oneServer && kind == sqlite::FileKind::present && !lock()) return nullptr;
  auto writer = Connection::openForWriting(path, options, error);
  if (!writer) return nullptr;
  if (options.oneServer && !servingLock && !lock()) return nullptr;
  // The reader answers lookups on the server's event loop: it waits for a
  // lock only briefly (a checkpoint's), never for the writer.
  auto reader = Connection::openForReading(path, /*allowEmpty=*/false, options.lookupBusyTimeoutMs,
                                           options, error);
  if (!reader) return nullptr;
  auto store = std::make_unique<SqliteStore>(path, true, std::move(options), std::move(reader),
                                             std::move(writer));
  if (servingLock) store->holdServingLock(std::move(*servingLock));
  if (!store->load(error)) return nullptr;
  return store;
}

}  // namespace kelvra::collector
