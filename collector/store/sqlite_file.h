// What the SQLite store checks about its database file before and while
// SQLite has it: the kind of file at the path, whether this process may
// write it, a first start cut short, and the file's identity.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>

#include "store/sqlite_handles.h"
#include "unique_fd.h"
#include "store/sqlite_store.h"

namespace kelvra::collector::sqlite {

/// How the database file at a path looked before anything opened it.
enum class FileKind { missing, present };

/// Looks at `path` before SQLite is given it, and refuses what must never
/// become a database: anything but a regular file. SQLite would put a
/// "-journal" beside a device (/dev/null), block for good opening a FIFO,
/// and give a bare I/O error for a directory. A missing path is fine only
/// when the database is to be created. Only stat(2): nothing is opened, so
/// no lock of another connection to the file in this process is disturbed.
bool inspectFile(const std::string& path, bool create, FileKind& kind, std::string& error);

/// True when `path` has a hot rollback journal of a transaction that began
/// on an empty file: the first start of a database, cut short (by a power
/// cut, say) while it switched the new file to WAL mode. A read-only
/// connection cannot roll that back, and rolling it back only empties the
/// file again, whoever made it: nothing stored is lost. A database in WAL
/// mode never has such a journal.
bool isInterruptedFirstStart(const std::string& path);

/// Lets SQLite roll back such a journal: a read through a connection that
/// may write does it.
void rollBackFirstStart(const std::string& path, const SqliteOptions& options);

/// The identity of the file at `path` (device and inode), or nothing.
std::optional<std::pair<dev_t, ino_t>> identityOf(const std::string& path);

/// Refuses a database this process cannot write: SQLite creates the log and
/// its index beside the file, and silently opens a file it may not write for
/// reading only. Found out at start, not at the first commit. access(2)
/// also reports a read-only file system to root.
bool checkWritable(const std::string& path, std::string& error);

/// Takes the lock that lets one server at a time write `path` (an existing
/// file): an flock(2) on a descriptor of the file itself, which SQLite's own
/// locks (fcntl byte ranges) never meet, held until the descriptor closes,
/// also when the process ends however it ends. The descriptor must stay
/// open until every SQLite connection to the file has closed: closing a
/// descriptor of a file drops this process's fcntl locks on it. Nothing,
/// with a one-line `error`, when another server holds it.
std::optional<UniqueFd> lockForServing(const std::string& path, std::string& error);

/// Opens the database file `path` with SQLite's `flags`, through the VFS of
/// `options`; read only and `options.immutable`: as a file that cannot
/// change (no log or shared-memory file is made beside it).
Database openDatabase(const std::string& path, int flags, const SqliteOptions& options,
                      std::string& error);

/// Puts the database open on `db` in WAL mode, its commits synced to the log
/// (synchronous=FULL), or only at checkpoints without `fullSync`.
bool useWriteAheadLog(sqlite3* db, const std::string& path, bool fullSync, std::string& error);

/// True when `path` has no write-ahead log beside it: a database no server
/// holds (a stopped one leaves none).
bool hasNoLog(const std::string& path);

}  // namespace kelvra::collector::sqlite
