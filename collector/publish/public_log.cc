#include "publish/public_log.h"

#include <algorithm>

namespace kelvra::collector {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Rows read from the store per query: a start on a large database reads
// in steps, so that the tree grows (and the lock is taken) in pieces.
constexpr std::size_t readStep = 10000;

}  // namespace

PublicLog::PublicLog(Store& store, PublicLogConfig config, LineSink events, PendingArrival pending,
                     Now now)
    : store_(store),
      config_(std::move(config)),
      verifier_(config_.key.verifier()),
      events_(std::move(events)),
      deadline_(store_, config_.key, verifier_, config_.deadlineMs, config_.commitBudget, events_,
                std::move(pending), std::move(now), published_),
      answers_(published_, checkedAt_, store_, config_.deadlineMs, config_.staleAfter,
               verifier_) {}

PublicLog::~PublicLog() { stop(); }

void PublicLog::start() {
  thread_ = std::thread([this] { run(); });
}

void PublicLog::wake() {
  {
    std::lock_guard lock(wakeMutex_);
    woken_ = true;
  }
  wakeUp_.notify_one();
}

void PublicLog::stop() {
  {
    std::lock_guard lock(wakeMutex_);
    stopping_ = true;
  }
  wakeUp_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void PublicLog::run() {
  std::string error;
  bool last = false;
  for (;;) {
    // What the thread does must not end the process: a failure is logged
    // and tried again on the next round.
    try {
      step(/*force=*/last, error);
    } catch (const std::exception& e) {
      events_(std::string("public log: ") + e.what());
    }
    if (last) return;
    // Woken by a commit, the thread still reads at most every
    // readInterval: under load commits come by the thousand a second, and
    // each read is a query and a read transaction, while a checkpoint is
    // signed only once a second anyway.
    const auto readAgain = SteadyClock::now() + config_.readInterval;
    std::unique_lock lock(wakeMutex_);
    wakeUp_.wait_for(lock, config_.pollInterval, [this] { return woken_ || stopping_; });
    wakeUp_.wait_until(lock, readAgain, [this] { return stopping_; });
    woken_ = false;
    last = stopping_;
  }
}

bool PublicLog::step(bool force, std::string& error) {
  deadline_.load();
  // The largest tree signed on this database is read before the rows: every
  // row it covers was placed before it was stored, so the read that follows
  // reaches it.
  const auto checking = SteadyClock::now();
  const bool checked = readLargestSigned(error);
  bool read = checked && catchUp(error);
  if (read && readFailed_) {
    events_("public log: reading the stored rows works again");
    readFailed_ = false;
  } else if (!read && !readFailed_) {
    events_("public log: cannot read the stored rows (trying again): " + error);
    readFailed_ = true;
  }
  // Nothing is signed before one read has reached the last stored row: a
  // store that fails at the start, or half-way through, would otherwise
  // give a checkpoint of an empty tree or of a prefix, and every reader
  // would then see the log shrink.
  if (read) completeRead_ = true;
  const std::uint64_t size = published_.size();
  const std::uint64_t published = published_.publishedSize();
  const bool never = !published_.checkpoint();
  const bool behind = published < largestSigned_;
  if (completeRead_ &&
      (never || behind ||
       (size != published && (force || SteadyClock::now() - lastSigned_ >= config_.signInterval)))) {
    sign();
  }
  // A larger tree signed elsewhere (another collector on the database) and
  // not yet here: what this one serves would be a step back for a reader
  // who saw that one, so it serves nothing until it has signed as much.
  if (published_.checkpoint() && published_.publishedSize() < largestSigned_) {
    published_.withdrawCheckpoint();
  }
  if (checked) {
    checkedAt_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                         checking.time_since_epoch())
                         .count(),
                     std::memory_order_release);
  }
  if (read) {
    deadline_.maybeSign([this] {
      std::string ignored;
      return catchUp(ignored) && sign();
    });
  }
  return read;
}

bool PublicLog::readLargestSigned(std::string& error) {
  std::optional<std::string> note;
  if (!store_.readLogNote(signedSizeNoteName, note, error)) return false;
  std::uint64_t size = 0;
  if (note && !parseSignedSize(*note, size)) {
    error = "the stored largest signed tree size is not a number: " + *note;
    return false;
  }
  largestSigned_ = std::max(largestSigned_, size);
  return true;
}

bool PublicLog::catchUp(std::string& error) {
  if (!store_.sequenceLog(error)) return false;
  for (;;) {
    std::vector<LogRow> rows;
    rows.reserve(readStep);
    if (!store_.forEachLogRow(lastPosition_, readStep,
                              [&rows](const LogRow& row) { rows.push_back(row); }, error)) {
      return false;
    }
    if (rows.empty()) return true;
    // The hashes are made before the tree's lock is taken: readers wait
    // only for the appends.
    std::vector<tlog::Hash> leaves;
    std::vector<EntryRecord> records;
    leaves.reserve(rows.size());
    records.reserve(rows.size());
    for (const LogRow& row : rows) {
      EntryRecord record{{}, row.receivedAtMs, row.late};
      if (!tlog::decodeChecksum(row.sha256, record.sha256)) {
        error = "a stored checksum that is not 64 lower-case hex digits at position " +
                std::to_string(row.position);
        return false;
      }
      leaves.push_back(tlog::leafHash(tlog::formatEntry({row.sha256, row.receivedAtMs, row.late})));
      records.push_back(record);
    }
    published_.append(records, leaves);
    lastPosition_ = rows.back().position;
    if (rows.size() < readStep) return true;
  }
}

bool PublicLog::sign() {
  tlog::Checkpoint checkpoint;
  checkpoint.origin = config_.key.name;
  // Entries are appended by this thread only: the size read here is still
  // the tree's when its root is taken.
  checkpoint.size = published_.size();
  // Never a tree smaller than one signed before, here or by another
  // process on the database, now or before a restart: the size is raised
  // in the database, durably, before the checkpoint is served.
  std::uint64_t largest = largestSigned_;
  std::string error;
  if (checkpoint.size >= largest && !store_.raiseSignedSize(checkpoint.size, largest, error)) {
    if (!recordFailed_) {
      events_("public log: cannot store the signed tree size (trying again): " + error);
      recordFailed_ = true;
    }
    return false;
  }
  recordFailed_ = false;
  largestSigned_ = std::max(largestSigned_, largest);
  if (checkpoint.size < largestSigned_) {
    if (waitingFor_ != largestSigned_) {
      events_("public log: a tree of " + std::to_string(largestSigned_) +
           " entries was signed on this database before; this one has " +
           std::to_string(checkpoint.size) + ": nothing smaller is signed");
      waitingFor_ = largestSigned_;
    }
    return false;
  }
  checkpoint.root = published_.rootAt(checkpoint.size);
  published_.publishCheckpoint(tlog::signNote(tlog::formatCheckpoint(checkpoint), config_.key),
                               checkpoint.size);
  lastSigned_ = SteadyClock::now();
  return true;
}

std::optional<std::string> PublicLog::checkpoint() const { return published_.checkpoint(); }

std::optional<std::string> PublicLog::deadlineCheckpoint() const {
  return published_.deadlineCheckpoint();
}

std::uint64_t PublicLog::publishedSize() const { return published_.publishedSize(); }

}  // namespace kelvra::collector
