// Power cuts under the SQLite store. A VFS shim keeps, for every file, the
// old contents of each sector written (or truncated away) since that file's
// last sync. At a cut every later operation fails, the store is dropped, and
// the writes not yet synced are thrown away: all of them, or a random subset
// of sectors. The database is then reopened as after a reboot, and must hold
// every acknowledged submission with its receipt, pass integrity_check and
// take new commits. Killing the process cannot find a missing fsync (the
// page cache survives it); this can, and a store that syncs too little
// (synchronous=NORMAL) is shown to fail it. A public log follows the store
// through the cuts: every checkpoint it signed before a cut must be one the
// rows found after the reboot extend.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "publish/public_log.h"
#include "shim_vfs.h"
#include "store/sqlite_store.h"
#include "test_support.h"

namespace kelvra::collector {
namespace {

using testing::ScopedTempDir;

constexpr sqlite3_int64 sectorSize = 512;

/// What a file may still lose: the old contents of the sectors changed
/// since its last sync, and its size at that sync.
struct Unsynced {
  sqlite3_int64 syncedSize = 0;
  std::map<sqlite3_int64, std::string> oldSectors;  // sector number -> contents then
};

class PowerCutVfs {
 public:
  static constexpr const char* name = "powercut";
  static PowerCutVfs& instance();

  /// The cut comes before the `opsAhead`-th write, truncate or sync from now.
  void arm(int opsAhead) {
    std::lock_guard lock(mutex_);
    opsLeft_ = opsAhead;
    dead_ = false;
  }
  bool dead() {
    std::lock_guard lock(mutex_);
    return dead_;
  }
  /// Throws away what was not synced (every sector, or each with even
  /// odds), as the disk would after losing power; the files must be closed.
  void cut(std::mt19937_64& rng, bool everything);
  /// Power is back: operations succeed again and count nothing.
  void reboot() {
    std::lock_guard lock(mutex_);
    dead_ = false;
    opsLeft_ = -1;
  }

  // The shim's side of the file methods.
  bool beginOp();  // false: the power is off
  void rememberBefore(const std::string& path, sqlite3_file* real, sqlite3_int64 from,
                      sqlite3_int64 to);
  void synced(const std::string& path, sqlite3_file* real);
  void forget(const std::string& path);

 private:
  std::mutex mutex_;
  int opsLeft_ = -1;  // -1: not armed
  bool dead_ = false;
  std::map<std::string, Unsynced> files_;
};

bool PowerCutVfs::beginOp() {
  std::lock_guard lock(mutex_);
  if (dead_) return false;
  if (opsLeft_ > 0 && --opsLeft_ == 0) {
    dead_ = true;
    return false;
  }
  return true;
}

void PowerCutVfs::rememberBefore(const std::string& path, sqlite3_file* real, sqlite3_int64 from,
                                 sqlite3_int64 to) {
  std::lock_guard lock(mutex_);
  auto [it, fresh] = files_.try_emplace(path);
  Unsynced& u = it->second;
  sqlite3_int64 size = 0;
  real->pMethods->xFileSize(real, &size);
  if (fresh) u.syncedSize = size;
  for (sqlite3_int64 sector = from / sectorSize; sector * sectorSize < to; ++sector) {
    if (u.oldSectors.count(sector)) continue;
    std::string old;
    sqlite3_int64 start = sector * sectorSize;
    if (start < size) {
      old.resize(static_cast<std::size_t>(std::min(sectorSize, size - start)));
      // A short read fills the rest with zeros; the size bounds it anyway.
      real->pMethods->xRead(real, old.data(), static_cast<int>(old.size()), start);
    }
    u.oldSectors.emplace(sector, std::move(old));
  }
}

void PowerCutVfs::synced(const std::string& path, sqlite3_file*) {
  std::lock_guard lock(mutex_);
  files_.erase(path);
}

void PowerCutVfs::forget(const std::string& path) {
  std::lock_guard lock(mutex_);
  files_.erase(path);
}

void PowerCutVfs::cut(std::mt19937_64& rng, bool everything) {
  std::lock_guard lock(mutex_);
  dead_ = true;
  for (auto& [path, u] : files_) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;  // removed: its removal counted as done
    struct stat statFi {};
    EXPECT_EQ(::fstat(fd, &statFi), 0);
    const sqlite3_int64 size = statFi.st_size;
    // A file cut shorter since its sync gets its tail back whole or not at
    // all: the size is the file system's metadata, and the blocks it freed
    // keep what was synced into them until that change is on disk.
    const bool shrunk = size < u.syncedSize;
    const bool shrinkLost = shrunk && (everything || (rng() & 1) != 0);
    bool keptBeyondSize = false;
    for (auto& [sector, old] : u.oldSectors) {
      sqlite3_int64 start = sector * sectorSize;
      bool cutOff = shrunk && start >= size;
      bool lose = cutOff ? shrinkLost : everything || (rng() & 1) != 0;
      if (!lose) {
        if (start >= u.syncedSize) keptBeyondSize = true;
        continue;
      }
      // Beyond the synced size a lost sector reads as zeros, unless the
      // file ends up shorter than it (below).
      std::string contents = old;
      contents.resize(static_cast<std::size_t>(sectorSize), '\0');
      if (start + sectorSize > u.syncedSize && start < u.syncedSize) {
        contents.resize(static_cast<std::size_t>(u.syncedSize - start));
      }
      if (start >= u.syncedSize) {
        if (start >= size) continue;
        contents.resize(static_cast<std::size_t>(std::min(sectorSize, size - start)));
      }
      EXPECT_EQ(::pwrite(fd, contents.data(), contents.size(), start),
                static_cast<ssize_t>(contents.size()));
    }
    if (shrunk ? shrinkLost : !keptBeyondSize) {
      EXPECT_EQ(::ftruncate(fd, u.syncedSize), 0);
    }
    ::close(fd);
  }
  files_.clear();
}

struct CutFile {
  sqlite3_file base;
  const char* path;  // SQLite keeps the name alive while the file is open; null: temporary
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

sqlite3_vfs* realVfs() { return testing::PassThroughVfs::real(); }
CutFile* self(sqlite3_file* f) { return reinterpret_cast<CutFile*>(f); }
sqlite3_file* real(sqlite3_file* f) { return self(f)->real(); }

int xWrite(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  PowerCutVfs& vfs = PowerCutVfs::instance();
  if (!vfs.beginOp()) return SQLITE_IOERR_WRITE;
  if (self(f)->path) vfs.rememberBefore(self(f)->path, real(f), off, off + n);
  return real(f)->pMethods->xWrite(real(f), buf, n, off);
}
int xTruncate(sqlite3_file* f, sqlite3_int64 size) {
  PowerCutVfs& vfs = PowerCutVfs::instance();
  if (!vfs.beginOp()) return SQLITE_IOERR_TRUNCATE;
  sqlite3_int64 now = 0;
  real(f)->pMethods->xFileSize(real(f), &now);
  if (self(f)->path && size < now) vfs.rememberBefore(self(f)->path, real(f), size, now);
  return real(f)->pMethods->xTruncate(real(f), size);
}
int xSync(sqlite3_file* f, int) {
  PowerCutVfs& vfs = PowerCutVfs::instance();
  if (!vfs.beginOp()) return SQLITE_IOERR_FSYNC;
  // What the disk has is all the test needs; a real fsync would only slow
  // a thousand cuts down.
  if (self(f)->path) vfs.synced(self(f)->path, real(f));
  return SQLITE_OK;
}
int xFetch(sqlite3_file*, sqlite3_int64, int, void** out) {
  *out = nullptr;  // no memory mapping: every read goes through xRead
  return SQLITE_OK;
}
int xUnfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

const sqlite3_io_methods cutMethods =
    testing::shimMethods<CutFile>(xWrite, xTruncate, xSync, xFetch, xUnfetch);

int xOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
  self(f)->path = name;
  return testing::openShimFile<CutFile>(name, f, flags, outFlags, &cutMethods);
}
int xDelete(sqlite3_vfs*, const char* name, int syncDir) {
  PowerCutVfs& vfs = PowerCutVfs::instance();
  if (!vfs.beginOp()) return SQLITE_IOERR_DELETE;
  vfs.forget(name);
  return realVfs()->xDelete(realVfs(), name, syncDir);
}

PowerCutVfs& PowerCutVfs::instance() {
  static PowerCutVfs vfs;
  testing::registerShimVfs<CutFile>(name, xOpen, xDelete);
  return vfs;
}

std::string integrityOf(const std::string& path) {
  sqlite3* db = nullptr;
  std::string result = "cannot open";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    result = "cannot run";
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
      result = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return result;
}

/// What a run of cuts found.
struct CutReport {
  int cuts = 0;
  int acknowledged = 0;
  int lost = 0;         // acknowledged, then missing or with another receipt
  int unopenable = 0;   // did not open after the reboot
  int damaged = 0;      // integrity_check not ok
  int notServing = 0;   // a commit after the reboot failed
  int checkpoints = 0;  // signed by the public log before a cut
  int forked = 0;       // of them, not extended by the rows after the reboot
  std::string firstProblem;
};

/// The public log's tree of the rows `store` holds, derived here as anyone
/// would from the entries: its root at each size.
tlog::HashTree treeOfRows(Store& store, std::string& error) {
  tlog::HashTree tree;
  store.forEachLogRow(0, 1u << 30, [&tree](const LogRow& row) {
    tree.append(tlog::leafHash(tlog::formatEntry({row.sha256, row.receivedAtMs, row.late})));
  }, error);
  return tree;
}

tlog::SignerKey powerCutKey() {
  std::array<std::uint8_t, 32> seed{};
  seed[1] = 7;
  return tlog::signerFromSeed("power.cut/log", seed);
}

/// `rounds` databases, each through `cutsPerRound` power cuts at random
/// points while batches are committed and acknowledged.
CutReport runPowerCuts(bool fullSync, int rounds, int cutsPerRound, std::uint64_t seed) {
  PowerCutVfs& vfs = PowerCutVfs::instance();
  SqliteOptions options;
  options.vfs = PowerCutVfs::name;
  options.busyTimeoutMs = 100;
  options.fullSync = fullSync;
  // The store's checkpoint thread at work in every round, so that cuts fall
  // into its checkpoints too.
  options.checkpointFrames = 6;
  std::mt19937_64 rng(seed);
  auto chance = [&rng](int percent) { return static_cast<int>(rng() % 100) < percent; };
  CutReport report;
  int next = 0;  // checksums are numbered
  auto note = [&report](const std::string& problem) {
    if (report.firstProblem.empty()) report.firstProblem = problem;
  };

  for (int round = 0; round < rounds; ++round) {
    ScopedTempDir dir;
    std::string path = dir.file("c.db");
    std::map<std::string, std::string> acked;  // checksum -> receipt
    std::vector<tlog::Checkpoint> signedBefore;
    PublicLogConfig logConfig;
    logConfig.key = powerCutKey();
    for (int c = 0; c < cutsPerRound; ++c) {
      // The cut falls anywhere: while the store opens (the schema, on the
      // first), during commits, or while it checkpoints and closes.
      vfs.arm(1 + static_cast<int>(rng() % 60));
      std::string error;
      auto store = openSqliteStore(path, true, error, options);
      std::unique_ptr<PublicLog> log;
      if (store) log = std::make_unique<PublicLog>(*store, logConfig, [](const std::string&) {});
      while (store && !vfs.dead()) {
        std::vector<Submission> batch;
        int size = 1 + static_cast<int>(rng() % 8);
        for (int i = 0; i < size; ++i) {
          char text[65];
          std::snprintf(text, sizeof text, "%064x", next++);
          batch.push_back({text, 1763681467000 + next, false, "192.0.2.1"});
        }
        if (!acked.empty() && chance(30)) {  // a repeat of an acknowledged one
          batch.push_back({acked.begin()->first, 1, false, "192.0.2.2"});
        }
        BatchResult result = store->commitBatch(batch);
        if (result.ok()) {
          for (const Outcome& o : result.outcomes) {
            auto [it, fresh] = acked.emplace(o.row.sha256, o.row.receipt);
            if (!fresh && it->second != o.row.receipt) note("a repeat got another receipt");
            report.acknowledged += o.created ? 1 : 0;
          }
          // The log signs what it can read now; the cut may follow at once.
          if (log->step(/*force=*/true, error)) {
            std::string why;
            auto text = tlog::openNote(log->checkpoint().value_or(""), logConfig.key.verifier(), why);
            auto checkpoint = text ? tlog::parseCheckpoint(*text, why) : std::nullopt;
            if (checkpoint) signedBefore.push_back(*checkpoint);
          }
        } else if (!vfs.dead()) {
          note("a commit failed with the power on: " + result.error);
          break;
        }
        if (chance(15)) {  // a clean stop and start: a checkpoint to cut into
          log.reset();
          store.reset();
          if (!vfs.dead()) store = openSqliteStore(path, true, error, options);
          if (store) log = std::make_unique<PublicLog>(*store, logConfig, [](const std::string&) {});
        }
      }
      log.reset();
      store.reset();
      vfs.cut(rng, /*everything=*/chance(50));
      vfs.reboot();
      ++report.cuts;

      store = openSqliteStore(path, true, error, options);
      if (!store) {
        ++report.unopenable;
        note("no store after the reboot: " + error);
        break;
      }
      std::string integrity = integrityOf(path);
      if (integrity != "ok") {
        ++report.damaged;
        note("integrity_check: " + integrity);
      }
      std::map<std::string, std::string> present;
      if (!store->forEachRow([&present](const Row& r) { present[r.sha256] = r.receipt; }, error)) {
        note("reading after the reboot: " + error);
      }
      for (auto a = acked.begin(); a != acked.end();) {
        auto it = present.find(a->first);
        if (it != present.end() && it->second == a->second) {
          ++a;
          continue;
        }
        ++report.lost;  // counted once: no longer expected
        note("acknowledged " + a->first + " lost at cut " + std::to_string(report.cuts));
        a = acked.erase(a);
      }
      // Rows committed but not acknowledged (the cut fell after the sync) stay.
      acked.insert(present.begin(), present.end());
      tlog::HashTree tree = treeOfRows(*store, error);
      for (const tlog::Checkpoint& old : signedBefore) {
        ++report.checkpoints;
        if (old.size > tree.size() || tree.rootAt(old.size) != old.root) {
          ++report.forked;
          note("a checkpoint of " + std::to_string(old.size) + " entries signed before cut " +
               std::to_string(report.cuts) + " is not extended by the rows after it");
        }
      }
      signedBefore.clear();
      char text[65];
      std::snprintf(text, sizeof text, "%064x", next++);
      BatchResult again = store->commitBatch(std::vector<Submission>{{text, 1, false, "192.0.2.3"}});
      if (!again.ok()) {
        ++report.notServing;
        note("no commit after the reboot: " + again.error);
      } else {
        acked.emplace(again.outcomes[0].row.sha256, again.outcomes[0].row.receipt);
      }
    }
  }
  return report;
}

TEST(PowerCutTest, EveryAcknowledgedSubmissionSurvivesAThousandCuts) {
  CutReport r = runPowerCuts(/*fullSync=*/true, /*rounds=*/10, /*cutsPerRound=*/110, 20261215);
  RecordProperty("cuts", r.cuts);
  RecordProperty("acknowledged", r.acknowledged);
  std::printf("%d cuts, %d submissions acknowledged\n", r.cuts, r.acknowledged);
  EXPECT_GE(r.cuts, 1000);
  EXPECT_GT(r.acknowledged, 1000);
  EXPECT_EQ(r.lost, 0);
  EXPECT_EQ(r.unopenable, 0);
  EXPECT_EQ(r.damaged, 0);
  EXPECT_EQ(r.notServing, 0);
  EXPECT_GT(r.checkpoints, 1000);
  EXPECT_EQ(r.forked, 0);
  EXPECT_EQ(r.firstProblem, "");
}

// The check above is worth something only if a store that syncs too little
// fails it: with synchronous=NORMAL a WAL commit returns before its frames
// are on the disk, and a cut loses acknowledged submissions.
TEST(PowerCutTest, AStoreThatDoesNotSyncItsCommitsFailsTheCheck) {
  CutReport r = runPowerCuts(/*fullSync=*/false, /*rounds=*/2, /*cutsPerRound=*/100, 7);
  std::printf("synchronous=NORMAL: %d of %d acknowledged lost in %d cuts; first: %s\n", r.lost,
              r.acknowledged, r.cuts, r.firstProblem.c_str());
  EXPECT_GT(r.lost, 0) << "cuts " << r.cuts << ", acknowledged " << r.acknowledged;
  // A checkpoint signed over rows that were never on the disk is one the
  // store cannot extend: the check of the log notices it too.
  EXPECT_GT(r.forked, 0) << "checkpoints " << r.checkpoints;
}

}  // namespace
}  // namespace kelvra::collector
