// The audit of a public log by anyone who holds its verifier key and not
// its database: everything the log serves is fetched, the tree is computed
// again from the entries alone and held against the signed checkpoints,
// the served hash tiles, the last checkpoint this auditor saw and the
// deadline.
//
// The checks, in order; the first that fails ends the audit with one line:
//   - the checkpoint (and the deadline checkpoint, when served) carries a
//     valid signature by the verifier key and names the key's log; the
//     deadline checkpoint is served once it is due by the auditor's clock;
//     the tree is no larger than the audit takes;
//   - every entry bundle holds as many entries as the checkpoint's size
//     asks for, each an entry as the log writes it, and no checksum is in
//     the log twice (found as the entries arrive: a log holds each
//     checksum once, so a repeat is proof enough);
//   - the entries hash to the checkpoint's root, and every served hash tile
//     holds the hashes computed from them;
//   - the tree is no smaller than, and extends, the one this auditor
//     checked last time (kept in its state directory);
//   - the deadline checkpoint's tree is a prefix of the current one and
//     stays the one seen before; no entry after it is on time; with the
//     deadline given, every entry's mark follows the collector's rule: late
//     exactly when the whole seconds of its arrival are past the deadline's.
// Only when all of them pass is the checkpoint kept as the next audit's
// starting point.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tlog/format.h"
#include "tlog/merkle.h"
#include "tlog/note.h"

namespace kelvra::tlog {

/// Where the log's files are read from: a web server or a directory that
/// mirrors one. Paths are relative to the log's root ("checkpoint",
/// "tile/0/x001/234").
class LogSource {
 public:
  enum class Result { found, missing, failed };
  virtual ~LogSource() = default;
  /// The bytes at `path`: found (in `body`), missing (404, no such file) or
  /// failed (with a one-line `error` that names what was read).
  virtual Result fetch(const std::string& path, std::string& body, std::string& error) = 0;
  /// The log's location, as the user gave it, for messages.
  virtual std::string where() const = 0;
  /// The time left to the whole audit: no fetch from now on may take
  /// longer. Sources that cannot wait (a directory) ignore it.
  virtual void limitTime(std::chrono::milliseconds left) { (void)left; }
};

/// A directory that holds a copy of the log's files under the same paths.
std::unique_ptr<LogSource> directorySource(std::string dir);

/// The state kept between audits of one log: the last checkpoint that
/// passed and the deadline checkpoint once seen, as the signed notes.
struct AuditState {
  std::optional<std::string> checkpoint;
  std::optional<std::string> deadline;
};

/// Reads the state from `dir` (files "checkpoint" and "deadline"; a missing
/// directory or file is an empty state). False, with `error`, when a file
/// is there but cannot be read.
bool readAuditState(const std::string& dir, AuditState& state, std::string& error);
/// Writes `state` to `dir` (created with its parents, mode 0700): each file
/// written whole to a temporary name, synced, then renamed over the old.
bool writeAuditState(const std::string& dir, const AuditState& state, std::string& error);

/// The default state directory for the log of `key`:
/// $XDG_STATE_HOME/kelvra-audit/<id>, or ~/.local/state/kelvra-audit/<id>,
/// where <id> is the first 16 hex digits of SHA-256 of the verifier key's
/// text. Nothing when neither XDG_STATE_HOME nor HOME is set (or is not an
/// absolute path).
std::optional<std::string> defaultStateDir(const VerifierKey& key);

/// Reads `--verifier-key`: the key's text itself or the path of a file
/// whose first line is it.
std::optional<VerifierKey> readVerifierKeyArgument(const std::string& argument,
                                                   std::string& error);

/// How long after the deadline's midnight an honest collector has signed
/// its deadline checkpoint: the deadline's own second, which is still on
/// time, the commit budget (8 s) of a submission that arrived in it, and,
/// with several collectors on one PostgreSQL, another collector's
/// transaction held to its statement limit (5 s) and then its
/// idle-in-transaction limit (10 s); 24 s at the default limits, rounded up
/// to a minute for the wait on the closing's lock and a slow database. A
/// missing deadline checkpoint is an accusation: it is made only past this.
inline constexpr std::int64_t deadlineCheckpointDueMs = 60000;

/// The largest tree an audit takes unless told otherwise: ten million
/// entries, about 1.3 GiB of memory, far beyond any stage.
inline constexpr std::uint64_t defaultMaxEntries = 10000000;

/// How far an audit has come, for a progress line.
struct AuditProgress {
  std::uint64_t entries = 0;  // entries read and checked so far
  std::uint64_t size = 0;     // of the checkpoint's tree
  std::uint64_t bytes = 0;    // read so far
};

struct AuditConfig {
  VerifierKey key;
  /// The deadline at 00:00:00 UTC, in seconds since the epoch; none: the
  /// marks are checked only against the deadline checkpoint.
  std::optional<std::int64_t> deadlineSeconds{};
  /// The auditor's clock as the audit starts, in milliseconds since the
  /// epoch. With the deadline given and due by it (deadlineCheckpointDueMs
  /// after the deadline's midnight), a log without a deadline checkpoint
  /// fails: it withholds it.
  std::optional<std::int64_t> nowMs{};
  /// A checkpoint of a larger tree fails the audit before anything else is
  /// read: a log could otherwise sign any size and keep it reading.
  std::uint64_t maxEntries = defaultMaxEntries;
  /// The time the whole audit may take; none: no limit.
  std::optional<std::chrono::milliseconds> maxTime{};
  /// The clock that bounds it, and the wait before a checkpoint smaller
  /// than the deadline checkpoint is fetched again (a checkpoint is signed
  /// at most once a second); tests pass their own.
  std::function<std::chrono::steady_clock::time_point()> monotonicNow = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<void(std::chrono::milliseconds)> pause{};
  /// Called after each entry bundle; may be empty.
  std::function<void(const AuditProgress&)> progress{};
};

/// One entry as the audit keeps it.
struct AuditRecord {
  std::array<std::uint8_t, 32> sha256{};
  std::int64_t receivedAtMs = 0;
  bool late = false;
};

/// What an audit that passed found.
struct AuditResult {
  Checkpoint checkpoint;
  std::string checkpointNote;
  std::optional<Checkpoint> deadline;
  std::optional<std::string> deadlineNote;
  /// The state the audit started from: the size of the tree checked last
  /// time (none: a first audit).
  std::optional<std::uint64_t> previousSize;
  /// Every entry, in the log's order, and the tree they make.
  std::vector<AuditRecord> records;
  HashTree tree;
  std::uint64_t onTime = 0;
  std::uint64_t requests = 0;
  std::uint64_t bytes = 0;

  /// The state to keep for the next audit.
  AuditState nextState() const { return {checkpointNote, deadlineNote}; }
  /// The entry text of record `index`.
  std::string entryText(std::uint64_t index) const;
  /// The index of the entry of `sha256` (64 lower-case hex digits).
  std::optional<std::uint64_t> find(std::string_view sha256) const;
};

/// Fetches the log from `source` and runs every check against `previous`
/// (the state of the last audit). False with one line in `error` at the
/// first check that fails.
bool auditLog(LogSource& source, const AuditConfig& config, const AuditState& previous,
              AuditResult& result, std::string& error);

/// Writes the on-time entries (of the deadline tree when there is one, else
/// of the whole tree) as CSV, RFC 4180: the header
/// sha256,received_at,entry, then one row per entry with its index in the
/// log, CRLF line ends.
void writeOnTimeCsv(const AuditResult& result, std::ostream& out);

/// The two-line summary of a passed audit.
std::string auditSummary(const AuditResult& result, std::string_view where);

/// For `--prove`: the entry of `sha256`, its index, its inclusion proofs
/// checked against the checkpoint and the deadline checkpoint, the
/// consistency proof from the deadline checkpoint to the checkpoint, and
/// whether it is in the deadline tree and on time, as lines for standard
/// output.
/// False, with `error`, when the checksum is not in the log or a proof does
/// not verify.
bool proveChecksum(const AuditResult& result, std::string_view sha256, std::string& report,
                   std::string& error);

}  // namespace kelvra::tlog
