/*
 * Examines the database path with plain system calls, opens it through SQLite, switches it to WAL
 * mode and takes the server's lock. The functions share no state and are tied by order:
 * inspectFile belongs before any open, checkWritable before an open for writing, and
 * useWriteAheadLog needs the handle from openDatabase. Most report failure as one line that starts
 * with the path.
 */
#include "store/sqlite_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "file_check.h"
#include "store/sqlite_handles.h"

namespace kelvra::collector::sqlite {

namespace {

std::string fileTypeName(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

/// The directory that holds `path`, where SQLite creates the log beside it.
std::string directoryOf(const std::string& path) {
  // "data.db" gives ".", "/data.db" gives "/", and "/srv/data.db" gives "/srv". The root needs its
  // own case, because the part before its slash is empty.
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

bool inspectFile(const std::string& path, bool create, FileKind& kind, std::string& error) {
  struct stat statFi {};
  if (::stat(path.c_str(), &statFi) != 0) {
    int err = errno;
    // Only ENOENT counts as missing; a path that cannot be searched is refused even with create.
    // stat follows links, so a link to nothing is missing too.
    if (err == ENOENT && create) {
      kind = FileKind::missing;
      return true;
    }
    error = path + ": " + describeErrno(err);
    return false;
  }
  if (!S_ISREG(statFi.st_mode)) {
    error = path + ": " + fileTypeName(statFi.st_mode) + ", not a database file";
    return false;
  }
  kind = FileKind::present;
  return true;
}

bool isInterruptedFirstStart(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO of that name, and O_NOCTTY keeps a terminal
  // from becoming the controlling one. The type is checked afterwards on the descriptor, so it is
  // that of the file actually read.
  int fd = ::open((path + "-journal").c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  // Just long enough for the last byte tested, header[19]. A shorter journal fails the length test
  // and counts as none.
  unsigned char header[20] = {};
  struct stat statFi {};
  bool regular = ::fstat(fd, &statFi) == 0 && S_ISREG(statFi.st_mode);
  bool read = regular && ::pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
  ::close(fd);
  static constexpr unsigned char magic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
  // Bytes 16..19: the database's size in pages when the transaction began.
  return read && std::memcmp(header, magic, sizeof magic) == 0 && header[16] == 0 &&
         header[17] == 0 && header[18] == 0 && header[19] == 0;
}

void rollBackFirstStart(const std::string& path, const SqliteOptions& options) {
  sqlite3* raw = nullptr;
  // Without SQLITE_OPEN_CREATE a file that has vanished is not made anew.
  sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE,
                  options.vfs.empty() ? nullptr : options.vfs.c_str());
  Database db(raw);
  // Opening alone does not read the file. The query takes the read lock, and that is when SQLite
  // finds the journal and rolls it back. No result is reported; the next open shows the state.
  if (db) sqlite3_exec(db.get(), "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr);
}

// Comparing two results tells whether the path still leads to the same file: one renamed into its
// place has another inode.
std::optional<std::pair<dev_t, ino_t>> identityOf(const std::string& path) {
  struct stat statFi {};
  if (::stat(path.c_str(), &statFi) != 0) return std::nullopt;
  return std::pair{statFi.st_dev, statFi.st_ino};
}

bool checkWritable(const std::string& path, std::string& error) {
  std::string directory = directoryOf(path);
  // AT_EACCESS tests the effective user and group, which later opens go by, not the real ones.
  if (::faccessat(AT_FDCWD, directory.c_str(), W_OK, AT_EACCESS) != 0) {
    error = path + ": cannot write in its directory " + directory + ": " + describeErrno(errno);
    return false;
  }
  // A missing file passes, since SQLite can create it in the directory just tested.
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT) {
    error = path + ": cannot write the database: " + describeErrno(errno);
    return false;
  }
  return true;
}

Database openDatabase(const std::string& path, int flags, const SqliteOptions& options,
                      std::string& error) {
  sqlite3* raw = nullptr;
  std::string name = path;
  if (options.immutable && (flags & SQLITE_OPEN_READONLY)) {
    // file:PATH?immutable=1, the path's own '?', '#' and '%' escaped.
    name = "file:";
    for (char c : path) {
      // In a URI these characters have a meaning: an unescaped '?' would end the path. "a?b%.db"
      // becomes "file:a%3Fb%25.db?immutable=1".
      if (c == '?' || c == '#' || c == '%') {
        char escaped[4];
        std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
        name += escaped;
      } else {
        name += c;
      }
    }
    name += "?immutable=1";
    // Without this flag SQLite may take the whole "file:" text for a plain file name.
    flags |= SQLITE_OPEN_URI;
  }
  int rc = sqlite3_open_v2(name.c_str(), &raw, flags | SQLITE_OPEN_EXRESCODE,
                           options.vfs.empty() ? nullptr : options.vfs.c_str());
  // Owned before the result is checked: SQLite usually hands out a handle even when the open
  // fails, and it carries the message and must be closed.
  Database db(raw);
  if (rc != SQLITE_OK) {
    error = path + ": " + describe(db.get(), "open");
    return nullptr;
  }
  return db;
}

bool useWriteAheadLog(sqlite3* db, const std::string& path, bool fullSync, std::string& error) {
  std::string mode;
  {
    Statement s;
    if (!prepare(db, s, "PRAGMA journal_mode = WAL", error)) return false;
    if (sqlite3_step(s.get()) != SQLITE_ROW) {
      error = path + ": " + describe(db, "PRAGMA journal_mode = WAL");
      return false;
    }
    mode = columnText(s.get(), 0);
  }
  if (mode != "wal") {
    error = path + ": the database cannot use write-ahead logging (journal mode " + mode + ")";
    return false;
  }
  // WAL mode is kept in the file, but the sync level belongs to the connection, so it must be set
  // at every open.
  return exec(db, fullSync ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL", error);
}

bool hasNoLog(const std::string& path) {
  struct stat statFi {};
  // Any failure other than ENOENT leaves open whether a log is there, and the answer is then
  // false.
  return ::stat((path + "-wal").c_str(), &statFi) != 0 && errno == ENOENT;
}

std::optional<UniqueFd> lockForServing(const std::string& path, std::string& error) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) {
    error = path + ": " + describeErrno(errno);
    return std::nullopt;
  }
  int rc;
  do {
    // LOCK_NB reports a held lock at once instead of waiting for the other server to stop. A
    // signal is no refusal, so EINTR tries again.
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    error = errno == EWOULDBLOCK
                ? path + ": another kelvra-collector serves this database already; one server "
                         "per SQLite file (stop that one first, or share a PostgreSQL database)"
                : path + ": cannot lock the database for serving: " + describeErrno(errno);
    return std::nullopt;
  }
  // The lock lives in this descriptor: dropping the returned value releases it.
  return fd;
}

}  // namespace kelvra::collector::sqlite
