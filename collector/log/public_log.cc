/*
 * Keeps an append-only hash tree over the store's rows and answers HTTP-style paths with signed
 * checkpoints, proofs and tiles. One background thread reads new rows into the tree and the
 * checksum table, then signs; request threads only read. Two locks split the shared state:
 * treeMutex_ guards tree, records and slots, publishedMutex_ the signed notes and their sizes, and
 * neither is taken while the other is held. Readers take the published size first and show nothing
 * beyond it, so a row becomes visible only once a checkpoint covers it. Two free functions load
 * and create the signing key.
 */
#include "log/public_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <bit>
#include <cerrno>

#include "file_check.h"  // describeErrno
#include "unique_fd.h"
#include "store/receipt.h"     // fillRandom
#include "rules/submission_rules.h"  // formatISOMillis

namespace kelvra::collector::tlog {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Rows read from the store per query: a start on a large database reads
// in steps, so that the tree grows (and the lock is taken) in pieces.
constexpr std::size_t readStep = 10000;

// The max-age is one year in seconds, 365 * 86400.
constexpr std::string_view immutable = "public, max-age=31536000, immutable";
// The name under which the note is both read back and kept: with another value a restart would not
// find the stored note and would sign a second one.
constexpr std::string_view deadlineNoteName = "deadline";

LogAnswer plain(unsigned status, std::string body) {
  LogAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}


}  // namespace

// verifier_ is made from config_, not from the moved-from parameter, so config_ has to stay
// declared before it in the class: members are initialised in declaration order.
PublicLog::PublicLog(Store& store, PublicLogConfig config, LineSink log, PendingArrival pending,
                     Now now)
    : store_(store),
      config_(std::move(config)),
      verifier_(config_.key.verifier()),
      log_(std::move(log)),
      pending_(std::move(pending)),
      now_(std::move(now)) {}

// Open addressing with linear probing. The table's size must be a power of two for the mask to
// work, and one slot must be free or the search never ends. Index + 1 is stored because 0 marks an
// empty slot. With 8 slots, key 15 starts at slot 7 and, if that is taken, goes on to slot 0.
// Equal keys are not merged: each entry gets its own slot.
void PublicLog::place(std::vector<std::uint64_t>& slots, std::uint64_t key, std::uint64_t index) {
  const std::uint64_t mask = slots.size() - 1;
  std::uint64_t at = key & mask;
  while (slots[at] != 0) at = (at + 1) & mask;
  slots[at] = index + 1;
}

// The thread uses the members, so it must have ended before they are destroyed.
PublicLog::~PublicLog() { stop(); }

// To be called once: assigning over a thread that is still joinable ends the process.
void PublicLog::start() {
  thread_ = std::thread([this] { run(); });
}

void PublicLog::wake() {
  {
    // The flag is set under the mutex so that a wake-up that comes while a round is running is not
    // lost: run() finds woken_ set before it waits.
    std::lock_guard lock(wakeMutex_);
    woken_ = true;
  }
  wakeUp_.notify_one();
}

// Returns after the thread has done one last round. A second call, or one without start(), finds
// nothing to join and does no harm.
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
      // In the last round force skips the wait for signInterval, so that rows read just before the
      // stop still get a checkpoint.
      step(/*force=*/last, error);
    } catch (const std::exception& e) {
      log_(std::string("public log: ") + e.what());
    }
    if (last) return;
    // Woken by a commit, the thread still reads at most every
    // readInterval: under load commits come by the thousand a second, and
    // each read is a query and a read transaction, while a checkpoint is
    // signed only once a second anyway.
    const auto readAgain = SteadyClock::now() + config_.readInterval;
    std::unique_lock lock(wakeMutex_);
    // The first wait ends at a wake-up, a stop or pollInterval, so rows nobody announced are found
    // too. The second sits out the rest of readInterval and only a stop cuts it short. Commits
    // that arrive meanwhile are all served by the one read that follows.
    wakeUp_.wait_for(lock, config_.pollInterval, [this] { return woken_ || stopping_; });
    wakeUp_.wait_until(lock, readAgain, [this] { return stopping_; });
    woken_ = false;
    last = stopping_;
  }
}

// One round: read, sign if due, then look at the deadline. The result tells whether the read
// worked. readFailed_ makes an outage give two log lines, one at its start and one at its end,
// rather than one per round.
bool PublicLog::step(bool force, std::string& error) {
  if (!deadlineLoaded_) loadDeadline();
  bool read = catchUp(error);
  if (read && readFailed_) {
    log_("public log: reading the stored rows works again");
    readFailed_ = false;
  } else if (!read && !readFailed_) {
    log_("public log: cannot read the stored rows (trying again): " + error);
    readFailed_ = true;
  }
  std::uint64_t size;
  {
    std::shared_lock lock(treeMutex_);
    size = tree_.size();
  }
  bool never;
  std::uint64_t published;
  {
    std::lock_guard lock(publishedMutex_);
    never = !checkpoint_;
    published = publishedSize_;
  }
  // The first checkpoint waits for neither a change of size nor the interval. Later, a change that
  // comes too soon after the last signing is not forgotten: the sizes still differ in the next
  // round.
  if (never || (size != published &&
                (force || SteadyClock::now() - lastSigned_ >= config_.signInterval))) {
    sign();
  }
  if (read) maybeSignDeadline();
  return read;
}

// Appends all rows after lastPosition_, one batch at a time. The position moves on only after a
// batch is in the tree, so after a failure the next round carries on behind the last complete
// batch and appends no row twice.
bool PublicLog::catchUp(std::string& error) {
  if (!store_.sequenceLog(error)) return false;
  for (;;) {
    std::vector<LogRow> rows;
    rows.reserve(1024);
    if (!store_.forEachLogRow(lastPosition_, readStep,
                              [&rows](const LogRow& row) { rows.push_back(row); }, error)) {
      return false;
    }
    if (rows.empty()) return true;
    // The hashes are made before the lock is taken: readers wait only for
    // the appends.
    std::vector<Hash> leaves;
    std::vector<Record> records;
    std::vector<std::uint64_t> keys;
    leaves.reserve(rows.size());
    records.reserve(rows.size());
    keys.reserve(rows.size());
    for (const LogRow& row : rows) {
      Record record{{}, row.receivedAtMs, row.late};
      // A bad checksum stops the batch before any member is changed, so none of its rows gets into
      // the tree.
      if (!decodeChecksum(row.sha256, record.sha256)) {
        error = "a stored checksum that is not 64 lower-case hex digits at position " +
                std::to_string(row.position);
        return false;
      }
      leaves.push_back(leafHash(formatEntry({row.sha256, row.receivedAtMs, row.late})));
      keys.push_back(lookupKey_(record.sha256));
      records.push_back(record);
    }
    // A table of checksums with room for these entries, made before the
    // lock when the one in use would be more than half full.
    const std::uint64_t first = keys_.size();
    keys_.insert(keys_.end(), keys.begin(), keys.end());
    std::vector<std::uint64_t> grown;
    // Keeping the table at most half full keeps probes short and leaves the free slot that place()
    // and lookUp() need to stop. The first 10000 keys get bit_ceil(40000) = 65536 slots, enough
    // for 32768 keys; at 40000 keys it grows to 262144.
    if (keys_.size() * 2 > slots_.size()) {
      grown.assign(std::bit_ceil(keys_.size() * 4), 0);
      // Only the old entries are placed here; the new ones follow under the lock, together with
      // their records and leaves, so readers never meet a slot without its record.
      for (std::uint64_t i = 0; i < first; ++i) place(grown, keys_[i], i);
    }
    {
      std::unique_lock lock(treeMutex_);
      if (!grown.empty()) slots_.swap(grown);
      for (std::size_t i = 0; i < leaves.size(); ++i) {
        std::uint64_t index = tree_.size();
        if (index % tileWidth == 0) records_.push_back(std::make_unique<RecordChunk>());
        (*records_.back())[index % tileWidth] = records[i];
        place(slots_, keys[i], index);
        tree_.append(leaves[i]);
      }
    }
    lastPosition_ = rows.back().position;
    // A short batch was the last one; a full one may have more behind it.
    if (rows.size() < readStep) return true;
  }
}

// Size and root are taken under one lock so that they belong together. The signature is made with
// no lock held, and then note and size are replaced together, so a reader never pairs a note with
// another note's size.
void PublicLog::sign() {
  Checkpoint checkpoint;
  checkpoint.origin = config_.key.name;
  {
    std::shared_lock lock(treeMutex_);
    checkpoint.size = tree_.size();
    checkpoint.root = tree_.rootAt(checkpoint.size);
  }
  auto note = std::make_shared<const std::string>(signNote(formatCheckpoint(checkpoint), config_.key));
  {
    std::lock_guard lock(publishedMutex_);
    checkpoint_ = std::move(note);
    publishedSize_ = checkpoint.size;
  }
  lastSigned_ = SteadyClock::now();
}

void PublicLog::loadDeadline() {
  std::optional<std::string> stored;
  std::string error;
  if (!store_.readLogNote(deadlineNoteName, stored, error)) {
    // Said once: the rows' own reading says when the database is back.
    if (!deadlineReadFailed_) {
      log_("public log: cannot read the stored deadline checkpoint (trying again): " + error);
      deadlineReadFailed_ = true;
    }
    return;
  }
  // Also set when nothing is stored. Until then maybeSignDeadline() does nothing, since a note
  // from an earlier run may exist that must not be signed anew.
  deadlineLoaded_ = true;
  if (!stored) return;
  publishDeadline(std::move(*stored));
}

// Returns the tree size the note itself states. A note that does not open or parse gets size 0: it
// is still served, but no index is below 0, so lookUp() adds no deadline proof.
std::uint64_t PublicLog::publishDeadline(std::string note) {
  std::string why;
  auto text = openNote(note, verifier_, why);
  auto parsed = text ? parseCheckpoint(*text, why) : std::nullopt;
  if (!parsed) {
    log_("public log: the stored deadline checkpoint is not signed by this log's key (" + why +
         "); serving it as it is");
  }
  std::lock_guard lock(publishedMutex_);
  deadline_ = std::make_shared<const std::string>(std::move(note));
  deadlineSize_ = parsed ? parsed->size : 0;
  return deadlineSize_;
}

// Signs the deadline checkpoint once, when no further on-time entry can appear. Each return before
// that leaves the work to a later round.
void PublicLog::maybeSignDeadline() {
  if (!config_.deadlineMs || !deadlineLoaded_) return;
  {
    std::lock_guard lock(publishedMutex_);
    if (deadline_) return;
  }
  auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                   now_().time_since_epoch())
                   .count();
  // The deadline's own second is still on time (its whole second is not
  // past the deadline's): the first late arrival is a second later.
  const std::int64_t firstLateMs = *config_.deadlineMs + 1000;
  // With a deadline at 100000 ms and a budget of 5000 ms, firstLateMs is 101000 and nothing
  // happens before 106000. A pending arrival at 100999 still holds the signing back; one at 101000
  // does not.
  if (nowMs < firstLateMs + config_.commitBudget.count()) return;
  // A submission that arrived in time and is still queued or being
  // committed could yet become an on-time entry.
  if (pending_) {
    auto oldest = pending_();
    if (oldest && *oldest < firstLateMs) return;
  }
  // Nor may one of another process sharing the store.
  std::string error;
  if (!store_.settledAfter(firstLateMs, config_.commitBudget, error)) return;
  // Read again after the checks above: rows committed since this round's first read would
  // otherwise be missing from the signed tree.
  if (!catchUp(error)) return;
  sign();
  auto note = checkpoint();
  if (!note) return;
  std::string kept = *note;
  // Stored before it is published, so that a note clients have seen is still there after a
  // restart.
  if (!store_.keepLogNote(deadlineNoteName, kept, error)) {
    log_("public log: cannot store the deadline checkpoint (trying again): " + error);
    return;
  }
  std::uint64_t size = publishDeadline(std::move(kept));
  log_("public log: deadline checkpoint signed at tree size " + std::to_string(size));
}

std::optional<std::string> PublicLog::checkpoint() const {
  std::lock_guard lock(publishedMutex_);
  if (!checkpoint_) return std::nullopt;
  return *checkpoint_;
}

std::optional<std::string> PublicLog::deadlineCheckpoint() const {
  std::lock_guard lock(publishedMutex_);
  if (!deadline_) return std::nullopt;
  return *deadline_;
}

std::uint64_t PublicLog::publishedSize() const {
  std::lock_guard lock(publishedMutex_);
  return publishedSize_;
}

// The caller must hold treeMutex_. The text is rebuilt from the record and must match, byte for
// byte, what catchUp() hashed, or the proofs fail. It does because only lower-case checksums were
// let in there.
std::string PublicLog::entryText(std::uint64_t index) const {
  const Record& r = (*records_[index / tileWidth])[index % tileWidth];
  return formatEntry({encodeHex(r.sha256), r.receivedAtMs, r.late});
}

std::optional<PublicLog::Lookup> PublicLog::lookUp(std::string_view sha256,
                                                   bool* wellFormed) const {
  std::string lower(sha256);
  for (char& c : lower) c = (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
  std::array<std::uint8_t, 32> wanted{};
  bool decoded = decodeChecksum(lower, wanted);
  // Set before the other returns, so that the caller can tell malformed input from an unknown
  // checksum.
  if (wellFormed) *wellFormed = decoded;
  if (!decoded) return std::nullopt;
  Lookup found;
  std::shared_ptr<const std::string> current;
  std::shared_ptr<const std::string> deadline;
  {
    std::lock_guard lock(publishedMutex_);
    // Copying the pointers keeps these notes alive while the thread publishes newer ones. The tree
    // may grow before its lock is taken below, but it still gives proofs for the older size.
    current = checkpoint_;
    deadline = deadline_;
    found.treeSize = publishedSize_;
    found.deadlineTreeSize = deadlineSize_;
  }
  if (!current) return std::nullopt;
  std::shared_lock lock(treeMutex_);
  std::optional<std::uint64_t> index;
  if (!slots_.empty()) {
    const std::uint64_t mask = slots_.size() - 1;
    for (std::uint64_t at = lookupKey_(wanted) & mask; slots_[at] != 0; at = (at + 1) & mask) {
      std::uint64_t candidate = slots_[at] - 1;
      const Record& r = (*records_[candidate / tileWidth])[candidate % tileWidth];
      // The search goes on to the end of the run. Different checksums may share a key, so the
      // whole checksum is compared, and of repeated entries the lowest index wins, whatever their
      // order in the table.
      if (r.sha256 == wanted && (!index || candidate < *index)) index = candidate;
    }
  }
  // An entry read but not yet in a signed checkpoint is not shown yet.
  if (!index || *index >= found.treeSize) return std::nullopt;
  found.index = *index;
  found.entry = entryText(*index);
  found.checkpoint = *current;
  found.proof = tree_.inclusionProof(*index, found.treeSize);
  // A deadline note loaded at start can be larger than the tree read so far; its proof has to wait
  // until the tree has caught up.
  if (deadline && *index < found.deadlineTreeSize && found.deadlineTreeSize <= tree_.size()) {
    found.deadlineCheckpoint = *deadline;
    found.deadlineProof = tree_.inclusionProof(*index, found.deadlineTreeSize);
  }
  return found;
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

boost::json::array proofJson(const std::vector<Hash>& proof) {
  boost::json::array out;
  for (const Hash& h : proof) out.emplace_back(base64Encode(h));
  return out;
}

}  // namespace

// Answers 400 for malformed input, 404 for a checksum not in the published log, else 200 with the
// entry and its proofs. A receipt that cannot be had at once is null and does not fail the answer.
LogAnswer PublicLog::lookupAnswer(std::string_view sha256) const {
  bool wellFormed = true;
  auto found = lookUp(sha256, &wellFormed);
  if (!wellFormed) {
    return json(400, {{"error", "To nie jest suma kontrolna SHA-256 (64 cyfry szesnastkowe)"}});
  }
  if (!found) {
    return json(404, {{"error", "Tej sumy kontrolnej nie ma w dzienniku"}});
  }
  auto entry = parseEntry(found->entry);
  boost::json::object out;
  out["sha256"] = entry ? entry->sha256 : std::string();
  out["index"] = found->index;
  out["entry"] = found->entry;
  out["receivedAt"] = entry ? formatISOMillis(entry->receivedAtMs) : std::string();
  out["late"] = entry && entry->late;
  // The receipt is the store's, not the log's: given when it can be read
  // without waiting, as a repeat's answer is.
  auto row = entry ? store_.findWithoutWaiting(entry->sha256) : std::nullopt;
  out["receipt"] = row ? boost::json::value(row->receipt) : boost::json::value(nullptr);
  out["deadline"] = config_.deadlineMs ? boost::json::value(formatISOMillis(*config_.deadlineMs))
                                       : boost::json::value(nullptr);
  out["verifierKey"] = formatVerifierKey(verifier_);
  out["checkpoint"] = boost::json::object{
      {"note", found->checkpoint}, {"size", found->treeSize}, {"proof", proofJson(found->proof)}};
  if (found->deadlineCheckpoint) {
    out["deadlineCheckpoint"] = boost::json::object{{"note", *found->deadlineCheckpoint},
                                                    {"size", found->deadlineTreeSize},
                                                    {"proof", proofJson(found->deadlineProof)}};
  } else {
    out["deadlineCheckpoint"] = nullptr;
  }
  return json(200, out);
}

LogAnswer PublicLog::answer(std::string_view path) const {
  // Lookups are taken out before parseLogPath() sees the path; 7 is the length of "lookup/".
  if (path.starts_with("lookup/")) return lookupAnswer(path.substr(7));
  LogPathError failure;
  auto parsed = parseLogPath(path, failure);
  if (!parsed) {
    return plain(failure.status, failure.status == 400 ? "Nieprawidłowa ścieżka dziennika"
                                                       : "Nie ma takiego zasobu dziennika");
  }
  std::shared_ptr<const std::string> note;
  {
    std::lock_guard lock(publishedMutex_);
    note = parsed->kind == LogPath::Kind::deadline ? deadline_ : checkpoint_;
  }
  switch (parsed->kind) {
    case LogPath::Kind::checkpoint:
      if (!note) {
        LogAnswer a = plain(503, "Dziennik jeszcze się wczytuje; spróbuj ponownie za chwilę");
        a.retryAfter = true;
        return a;
      }
      return plain(200, *note);
    case LogPath::Kind::deadline: {
      if (!note) return plain(404, "Punkt kontrolny terminu jeszcze nie istnieje");
      LogAnswer a = plain(200, *note);
      a.cacheControl = immutable;
      return a;
    }
    case LogPath::Kind::hashTile:
    case LogPath::Kind::entryTile:
      return tile(*parsed);
  }
  return plain(404, "Nie ma takiego zasobu dziennika");
}

LogAnswer PublicLog::tile(const LogPath& path) const {
  // Only what a published checkpoint covers is served.
  const std::uint64_t size = publishedSize();
  const int level = path.kind == LogPath::Kind::hashTile ? path.level * tileHeight : 0;
  // Counts the complete nodes at this level: if tileHeight is 8, a log of 1000 entries has 1000 >>
  // 8 = 3 nodes at tile level 1, so width 3 is served and width 4 is not. Shifting a 64-bit value
  // by 64 or more is undefined, hence the guard.
  const std::uint64_t available = level >= 64 ? 0 : size >> level;
  const std::uint64_t first = path.index * tileWidth;
  // The index is compared first because the multiplication above can wrap for a huge index and
  // give a small first.
  if (path.index > available / tileWidth || first + path.width > available) {
    return plain(404, "Nie ma takiego kafelka dziennika");
  }
  LogAnswer a;
  a.contentType = "application/octet-stream";
  // A tile's bytes never change: a full tile stays as it is for good; a
  // partial one of a given width too, though it is superseded soon.
  a.cacheControl = path.width == tileWidth ? std::string(immutable) : "public, max-age=3600";
  std::shared_lock lock(treeMutex_);
  if (path.kind == LogPath::Kind::hashTile) {
    a.body.reserve(path.width * sizeof(Hash));
    for (std::uint64_t i = first; i < first + path.width; ++i) {
      const Hash& h = tree_.node(level, i);
      a.body.append(reinterpret_cast<const char*>(h.data()), h.size());
    }
  } else {
    a.body.reserve(path.width * 100);
    for (std::uint64_t i = first; i < first + path.width; ++i) appendToBundle(a.body, entryText(i));
  }
  return a;
}

std::optional<SignerKey> readSigningKey(const std::string& path, std::string& error) {
  const std::string what = "--signing-key " + path;
  // O_NONBLOCK keeps a FIFO from blocking the open. The checks below use the open descriptor, not
  // the path, so they apply to the very file that is read.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat statFi {};
  if (file.get() < 0 || ::fstat(file.get(), &statFi) != 0) {
    error = "cannot read " + what + ": " + describeErrno(errno);
    return std::nullopt;
  }
  if (!S_ISREG(statFi.st_mode)) {
    error = "cannot read " + what + ": not a regular file";
    return std::nullopt;
  }
  // Any permission bit for others is refused. The three shifts print the mode as octal digits:
  // 0644 gives 644.
  if (statFi.st_mode & S_IRWXO) {
    error = what + " is open to other users (mode " +
            std::to_string((statFi.st_mode >> 6) & 7) + std::to_string((statFi.st_mode >> 3) & 7) +
            std::to_string(statFi.st_mode & 7) + "); make it readable by its owner only (chmod 600)";
    return std::nullopt;
  }
  char buffer[1024];
  ssize_t got;
  do {
    got = ::read(file.get(), buffer, sizeof buffer);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    error = "cannot read " + what + ": " + describeErrno(errno);
    return std::nullopt;
  }
  std::string why;
  auto key = parseSignerKey(std::string_view(buffer, static_cast<std::size_t>(got)), why);
  // The key's own text is never part of a message.
  std::fill(std::begin(buffer), std::end(buffer), '\0');
  if (!key) {
    error = what + ": " + why;
    return std::nullopt;
  }
  return key;
}

std::optional<std::string> createSigningKey(const std::string& path, std::string_view origin,
                                            std::string& error) {
  if (!isValidKeyName(origin)) {
    error = "the log's name must be printable ASCII without spaces or '+': " +
            std::string(origin);
    return std::nullopt;
  }
  // Name and seed are settled before the file is made, so a failure here leaves nothing on disk.
  std::array<std::uint8_t, 32> seed{};
  if (!fillRandom(std::span(reinterpret_cast<unsigned char*>(seed.data()), seed.size()), error)) {
    return std::nullopt;
  }
  SignerKey key = signerFromSeed(origin, seed);
  // O_EXCL makes the check for an existing file and the creation one step. The mode is set at
  // creation, so others cannot open the key even for a moment, and readSigningKey() accepts it.
  UniqueFd file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600));
  if (file.get() < 0) {
    error = errno == EEXIST ? path + " exists already; a signing key is never overwritten"
                            : "cannot create " + path + ": " + describeErrno(errno);
    return std::nullopt;
  }
  std::string text = formatSignerKey(key) + "\n";
  std::size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(file.get(), text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // A write may take only part of the text, so the loop goes on from written. A result of 0
    // counts as failure, or the loop could spin. The partial file is removed, since O_EXCL would
    // refuse the next try.
    if (n <= 0) {
      error = "cannot write " + path + ": " + describeErrno(errno);
      ::unlink(path.c_str());
      return std::nullopt;
    }
    written += static_cast<std::size_t>(n);
  }
  // The verifier key is handed out only after the sync succeeded, so nobody is given the public
  // half of a key that failed to reach the disk.
  if (::fsync(file.get()) != 0) {
    error = "cannot write " + path + ": " + describeErrno(errno);
    ::unlink(path.c_str());
    return std::nullopt;
  }
  return formatVerifierKey(key.verifier());
}

}  // namespace kelvra::collector::tlog
