// The public log's side of the PostgreSQL store (publish/public_log.h): one log
// however many collectors share the database. A row's place in it
// (submissions.log_position) is given after its commit by one collector's
// sequencer at a time, under an advisory lock, so every collector reads the
// same rows in the same order and derives the same tree. A writer reads a
// place only once a sequencer's commit that waited for the synchronous
// standby without a warning has confirmed it.
//
// It works on a session of its own, never the writer's: a group commit
// never waits for the log, nor the log for a commit. A server's session is
// on a read-write host, as the writer's, so that it reads what the
// sequencer placed there; every statement has the writer's limits, and a
// session that failed in any way is dropped, so that the next call
// connects anew across the URI's hosts. Called from one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "store/pg_handles.h"
#include "store/pg_store.h"
#include "store/store.h"

namespace kelvra::collector {

class PgConnector;

class PgPublicLog {
 public:
  /// Connects through `connector`; both must outlive this.
  PgPublicLog(const PgConnector& connector, const PgOptions& options)
      : connector_(connector), options_(options) {}

  /// Store::sequenceLog, for a writer.
  bool sequence(std::string& error);
  /// Store::forEachLogRow.
  bool forEachRow(std::int64_t after, std::size_t limit,
                  const std::function<void(const LogRow&)>& visit, std::string& error);
  /// Store::logSettled.
  bool settled(std::string& error);
  /// Store::readDeadline.
  bool readDeadline(std::optional<DeadlineRecord>& record, std::string& error);
  /// Store::closeDeadline, for a writer: judged by the database's clock.
  bool closeDeadline(const DeadlineClosing& closing, std::optional<DeadlineRecord>& record,
                     std::string& error);
  /// Store::readLogNote.
  bool readNote(std::string_view name, std::optional<std::string>& note, std::string& error);
  /// Store::keepLogNote, for a writer.
  bool keepNote(std::string_view name, std::string& note, std::string& error);
  /// Store::raiseSignedSize, for a writer.
  bool raiseSignedSize(std::uint64_t size, std::uint64_t& largest, std::string& error);

 private:
  template <typename Work>
  bool onSession(std::string& error, Work&& work);
  bool openSession(std::string& error);
  /// How long a COMMIT of the log's session may wait (for a standby).
  std::chrono::milliseconds commitBudget() const;

  const PgConnector& connector_;
  const PgOptions& options_;
  std::mutex mutex_;  // guards the members below
  PgConn conn_;
  std::string warning_;  // the first warning of its COMMIT under way
  // The last place a sequencer's commit without a warning saw: a writer
  // reads the rows up to it only.
  std::int64_t confirmed_ = 0;
};

}  // namespace kelvra::collector
