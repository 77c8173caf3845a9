// The SQLite store's checkpoints, on a thread of their own.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "store/sqlite_store.h"

namespace kelvra::collector {

/// Copies the WAL into the database file on a thread of its own,
/// so that no commit carries a checkpoint. The writer's automatic checkpoint
/// is replaced by a hook that only tells this thread how long the log has
/// grown. From `checkpointFrames` frames on: a PASSIVE checkpoint, which
/// waits for nobody and copies the bulk; then a RESTART, which copies what
/// came meanwhile, so that the next commit writes the log from its start
/// instead of growing it.
///
/// RESTART holds the write lock while it waits for readers (at most
/// `checkpointBusyMs`) and then while it copies the frames that came since
/// the PASSIVE step and syncs the file: a commit waits for it that long,
/// the wait for readers bounded, the copy short because PASSIVE just did
/// the bulk. A reader that never finishes (an export into a pipe nobody
/// reads) makes every RESTART wait out its limit in vain; after one that
/// found readers, RESTART is left out (PASSIVE alone copies what it can)
/// until `restartBackoff` has passed.
///
/// While a reader holds it back the log grows (nothing after that reader's
/// snapshot can be copied), and SQLite never shortens the file afterwards:
/// it writes it again from its start. A log file grown past twice the length
/// at which checkpoints begin is therefore emptied by a TRUNCATE step (a
/// RESTART that then truncates the file) in place of the RESTART, once the
/// readers are gone.
///
/// The store's own writer takes turns with RESTART (writeTurn()): a writer
/// that commits batch after batch holds the write lock nearly all the time,
/// and a RESTART that had to catch it free between two commits would find
/// it busy, be taken for one held up by readers, and back off: under load
/// the log would then only grow. And a writer whose log has grown to
/// `behindFrames` times `checkpointFrames` (this thread fell behind: a busy
/// machine, a slow disk) waits for this thread's round before it writes
/// again, unless RESTART is being left out; so the log stays within that
/// and one batch more.
class Checkpointer {
 public:
  /// The store's writer holds one around each write transaction; a RESTART
  /// step waits for it to end, and a new one waits for the RESTART step,
  /// or for this thread's round when the log is long (each for
  /// busyTimeoutMs at most).
  class WriteTurn {
   public:
    explicit WriteTurn(Checkpointer& c);
    ~WriteTurn();
    WriteTurn(const WriteTurn&) = delete;
    WriteTurn& operator=(const WriteTurn&) = delete;

   private:
    Checkpointer& c_;
  };

  static constexpr int behindFrames = 4;

  struct Counts {
    std::atomic<std::uint64_t> passive{0};
    std::atomic<std::uint64_t> restarts{0};      // RESTART steps tried
    std::atomic<std::uint64_t> restartsBusy{0};  // of them, held up by readers
    std::atomic<std::uint64_t> truncates{0};     // of them, TRUNCATE for a grown file
    std::atomic<std::uint64_t> logFrames{0};     // the log's length at the last commit
  };

  /// `stillOurs` tells whether the file at `path` is still the store's: a
  /// connection is (re)opened only then, never onto a file put in its place.
  Checkpointer(std::string path, const SqliteOptions& options, std::function<bool()> stillOurs,
               std::chrono::milliseconds restartBackoff = std::chrono::seconds(5));
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  /// Hooks the writer's commits to this thread (instead of checkpointing).
  void watch(sqlite3* writer);
  WriteTurn writeTurn() { return WriteTurn(*this); }
  const Counts& counts() const { return counts_; }

 private:
  struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };

  static int onCommit(void* self, sqlite3*, const char*, int frames);
  /// A RESTART (or TRUNCATE, `mode`) step, in turn with the store's writer.
  int restart(int mode, int& logged, int& copied);
  void run();
  void checkpoint();
  bool open();
  /// True when the log file is longer than twice checkpointFrames frames.
  bool logFileGrown() const;

  const std::string path_;
  const SqliteOptions options_;
  const std::function<bool()> stillOurs_;
  const std::chrono::milliseconds restartBackoff_;
  std::unique_ptr<sqlite3, Closer> db_;  // only on the thread
  std::uint64_t grownBytes_ = 0;  // only on the thread, set by open()
  Counts counts_;
  std::mutex mutex_;
  std::condition_variable wake_;
  int logFrames_ = 0;
  bool stopping_ = false;
  // Turns of the writer and RESTART (WriteTurn).
  std::mutex turnMutex_;
  std::condition_variable turnChanged_;
  bool writing_ = false;
  bool restartWaiting_ = false;  // or running
  bool behind_ = false;          // the log is long: the writer waits for a round
  std::chrono::steady_clock::time_point restartAgainAt_{};
  std::thread thread_;  // last: started once everything above exists
};

}  // namespace kelvra::collector
