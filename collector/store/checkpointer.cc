#include "store/checkpointer.h"

#include <sys/stat.h>

#include <cstdlib>

namespace kelvra::collector {

Checkpointer::Checkpointer(std::string path, const SqliteOptions& options,
                           std::function<bool()> stillOurs,
                           std::chrono::milliseconds restartBackoff)
    : path_(std::move(path)),
      options_(options),
      stillOurs_(std::move(stillOurs)),
      restartBackoff_(restartBackoff),
      thread_([this] { run(); }) {}

Checkpointer::~Checkpointer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

Checkpointer::WriteTurn::WriteTurn(Checkpointer& c) : c_(c) {
  // Bounded like any wait for the database: a RESTART stuck in I/O leaves
  // the commit to SQLite's lock and its busy timeout, as without turns.
  std::unique_lock lock(c_.turnMutex_);
  c_.turnChanged_.wait_for(lock, std::chrono::milliseconds(c_.options_.busyTimeoutMs),
                           [this] { return !c_.restartWaiting_ && !c_.behind_; });
  c_.writing_ = true;
}

Checkpointer::WriteTurn::~WriteTurn() {
  {
    std::lock_guard lock(c_.turnMutex_);
    c_.writing_ = false;
  }
  c_.turnChanged_.notify_all();
}

int Checkpointer::restart(int mode, int& logged, int& copied) {
  {
    std::unique_lock lock(turnMutex_);
    restartWaiting_ = true;
    // A commit stuck in I/O: RESTART then tries SQLite's lock as it is.
    turnChanged_.wait_for(lock, std::chrono::milliseconds(options_.busyTimeoutMs),
                          [this] { return !writing_; });
  }
  int rc = sqlite3_wal_checkpoint_v2(db_.get(), "main", mode, &logged, &copied);
  {
    std::lock_guard lock(turnMutex_);
    restartWaiting_ = false;
  }
  turnChanged_.notify_all();
  return rc;
}

void Checkpointer::watch(sqlite3* writer) { sqlite3_wal_hook(writer, &Checkpointer::onCommit, this); }

int Checkpointer::onCommit(void* self, sqlite3*, const char*, int frames) {
  auto* me = static_cast<Checkpointer*>(self);
  me->counts_.logFrames.store(static_cast<std::uint64_t>(frames), std::memory_order_relaxed);
  bool due;
  {
    std::lock_guard lock(me->mutex_);
    me->logFrames_ = frames;
    due = frames >= me->options_.checkpointFrames;
  }
  if (frames >= behindFrames * me->options_.checkpointFrames) {
    std::lock_guard lock(me->turnMutex_);
    if (std::chrono::steady_clock::now() >= me->restartAgainAt_) me->behind_ = true;
  }
  if (due) me->wake_.notify_one();
  return SQLITE_OK;
}

void Checkpointer::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || logFrames_ >= options_.checkpointFrames; });
    if (stopping_) return;
    logFrames_ = 0;  // until a later commit reports the log again
    lock.unlock();
    checkpoint();
    {
      std::lock_guard turn(turnMutex_);
      behind_ = false;
    }
    turnChanged_.notify_all();
    lock.lock();
  }
}

bool Checkpointer::open() {
  if (!stillOurs_()) return false;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_EXRESCODE,
                           options_.vfs.empty() ? nullptr : options_.vfs.c_str());
  db_.reset(raw);
  if (rc != SQLITE_OK) {
    db_.reset();
    return false;
  }
  sqlite3_busy_timeout(db_.get(), options_.checkpointBusyMs);
  // The checkpoint syncs the database file after copying into it whatever
  // the build's default: said here rather than left to it. A connection
  // also learns that the file is in WAL mode only from reading it; until
  // then a checkpoint does nothing and still says SQLITE_OK.
  const char* setUp = options_.fullSync ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL";
  if (sqlite3_exec(db_.get(), setUp, nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db_.get(), "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr) !=
          SQLITE_OK) {
    db_.reset();
    return false;
  }
  // A frame is a page and its 24-byte header; the file has a 32-byte header.
  std::int64_t pageSize = 4096;
  sqlite3_exec(
      db_.get(), "PRAGMA page_size",
      [](void* out, int columns, char** values, char**) {
        if (columns == 1 && values[0]) *static_cast<std::int64_t*>(out) = std::atoll(values[0]);
        return 0;
      },
      &pageSize, nullptr);
  if (pageSize <= 0) pageSize = 4096;
  grownBytes_ = 2 * static_cast<std::uint64_t>(options_.checkpointFrames) *
                    static_cast<std::uint64_t>(pageSize + 24) +
                32;
  return true;
}

bool Checkpointer::logFileGrown() const {
  struct stat st {};
  if (::stat((path_ + "-wal").c_str(), &st) != 0) return false;
  return static_cast<std::uint64_t>(st.st_size) > grownBytes_;
}

void Checkpointer::checkpoint() {
  if (!db_ && !open()) return;
  int logged = 0;
  int copied = 0;
  int rc = sqlite3_wal_checkpoint_v2(db_.get(), "main", SQLITE_CHECKPOINT_PASSIVE, &logged,
                                     &copied);
  counts_.passive.fetch_add(1, std::memory_order_relaxed);
  // Then RESTART, even when commits came in meanwhile (under load they
  // always do): it copies those few frames too, while it holds the write
  // lock, so that the next commit writes the log from its start. A log
  // that only grows makes every commit's fdatasync extend the file, which
  // costs a journal commit of the file system. Not while backing off from
  // readers that held the last one up.
  const auto now = std::chrono::steady_clock::now();
  bool restartNow;
  {
    std::lock_guard lock(turnMutex_);
    restartNow = now >= restartAgainAt_;
  }
  if (rc == SQLITE_OK && restartNow) {
    counts_.restarts.fetch_add(1, std::memory_order_relaxed);
    int mode = SQLITE_CHECKPOINT_RESTART;
    if (logFileGrown()) {
      counts_.truncates.fetch_add(1, std::memory_order_relaxed);
      mode = SQLITE_CHECKPOINT_TRUNCATE;
    }
    rc = restart(mode, logged, copied);
    if ((rc & 0xFF) == SQLITE_BUSY) {
      counts_.restartsBusy.fetch_add(1, std::memory_order_relaxed);
      std::lock_guard lock(turnMutex_);
      restartAgainAt_ = now + restartBackoff_;
      rc = SQLITE_OK;  // PASSIVE did what it could
    }
  }
  if (rc == SQLITE_OK && logged < 0) rc = SQLITE_ERROR;  // not in WAL mode: look again
  // Busy: tried again after later commits. Anything else: a fresh
  // connection next time (an I/O error may have left this one unsure).
  if (rc != SQLITE_OK && (rc & 0xFF) != SQLITE_BUSY) db_.reset();
}

}  // namespace kelvra::collector
