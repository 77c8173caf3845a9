#include "publish/public_log.h"

#include <nettle/memops.h>

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <cstdio>

#include "iso_time.h"
#include "text.h"  // lowerASCII

namespace kelvra::collector {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Rows read from the store per query: a start on a large database reads
// in steps, so that the tree grows (and the lock is taken) in pieces.
constexpr std::size_t readStep = 10000;

constexpr std::string_view immutable = "public, max-age=31536000, immutable";
constexpr std::string_view deadlineNoteName = "deadline";
constexpr std::string_view loadingText = "Dziennik jeszcze się wczytuje; spróbuj ponownie za chwilę";

std::string formatKeyId(std::uint32_t hash) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", hash);
  return text;
}

LogAnswer plain(unsigned status, std::string body) {
  LogAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}


}  // namespace

PublicLog::PublicLog(Store& store, PublicLogConfig config, LineSink events, PendingArrival pending,
                     Now now)
    : store_(store),
      config_(std::move(config)),
      verifier_(config_.key.verifier()),
      events_(std::move(events)),
      pending_(std::move(pending)),
      now_(std::move(now)) {}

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
  if (!deadlineLoaded_) loadDeadline();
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
  if (read) maybeSignDeadline();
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

void PublicLog::loadDeadline() {
  std::optional<std::string> stored;
  std::string error;
  if (!store_.readLogNote(deadlineNoteName, stored, error)) {
    // Said once: the rows' own reading says when the database is back.
    if (!deadlineReadFailed_) {
      events_("public log: cannot read the stored deadline checkpoint (trying again): " + error);
      deadlineReadFailed_ = true;
    }
    return;
  }
  deadlineLoaded_ = true;
  if (!stored) return;
  publishDeadline(std::move(*stored));
}

std::uint64_t PublicLog::publishDeadline(std::string note) {
  std::string why;
  auto text = tlog::openNote(note, verifier_, why);
  auto parsed = text ? tlog::parseCheckpoint(*text, why) : std::nullopt;
  if (!parsed) {
    events_("public log: the stored deadline checkpoint is not signed by this log's key (" + why +
            "); serving it as it is");
  }
  const std::uint64_t size = parsed ? parsed->size : 0;
  storedNoteOurs_ = parsed.has_value();
  published_.publishDeadline(std::move(note), size);
  return size;
}

void PublicLog::maybeSignDeadline() {
  if (!config_.deadlineMs || !deadlineLoaded_ || closedElsewhere_) return;
  const bool stored = published_.hasDeadline();
  if (stored && (closed_ || !storedNoteOurs_)) return;
  std::string error;
  if (!closed_ && !closeDeadline(stored)) return;
  if (stored) return;
  // Closed: no row is stored on time any more, by any process. Every one
  // stored before has its place once the rows committed are placed; then
  // the tree read holds them all.
  if (!store_.logSettled(error)) return;
  if (!catchUp(error)) return;
  if (!sign()) return;
  auto note = checkpoint();
  if (!note) return;
  std::string kept = *note;
  if (!store_.keepLogNote(deadlineNoteName, kept, error)) {
    events_("public log: cannot store the deadline checkpoint (trying again): " + error);
    return;
  }
  std::uint64_t size = publishDeadline(std::move(kept));
  events_("public log: deadline checkpoint signed at tree size " + std::to_string(size));
}

bool PublicLog::closeDeadline(bool adopt) {
  DeadlineClosing closing;
  closing.deadlineMs = *config_.deadlineMs;
  closing.keyName = config_.key.name;
  closing.keyId = formatKeyId(config_.key.hash);
  // The deadline's own second is still on time (its whole second is not
  // past the deadline's): the first late arrival is a second later. A
  // submission that arrived before it may wait for its commit as long as
  // the commit budget, and then, at another collector, be in a
  // transaction for as long as the store allows one.
  closing.firstLateMs = *config_.deadlineMs + 1000;
  closing.notBeforeMs = closing.firstLateMs + config_.commitBudget.count() +
                        store_.longestForeignTransaction().count();
  closing.nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                      now_().time_since_epoch())
                      .count();
  closing.adopt = adopt;
  if (!adopt) {
    if (closing.nowMs < closing.notBeforeMs) return false;
    // A submission that arrived in time and is still queued or being
    // committed here could yet become an on-time entry: it is waited for
    // (a store that judges by its own clock checks its age again).
    if (pending_) {
      if (auto oldest = pending_()) {
        if (oldest->receivedAtMs < closing.firstLateMs) return false;
        closing.pendingArrivalMs = oldest->receivedAtMs;
        if (oldest->arrivedAt) {
          closing.pendingAge = std::chrono::duration_cast<std::chrono::microseconds>(
              SteadyClock::now() - *oldest->arrivedAt);
        }
      }
    }
  }
  std::optional<DeadlineRecord> record;
  std::string error;
  if (!store_.closeDeadline(closing, record, error)) {
    if (!closeFailed_) events_("public log: cannot close the deadline (trying again): " + error);
    closeFailed_ = true;
    return false;
  }
  closeFailed_ = false;
  if (!record || !record->closed()) return false;
  if (record->deadlineMs != closing.deadlineMs || record->keyName != closing.keyName ||
      record->keyId != closing.keyId) {
    events_("public log: the database's deadline was closed for " +
         formatDeadlineDay(record->deadlineMs) + " with the key " + record->keyName + "+" +
         record->keyId + ", not this collector's " + formatDeadlineDay(closing.deadlineMs) +
         " and " + closing.keyName + "+" + closing.keyId + "; it signs no deadline checkpoint");
    closedElsewhere_ = true;
    return false;
  }
  closed_ = true;
  return true;
}

std::string PublicLog::keyIdOf(std::uint32_t hash) { return formatKeyId(hash); }

std::optional<std::string> PublicLog::checkpoint() const { return published_.checkpoint(); }

std::optional<std::string> PublicLog::deadlineCheckpoint() const {
  return published_.deadlineCheckpoint();
}

std::uint64_t PublicLog::publishedSize() const { return published_.publishedSize(); }

std::optional<PublicLog::Lookup> PublicLog::lookUp(std::string_view sha256,
                                                   bool* wellFormed) const {
  std::string lower(sha256);
  for (char& c : lower) c = lowerASCII(c);
  std::array<std::uint8_t, 32> wanted{};
  bool decoded = tlog::decodeChecksum(lower, wanted);
  if (wellFormed) *wellFormed = decoded;
  if (!decoded) return std::nullopt;
  return published_.lookUp(wanted);
}

namespace {

LogAnswer json(unsigned status, const boost::json::object& body) {
  LogAnswer a;
  a.status = status;
  a.contentType = "application/json";
  a.cacheControl = "no-store";
  a.body = boost::json::serialize(body);
  return a;
}

// What a contestant typed as their receipt code, the way codes are written:
// capitals, and the dash between the two groups of four when it was left out.
std::string normalReceipt(std::string_view typed) {
  std::string code;
  for (char c : trimBlanks(typed, " \t\r\n")) {
    code += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  if (code.size() == 8 && code.find('-') == std::string::npos) code.insert(4, 1, '-');
  return code;
}

// Whether `typed` is `stored`, in time that does not depend on where they
// differ: an answer's timing tells nothing of how much of a guess was right.
bool sameReceipt(std::string_view typed, std::string_view stored) {
  const std::string code = normalReceipt(typed);
  return code.size() == stored.size() &&
         memeql_sec(code.data(), stored.data(), stored.size()) != 0;
}

boost::json::array proofJson(const std::vector<tlog::Hash>& proof) {
  boost::json::array out;
  for (const tlog::Hash& h : proof) out.emplace_back(tlog::base64Encode(h));
  return out;
}

}  // namespace

bool PublicLog::serving() const {
  if (!published_.checkpoint()) return false;
  const std::int64_t checkedNs = checkedAt_.load(std::memory_order_acquire);
  if (checkedNs == std::numeric_limits<std::int64_t>::min()) return false;
  const auto checked = SteadyClock::time_point(std::chrono::nanoseconds(checkedNs));
  return SteadyClock::now() - checked <= config_.staleAfter;
}

LogAnswer PublicLog::lookupAnswer(std::string_view sha256,
                                  std::optional<std::string_view> receipt) const {
  if (!serving()) {
    LogAnswer a = json(503, {{"error", std::string(loadingText)}});
    a.retryAfter = true;
    return a;
  }
  bool wellFormed = true;
  auto found = lookUp(sha256, &wellFormed);
  if (!wellFormed) {
    return json(400, {{"error", "To nie jest suma kontrolna SHA-256 (64 cyfry szesnastkowe)"}});
  }
  if (!found) {
    return json(404, {{"error", "Tej sumy kontrolnej nie ma w dzienniku"}});
  }
  auto entry = tlog::parseEntry(found->entry);
  boost::json::object out;
  out["sha256"] = entry ? entry->sha256 : std::string();
  out["index"] = found->index;
  out["entry"] = found->entry;
  out["receivedAt"] = entry ? formatISOMillis(entry->receivedAtMs) : std::string();
  out["late"] = entry && entry->late;
  // The receipt is the contestant's: anyone can read the checksums in the
  // log, so the answer never gives one. A code typed with the lookup is
  // compared with the store's, read without waiting as a repeat's answer
  // is; null when it cannot be read now.
  if (receipt && !trimBlanks(*receipt, " \t\r\n").empty()) {
    auto row = entry ? store_.findWithoutWaiting(entry->sha256) : std::nullopt;
    out["receiptMatches"] =
        row ? boost::json::value(sameReceipt(*receipt, row->receipt)) : boost::json::value(nullptr);
  }
  out["deadline"] = config_.deadlineMs ? boost::json::value(formatISOMillis(*config_.deadlineMs))
                                       : boost::json::value(nullptr);
  out["verifierKey"] = tlog::formatVerifierKey(verifier_);
  out["checkpoint"] = boost::json::object{
      {"note", found->checkpoint}, {"size", found->treeSize}, {"proof", proofJson(found->proof)}};
  if (found->deadlineCheckpoint) {
    out["deadlineCheckpoint"] = boost::json::object{{"note", *found->deadlineCheckpoint},
                                                    {"size", found->deadlineTreeSize},
                                                    {"proof", proofJson(found->deadlineProof)}};
  } else {
    out["deadlineCheckpoint"] = nullptr;
  }
  // The latest tree extends the deadline's: one view of the log for every
  // reader, which the page checks beside the proofs.
  if (found->publishedDeadline) {
    out["deadlineConsistency"] =
        boost::json::object{{"note", *found->publishedDeadline},
                            {"size", found->deadlineTreeSize},
                            {"proof", proofJson(found->deadlineConsistencyProof)}};
  } else {
    out["deadlineConsistency"] = nullptr;
  }
  return json(200, out);
}

LogAnswer PublicLog::answer(std::string_view path) const {
  if (path.starts_with("lookup/")) return lookupAnswer(path.substr(7));
  tlog::LogPathError failure;
  auto parsed = tlog::parseLogPath(path, failure);
  if (!parsed) {
    return plain(failure.status, failure.status == 400 ? "Nieprawidłowa ścieżka dziennika"
                                                       : "Nie ma takiego zasobu dziennika");
  }
  // Until a checkpoint is served (the first whole read of the store, or
  // one as large as any signed before), nothing below /log/ is; nor while
  // the database cannot say whether a larger one was signed elsewhere.
  if (!serving()) {
    LogAnswer a = plain(503, std::string(loadingText));
    a.retryAfter = true;
    return a;
  }
  auto note = parsed->kind == tlog::LogPath::Kind::deadline ? published_.deadlineCheckpoint()
                                                       : published_.checkpoint();
  switch (parsed->kind) {
    case tlog::LogPath::Kind::checkpoint:
      if (!note) {
        LogAnswer a = plain(503, std::string(loadingText));
        a.retryAfter = true;
        return a;
      }
      return plain(200, *note);
    case tlog::LogPath::Kind::deadline: {
      if (!note) return plain(404, "Punkt kontrolny terminu jeszcze nie istnieje");
      LogAnswer a = plain(200, *note);
      a.cacheControl = immutable;
      return a;
    }
    case tlog::LogPath::Kind::hashTile:
    case tlog::LogPath::Kind::entryTile: {
      auto body = published_.tile(*parsed);
      if (!body) return plain(404, "Nie ma takiego kafelka dziennika");
      LogAnswer a;
      a.contentType = "application/octet-stream";
      // A tile's bytes never change: a full tile stays as it is for good;
      // a partial one of a given width too, though it is superseded soon.
      a.cacheControl = parsed->width == tlog::tileWidth ? std::string(immutable) : "public, max-age=3600";
      a.body = std::move(*body);
      return a;
    }
  }
  return plain(404, "Nie ma takiego zasobu dziennika");
}

}  // namespace kelvra::collector
