// The PostgreSQL store's own session: the writer's (or, for verify and
// export, the reader's) connection, set up, with its statements prepared;
// connected again when lost; cancelled from another thread on request.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "store/pg_handles.h"
#include "store/pg_store.h"

namespace kelvra::collector {

class PgConnector;

/// What every session of the store is, on a new connection: a server
/// recent enough; for a writer an answer leaves only after its commit is
/// durable: synchronous_commit at least "on" whatever the role's or
/// database's default ("remote_apply", stricter, is kept), while a reader's
/// sessions never write by mistake; and, with `limits`, the writer's limits
/// (PgOptions).
bool setUpPgSession(PGconn* conn, bool writer, const PgOptions* limits, std::string& error);

class PgSession {
 public:
  /// A statement prepared on every connection once the schema exists:
  /// its name and text.
  using Statement = std::pair<std::string, std::string>;

  /// How long a connect may take, every host of the URI together: at a
  /// start, and a reader's at any time.
  static constexpr std::chrono::milliseconds connectTime{5000};

  /// Connects through `connector`, which must outlive this.
  PgSession(const PgConnector& connector, const PgOptions& options,
            std::vector<Statement> statements);

  /// Connects, then creates or migrates the schema (writer) or checks it,
  /// then connects again with the statements prepared. `unreachable` tells a
  /// failure to reach a usable host, or a connection lost on the way (worth
  /// another try), from a refusal by a database that answered.
  bool open(std::string& error, bool& unreachable);

  /// A usable connection with the session set up, opening one if needed.
  /// The writer keeps trying for a moment, and no longer: a planned
  /// switchover leaves no read-write host for a fraction of a second, which
  /// a group can wait out instead of every request in it getting a 503.
  bool ensureConnected(std::string& error);

  /// The connection; null when there is none.
  PGconn* conn() const { return conn_.get(); }

  /// Ends the connection: the next call connects anew.
  void drop() { conn_.reset(); }

  /// Drops a connection that libpq reports broken; true if it did.
  bool dropIfLost();

  /// Rolls back whatever transaction is open; drops the connection if even
  /// that fails, so the next call starts clean.
  void abandonTransaction();

  /// The first warning the server sent since clearWarning() (a writer's).
  const std::string& warning() const { return warning_; }
  void clearWarning() { warning_.clear(); }

  /// Marks the span of a commit, the only work interrupt() cancels.
  class Committing {
   public:
    explicit Committing(PgSession& session) : session_(session) { session_.setCommitting(true); }
    ~Committing() { session_.setCommitting(false); }
    Committing(const Committing&) = delete;
    Committing& operator=(const Committing&) = delete;

   private:
    PgSession& session_;
  };

  /// Sends the server a cancel request for the statement of a commit under
  /// way; safe from any thread, never blocks.
  void interrupt();

 private:
  bool connect(std::chrono::steady_clock::time_point deadline, std::string& error);
  void reportConnection();
  void setCommitting(bool on);

  const PgConnector& connector_;
  const PgOptions& options_;
  const std::vector<Statement> statements_;
  bool schemaReady_ = false;
  PgConn conn_;
  std::string warning_;  // the first warning of the COMMIT under way

  // interrupt() runs on another thread: it reads only these.
  std::mutex cancelMutex_;
  std::shared_ptr<PGcancel> cancel_;  // the cancel key of conn_'s session
  bool committing_ = false;
};

}  // namespace kelvra::collector
