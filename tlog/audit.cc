/*
 * Audits a log: fetches its signed checkpoints, its entries and its hash tiles, computes the tree
 * anew and compares it with what the log signed, with the deadline rule and with the checkpoints
 * of an earlier audit. auditLog runs the steps in a fixed order, because the later checks rely on
 * the records and the tree that reading the entries built up in the shared AuditResult. Its
 * requests go through one Fetcher, which counts them and keeps the time limit. A step that fails
 * returns false with one message in `error`. The summary, the CSV and the proofs work from a
 * result that passed; the state kept between audits is read and written by separate calls.
 */
#include "tlog/audit.h"

#include <fcntl.h>
#include <nettle/cmac.h>
#include <nettle/sha2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "file_check.h"          // describeErrno
#include "unique_fd.h"
#include "iso_time.h"
#include "random.h"
#include "text.h"                // quotableLine, lowerASCII

namespace kelvra::tlog {

namespace {

// More than any note or tile the log serves: a file larger than this is
// refused rather than read.
constexpr std::size_t maxFileBytes = 1 << 20;


// Missing is apart from failed because some files may rightly be absent: the kept state before a
// first audit, or a deadline checkpoint that is not signed yet.
enum class ReadResult { found, missing, failed };

// The whole of the regular file `path`, at most maxFileBytes.
ReadResult readSmallFile(const std::string& path, std::string& body, std::string& error) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the file type check below
  // then refuses it. O_NOCTTY keeps a terminal from becoming the controlling one.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.get() < 0) {
    // This return leaves `body` and `error` as they were, so a caller has to word the absence
    // itself.
    if (errno == ENOENT) return ReadResult::missing;
    error = "cannot read " + path + ": " + describeErrno(errno);
    return ReadResult::failed;
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    error = "cannot read " + path + ": " + describeErrno(errno);
    return ReadResult::failed;
  }
  // The type is taken from the open descriptor, not from the path, so it is the type of the very
  // file that is read below.
  if (!S_ISREG(info.st_mode)) {
    error = "cannot read " + path + ": not a regular file";
    return ReadResult::failed;
  }
  body.clear();
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = "cannot read " + path + ": " + describeErrno(errno);
      return ReadResult::failed;
    }
    if (got == 0) break;
    body.append(buffer, static_cast<std::size_t>(got));
    // Tested after each chunk and not from the size in `info`, so a file that grows while it is
    // read is stopped too. A file of exactly 1048576 bytes passes, and `body` goes past the limit
    // by at most one buffer.
    if (body.size() > maxFileBytes) {
      error = path + " is larger than any file of a log (" + std::to_string(maxFileBytes) +
              " bytes)";
      return ReadResult::failed;
    }
  }
  return ReadResult::found;
}

// Serves a log from the files under a directory, with the log's paths taken relative to it.
class DirectorySource final : public LogSource {
 public:
  explicit DirectorySource(std::string dir) : dir_(std::move(dir)) {
    // An empty directory stays empty, which makes the paths relative to the working directory;
    // adding a slash would turn them into paths from the root.
    if (!dir_.empty() && dir_.back() != '/') dir_ += '/';
  }
  Result fetch(const std::string& path, std::string& body, std::string& error) override {
    switch (readSmallFile(dir_ + path, body, error)) {
      case ReadResult::found:
        return Result::found;
      case ReadResult::missing:
        return Result::missing;
      case ReadResult::failed:
        break;
    }
    return Result::failed;
  }
  std::string where() const override { return dir_; }

 private:
  std::string dir_;
};

// Whole seconds since the epoch, rounded toward the past as the collector's
// rule has it.
std::int64_t floorSeconds(std::int64_t ms) {
  // Plain division rounds toward zero and would put -1 ms in second 0. Here -1 gives -(1000 /
  // 1000) = -1, -1000 gives -(1999 / 1000) = -1, and -1001 gives -2.
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

// What the collector would have marked an arrival at `ms`: late when its
// whole second is past the deadline's.
bool lateByRule(std::int64_t ms, std::int64_t deadlineSeconds) {
  // With a deadline of 100 s, an arrival at 100999 ms is still on time and one at 101000 ms is
  // late.
  return floorSeconds(ms) > deadlineSeconds;
}

std::string deadlineText(std::int64_t deadlineSeconds) {
  return formatISOMillis(deadlineSeconds * 1000);
}

// A short, printable rendering of bytes from outside for a message.
std::string quoted(std::string_view text) {
  constexpr std::size_t shown = 120;
  // The text is cut before it is rendered, so a huge entry costs no more than its first 120 bytes;
  // the ellipsis shows that something was cut.
  std::string line = quotableLine(text.substr(0, shown));
  return "'" + line + (text.size() > shown ? "…'" : "'");
}

// "N s", "N min", "N h" or "N days", for how long ago something was due.
std::string describeDuration(std::int64_t ms) {
  const std::int64_t seconds = ms / 1000;
  // Each unit is kept until the next one reaches 2, so rounding down never leaves a bare 1 of a
  // larger unit: 119 s stays in seconds, 120 s is "2 min", 7199 s is "119 min" and 7200 s is "2
  // h".
  if (seconds < 120) return std::to_string(seconds) + " s";
  if (seconds < 2 * 3600) return std::to_string(seconds / 60) + " min";
  if (seconds < 2 * 86400) return std::to_string(seconds / 3600) + " h";
  return std::to_string(seconds / 86400) + " days";
}

// Fetches, counts and turns each outcome into the audit's message; keeps
// the audit within its time.
class Fetcher {
 public:
  // Keeps references, so the source, the configuration and the result must outlive it. The time
  // limit runs from this construction, not from the first request.
  Fetcher(LogSource& source, const AuditConfig& config, AuditResult& result)
      : source_(source), config_(config), result_(result), started_(config.monotonicNow()) {}

  // The file at `path`; false with `error` when it could not be read or, if
  // `required`, is missing (`missing` is set either way).
  bool get(const std::string& path, bool required, std::string& body, bool& missing,
           std::string& error) {
    missing = false;
    // Checked before the request is counted, so a request that is not made for lack of time does
    // not show in `requests`.
    if (outOfTime(error)) return false;
    if (config_.maxTime) {
      // The source gets what is left of the whole audit's time, not a fresh limit: with 60000 ms
      // allowed and 45000 ms gone, this request may take 15000 ms.
      source_.limitTime(*config_.maxTime - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                config_.monotonicNow() - started_));
    }
    ++result_.requests;
    switch (source_.fetch(path, body, error)) {
      case LogSource::Result::found:
        result_.bytes += body.size();
        return true;
      case LogSource::Result::missing:
        missing = true;
        // For an optional file absence is a success, so the caller must look at `missing` before
        // it uses `body`.
        if (!required) return true;
        error = path + " is missing from the log at " + source_.where();
        return false;
      case LogSource::Result::failed:
        // A request cut short by the audit's own limit says so.
        outOfTime(error);
        return false;
    }
    return false;
  }

  // True, with `error`, once the audit has taken its whole time.
  bool outOfTime(std::string& error) const {
    // Without a limit the audit is never out of time, and `error` is left alone. get relies on
    // that after a failed fetch: the source's own message stands unless the limit has passed.
    if (!config_.maxTime || config_.monotonicNow() - started_ < *config_.maxTime) return false;
    error = "the audit took its whole time (--max-time " +
            std::to_string(config_.maxTime->count() / 1000) + " s) with " +
            std::to_string(result_.records.size()) + " of the " +
            std::to_string(result_.checkpoint.size) + " entries read from " + source_.where() +
            ": the log answers too slowly for a tree of that size";
    return true;
  }

  void pause(std::chrono::milliseconds wait) const {
    // A pause given in the configuration takes the place of the real sleep, so a caller with its
    // own clock need not wait.
    if (config_.pause) {
      config_.pause(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
  }

 private:
  LogSource& source_;
  const AuditConfig& config_;
  AuditResult& result_;
  std::chrono::steady_clock::time_point started_;
};

// The checksums of the records read so far, as indices into them, in a
// table of open addressing. Its hash is keyed with a secret of this run:
// the checksums are whatever the contestants sent, and a hash they could
// predict would let them fill the table with collisions that make every
// audit of the log crawl.
class ChecksumSet {
 public:
  // Refers to the vector itself and not to its elements, so the vector may grow and move them
  // while the set is in use.
  explicit ChecksumSet(const std::vector<AuditRecord>& records) : records_(records) {}

  // Draws the key; false, with `error`, when the system gives no random bytes.
  bool start(std::string& error) {
    // Must succeed before the first insert: until then the table has no slots and the hash has no
    // key.
    std::uint8_t key[AES128_KEY_SIZE];
    std::string why;
    if (!fillRandom(key, why)) {
      error = "no key for the table of checksums: " + why;
      return false;
    }
    cmac_aes128_set_key(&key_, key);
    // The number of slots has to be a power of two, since positions are found by masking with the
    // size less one. Doubling in grow keeps it so.
    slots_.assign(1024, 0);
    return true;
  }

  // Adds record `index` (the next one); the index of an earlier record of
  // the same checksum instead, if there is one.
  std::optional<std::uint64_t> insert(std::uint64_t index) {
    // Keeps the table at most half full, so a probe always meets an empty slot and the loop below
    // ends. In 1024 slots 512 records fit; the 513th gives 1026 > 1024 and doubles the table
    // first.
    if ((count_ + 1) * 2 > slots_.size()) grow();
    // The record must already be in the vector, as the set stores indices and reads the checksum
    // from there.
    const auto& wanted = records_[index].sha256;
    for (std::size_t at = slotOf(wanted);; at = (at + 1) & (slots_.size() - 1)) {
      if (slots_[at] == 0) {
        // Stored plus one, because 0 marks an empty slot. A slot has 32 bits, so an index may be
        // at most 4294967294.
        slots_[at] = static_cast<std::uint32_t>(index + 1);
        ++count_;
        return std::nullopt;
      }
      // Different checksums can land on the same slot, so the full 32 bytes decide, not the hash.
      if (records_[slots_[at] - 1].sha256 == wanted) return slots_[at] - 1;
    }
  }

 private:
  std::size_t slotOf(const std::array<std::uint8_t, 32>& sha256) const {
    // Works on a copy, so that the keyed state stays as start left it and equal checksums get
    // equal hashes.
    cmac_aes128_ctx ctx = key_;
    cmac_aes128_update(&ctx, sha256.size(), sha256.data());
    std::uint8_t digest[CMAC128_DIGEST_SIZE];
    cmac_aes128_digest(&ctx, sizeof digest, digest);
    std::uint64_t hash;
    // The first 8 bytes are taken in the machine's own byte order, which is enough for a table
    // that lives within one run. With 1024 slots the mask then keeps the low 10 bits.
    std::memcpy(&hash, digest, sizeof hash);
    return static_cast<std::size_t>(hash) & (slots_.size() - 1);
  }

  void grow() {
    std::vector<std::uint32_t> old(slots_.size() * 2, 0);
    // The swap comes before the loop because slotOf masks with the size of `slots_`; positions
    // must be worked out for the doubled table.
    old.swap(slots_);
    for (std::uint32_t slot : old) {
      if (slot == 0) continue;
      std::size_t at = slotOf(records_[slot - 1].sha256);
      while (slots_[at] != 0) at = (at + 1) & (slots_.size() - 1);
      // No comparison of checksums is needed here: insert let no duplicate into the old table, so
      // the first empty slot will do.
      slots_[at] = slot;
    }
  }

  const std::vector<AuditRecord>& records_;
  cmac_aes128_ctx key_{};
  std::vector<std::uint32_t> slots_;  // a record's index + 1; 0: empty
  std::uint64_t count_ = 0;
};

// Opens and reads a signed checkpoint of the key's log. `what` names it.
bool openCheckpoint(std::string_view note, const VerifierKey& key, std::string_view what,
                    Checkpoint& checkpoint, std::string& error) {
  std::string why;
  // The note is opened with the key first, and its text is parsed only when that succeeded.
  auto text = openNote(note, key, why);
  if (!text) {
    error = std::string(what) + ": " + why;
    return false;
  }
  auto parsed = parseCheckpoint(*text, why);
  if (!parsed) {
    error = std::string(what) + ": " + why;
    return false;
  }
  // The key alone does not settle which log a checkpoint speaks for; its origin line has to carry
  // the key's name as well.
  if (parsed->origin != key.name) {
    error = std::string(what) + " is of the log " + quoted(parsed->origin) + ", not " +
            quoted(key.name);
    return false;
  }
  // Assigned only after the last check, so a failure leaves the caller's checkpoint untouched.
  checkpoint = *parsed;
  return true;
}

std::string rootText(const Hash& root) { return base64Encode(root); }

std::string tilePath(LogPath::Kind kind, int level, std::uint64_t index, std::uint64_t width) {
  LogPath tile;
  tile.kind = kind;
  tile.level = level;
  tile.index = index;
  tile.width = static_cast<unsigned>(width);
  return formatTilePath(tile);
}

// The tiles of one level of a tree of `count` elements at that level: the
// full ones, then the partial one (width 1..255) when there is one.
template <typename Each>
bool forEachTile(std::uint64_t count, Each each) {
  // With tiles of 256, 600 elements give tiles 0 and 1 in full and tile 2 with width 88. A count
  // of 0 gives no call and succeeds. The first false from `each` ends the walk.
  for (std::uint64_t index = 0; index < count / tileWidth; ++index) {
    if (!each(index, tileWidth)) return false;
  }
  if (count % tileWidth != 0 && !each(count / tileWidth, count % tileWidth)) return false;
  return true;
}

// Reads the entry bundles in log order and builds the records, the duplicate check and the tree
// side by side. The entries' place in the log is their place in `records` and in the tree, so
// nothing may be skipped or reordered.
bool readEntries(Fetcher& fetch, const AuditConfig& config, AuditResult& result,
                 std::string& error) {
  const std::uint64_t size = result.checkpoint.size;
  // A log's claim of its size is not trusted with memory before its
  // entries arrive.
  result.records.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size, 1u << 20)));
  ChecksumSet seen(result.records);
  // The key is drawn before the first bundle is fetched, so that no entry is inserted into a table
  // without slots.
  if (!seen.start(error)) return false;
  std::string body;
  return forEachTile(size, [&](std::uint64_t index, std::uint64_t width) {
    const std::string path = tilePath(LogPath::Kind::entryTile, 0, index, width);
    bool missing;
    if (!fetch.get(path, true, body, missing, error)) return false;
    auto entries = splitBundle(body);
    if (!entries) {
      error = path + " is not an entry bundle (a length runs past its end)";
      return false;
    }
    // The checkpoint's size fixes how many entries a bundle must hold. A short or long one would
    // shift the numbers of the entries after it.
    if (entries->size() != width) {
      error = path + " holds " + std::to_string(entries->size()) + " entries, not the " +
              std::to_string(width) + " that the checkpoint's size " + std::to_string(size) +
              " puts there";
      return false;
    }
    for (std::size_t i = 0; i < entries->size(); ++i) {
      const std::string& text = (*entries)[i];
      // Entry 5 of bundle 2 is number 2 * 256 + 5 = 517. As the bundles are full up to the last,
      // this equals the number of records before the next push.
      const std::uint64_t at = index * tileWidth + i;
      auto entry = parseEntry(text);
      if (!entry) {
        error = "entry " + std::to_string(at) + " (in " + path + ") is not an entry as the log "
                "writes it: " + quoted(text);
        return false;
      }
      AuditRecord record;
      decodeChecksum(entry->sha256, record.sha256);
      record.receivedAtMs = entry->receivedAtMs;
      record.late = entry->late;
      // Pushed before the insert, which looks up the checksum at index `at` in this vector.
      result.records.push_back(record);
      if (auto earlier = seen.insert(at)) {
        error = "the checksum " + entry->sha256 + " is in the log twice: entries " +
                std::to_string(*earlier) + " and " + std::to_string(at) +
                " (a log holds each checksum once)";
        return false;
      }
      // Hashes the text just as the log served it, not the parsed record, so a change in a single
      // byte of an entry changes the root.
      result.tree.append(leafHash(text));
    }
    // Reported once per bundle, after all its entries were accepted.
    if (config.progress) config.progress({result.records.size(), size, result.bytes});
    return true;
  });
}

// Compares the served hash tiles with the tree computed from the entries. It runs after the root
// has matched, so a difference found here lies in the tile and not in the entries.
bool checkHashTiles(Fetcher& fetch, AuditResult& result, std::string& error) {
  const std::uint64_t size = result.checkpoint.size;
  std::string body;
  // The bound keeps the shift of the 64-bit size below 64, where it would no longer be defined.
  for (int level = 0; level * tileHeight < 64; ++level) {
    const int treeLevel = level * tileHeight;
    // Counts the complete subtrees of this level. With tiles of 256, a log of 70000 entries has
    // 70000 hashes at level 0, 273 at level 1 and 1 at level 2, and the loop ends at level 3 with
    // 0.
    const std::uint64_t count = size >> treeLevel;
    if (count == 0) break;
    bool ok = forEachTile(count, [&](std::uint64_t index, std::uint64_t width) {
      const std::string path = tilePath(LogPath::Kind::hashTile, level, index, width);
      bool missing;
      if (!fetch.get(path, true, body, missing, error)) return false;
      // The exact length is settled first, because the comparison below reads `width` hashes
      // straight from `body`.
      if (body.size() != width * sizeof(Hash)) {
        error = path + " is " + std::to_string(body.size()) + " bytes, not the " +
                std::to_string(width * sizeof(Hash)) + " of " + std::to_string(width) + " hashes";
        return false;
      }
      for (std::uint64_t i = 0; i < width; ++i) {
        const Hash& expected = result.tree.node(treeLevel, index * tileWidth + i);
        if (!std::equal(expected.begin(), expected.end(),
                        reinterpret_cast<const std::uint8_t*>(body.data()) + i * sizeof(Hash))) {
          const std::uint64_t span = std::uint64_t{1} << treeLevel;
          // With tiles of 256, hash 3 of tile 0 at level 1 spans 256 entries from 3 * 256 = 768,
          // so the message names entries 768 to 1023.
          const std::uint64_t first = (index * tileWidth + i) * span;
          error = path + ": hash " + std::to_string(i) + " (of entries " + std::to_string(first) +
                  " to " + std::to_string(first + span - 1) +
                  ") is not the one computed from the entries";
          return false;
        }
      }
      return true;
    });
    if (!ok) return false;
  }
  return true;
}

// Shows that the log has only been added to since the last audit. No consistency proof has to be
// fetched, as the whole tree is at hand and can give its root at the old size.
bool checkPrevious(const AuditConfig& config, const AuditState& previous, AuditResult& result,
                   std::string& error) {
  if (!previous.checkpoint) return true;
  Checkpoint old;
  // The kept note is opened with the key again, so state that was damaged or belongs to another
  // key stops the audit and does not pass for a first one.
  if (!openCheckpoint(*previous.checkpoint, config.key,
                      "the checkpoint kept from the last audit", old, error)) {
    return false;
  }
  result.previousSize = old.size;
  const Checkpoint& now = result.checkpoint;
  // Comes before the root comparison, because the tree holds no more than the current checkpoint's
  // entries and has no root for a larger size.
  if (old.size > now.size) {
    error = "the log was rolled back: its checkpoint has " + std::to_string(now.size) +
            " entries, fewer than the " + std::to_string(old.size) +
            " of the checkpoint checked last time";
    return false;
  }
  if (result.tree.rootAt(old.size) != old.root) {
    error = "the log forked: its first " + std::to_string(old.size) +
            " entries do not hash to the root of the checkpoint checked last time (an entry "
            "was changed, removed or put in between)";
    return false;
  }
  return true;
}

std::string describeEntry(const AuditResult& result, std::uint64_t index) {
  const AuditRecord& r = result.records[index];
  return "entry " + std::to_string(index) + " (" + encodeHex(r.sha256) + ", arrived " +
         formatISOMillis(r.receivedAtMs) + ")";
}

// Checks the deadline checkpoint against the one seen last time and against the tree, then the
// late mark of each record. It needs the records and the tree complete.
bool checkDeadline(const AuditConfig& config, const AuditState& previous, AuditResult& result,
                   std::string& error) {
  const std::uint64_t size = result.checkpoint.size;
  // Without a deadline checkpoint the split stays at the end, so neither test for entries beyond
  // it can fire.
  std::uint64_t split = size;  // entries before it may be on time
  if (previous.deadline) {
    Checkpoint before;
    if (!openCheckpoint(*previous.deadline, config.key,
                        "the deadline checkpoint kept from the last audit", before, error)) {
      return false;
    }
    if (!result.deadline) {
      error = "the log no longer serves its deadline checkpoint (of " +
              std::to_string(before.size) + " entries), which the last audit saw";
      return false;
    }
    // Size and root are compared, not the notes' bytes: they are what the checkpoint says about
    // the tree.
    if (before.size != result.deadline->size || before.root != result.deadline->root) {
      error = "the deadline checkpoint changed since the last audit: it had " +
              std::to_string(before.size) + " entries and root " + rootText(before.root) +
              ", now " + std::to_string(result.deadline->size) + " and " +
              rootText(result.deadline->root);
      return false;
    }
  }
  if (result.deadline) {
    const Checkpoint& d = *result.deadline;
    // The size is within the tree, since fetchCheckpoints refuses a deadline checkpoint larger
    // than the checkpoint.
    if (result.tree.rootAt(d.size) != d.root) {
      error = "the log forked: its first " + std::to_string(d.size) +
              " entries do not hash to the deadline checkpoint's root";
      return false;
    }
    split = d.size;
  }
  for (std::uint64_t i = 0; i < size; ++i) {
    const AuditRecord& r = result.records[i];
    if (config.deadlineSeconds) {
      const bool late = lateByRule(r.receivedAtMs, *config.deadlineSeconds);
      // Tested before the mark, so an entry that arrived in time but was left out of the deadline
      // tree is reported as left out, even if the log also marked it late.
      if (i >= split && !late) {
        error = describeEntry(result, i) + " arrived by the deadline " +
                deadlineText(*config.deadlineSeconds) +
                " but is not in the deadline checkpoint's tree of " + std::to_string(split) +
                " entries";
        return false;
      }
      // Applies on both sides of the split: an entry inside the deadline tree may be late, but
      // must then be marked so.
      if (r.late != late) {
        error = describeEntry(result, i) + " is marked " + (r.late ? "late" : "on-time") +
                ", but the deadline " + deadlineText(*config.deadlineSeconds) + " makes it " +
                (late ? "late" : "on-time");
        return false;
      }
    } else if (result.deadline && i >= split && !r.late) {
      // Without a known deadline the arrival times cannot be judged. What remains is that the
      // log's own marks agree with its deadline checkpoint.
      error = describeEntry(result, i) +
              " is marked on-time but comes after the deadline checkpoint's " +
              std::to_string(split) + " entries";
      return false;
    }
  }
  return true;
}

// How long ago the deadline checkpoint became due by the auditor's clock;
// nothing while it is not (or the deadline or the clock is not known).
std::optional<std::int64_t> deadlineOverdueMs(const AuditConfig& config) {
  if (!config.deadlineSeconds || !config.nowMs) return std::nullopt;
  // The collector has some time after the deadline to sign, so the checkpoint is due later than
  // the deadline itself. At exactly the due time it is not yet overdue.
  const std::int64_t due = *config.deadlineSeconds * 1000 + deadlineCheckpointDueMs;
  if (*config.nowMs <= due) return std::nullopt;
  return *config.nowMs - due;
}

// Fetches the deadline checkpoint, when the log serves one, into `result`.
bool fetchDeadline(Fetcher& fetch, const AuditConfig& config, AuditResult& result,
                   std::string& error) {
  std::string body;
  bool missing;
  if (!fetch.get("deadline", false, body, missing, error)) return false;
  // Absence leaves `result.deadline` empty and still succeeds; fetchCheckpoints and checkDeadline
  // decide whether it is allowed.
  if (missing) return true;
  Checkpoint deadline;
  if (!openCheckpoint(body, config.key, "the deadline checkpoint", deadline, error)) return false;
  result.deadline = deadline;
  result.deadlineNote = body;
  return true;
}

bool fetchCheckpoint(Fetcher& fetch, const AuditConfig& config, AuditResult& result,
                     std::string& error) {
  std::string body;
  bool missing;
  if (!fetch.get("checkpoint", true, body, missing, error)) return false;
  // A second call replaces the first checkpoint, and the note with it, so the two stay a pair.
  if (!openCheckpoint(body, config.key, "the checkpoint", result.checkpoint, error)) return false;
  result.checkpointNote = body;
  return true;
}

// The two signed heads of the log. The deadline checkpoint comes first:
// once signed it never changes, and the log signs no checkpoint after it
// that does not extend it, so a checkpoint fetched after it is not smaller
// unless the log lies - or it was read from a server that lags behind the
// one that served the deadline checkpoint, which one more fetch after a
// checkpoint's interval settles before the audit accuses anyone. A deadline
// checkpoint that is due but was missing is fetched once more, in case it
// was signed between the two requests.
bool fetchCheckpoints(Fetcher& fetch, const AuditConfig& config, AuditResult& result,
                      std::string& error) {
  if (!fetchDeadline(fetch, config, result, error)) return false;
  if (!fetchCheckpoint(fetch, config, result, error)) return false;
  // Worked out once from the configured time, so the second fetch and the final refusal go by the
  // same answer.
  const auto overdue = deadlineOverdueMs(config);
  if (!result.deadline && overdue && !fetchDeadline(fetch, config, result, error)) return false;
  // Stands after the second deadline fetch on purpose: a deadline checkpoint found there was read
  // later than the checkpoint and may rightly be larger, which the new checkpoint fetch then
  // clears up.
  if (result.deadline && result.deadline->size > result.checkpoint.size) {
    fetch.pause(std::chrono::milliseconds(1000));
    if (!fetchCheckpoint(fetch, config, result, error)) return false;
    if (result.deadline->size > result.checkpoint.size) {
      error = "the log was rolled back: the deadline checkpoint has " +
              std::to_string(result.deadline->size) + " entries, more than the " +
              std::to_string(result.checkpoint.size) + " of its checkpoint";
      return false;
    }
  }
  if (!result.deadline && overdue) {
    error = "the log serves no deadline checkpoint, though the deadline " +
            deadlineText(*config.deadlineSeconds) + " passed " +
            describeDuration(*overdue + deadlineCheckpointDueMs) +
            " ago by this computer's clock and a collector signs it within " +
            std::to_string(deadlineCheckpointDueMs / 1000) +
            " s: it is withheld, and no entry can be shown to be on time";
    return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<LogSource> directorySource(std::string dir) {
  return std::make_unique<DirectorySource>(std::move(dir));
}

bool readAuditState(const std::string& dir, AuditState& state, std::string& error) {
  // Cleared first, so a file that is missing leaves its field empty whatever the caller passed in.
  // Both fields empty means a first audit.
  state = {};
  for (auto [name, slot] : {std::pair{"checkpoint", &state.checkpoint},
                            std::pair{"deadline", &state.deadline}}) {
    std::string body;
    switch (readSmallFile(dir + "/" + name, body, error)) {
      case ReadResult::found:
        *slot = std::move(body);
        break;
      case ReadResult::missing:
        break;
      case ReadResult::failed:
        // The field read before the failure may already be filled, so the state is not to be used
        // after a false.
        error = "the audit's state: " + error;
        return false;
    }
  }
  return true;
}

namespace {

// Creates the missing directories from the top down: "/a/b" tries "/a", then "/a/b". Starting at 1
// keeps a leading slash from giving an empty prefix.
bool makeDirectories(const std::string& dir, std::string& error) {
  for (std::size_t at = 1; at <= dir.size(); ++at) {
    if (at != dir.size() && dir[at] != '/') continue;
    std::string prefix = dir.substr(0, at);
    // An existing name is accepted here whatever it is; the stat after the loop finds out whether
    // the last one is a directory. New directories are open to the owner alone.
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      error = "cannot create the audit's state directory " + prefix + ": " + describeErrno(errno);
      return false;
    }
  }
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    error = "the audit's state directory " + dir + " is not a directory";
    return false;
  }
  return true;
}

// Writes to a second name and renames it over the first, so a reader, or a run after a crash,
// finds the old text or the new one but not half of either.
bool writeWhole(const std::string& path, std::string_view text, std::string& error) {
  const std::string temporary = path + ".new";
  // O_TRUNC clears what an interrupted run left under this name, and O_NOFOLLOW refuses a symbolic
  // link there instead of writing through it.
  UniqueFd file(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (file.get() < 0) {
    error = "cannot write " + temporary + ": " + describeErrno(errno);
    return false;
  }
  std::size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(file.get(), text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing counts as a failure, since trying again could loop for ever. A
    // short write just goes on from where it stopped.
    if (n <= 0) {
      error = "cannot write " + temporary + ": " + describeErrno(errno);
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  // The data must be on disk before the rename; otherwise a crash could leave the final name on an
  // empty or partial file. The close is checked because it can report a write error too.
  if (::fsync(file.get()) != 0 || file.close() != 0) {
    error = "cannot write " + temporary + ": " + describeErrno(errno);
    return false;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    error = "cannot rename " + temporary + " to " + path + ": " + describeErrno(errno);
    return false;
  }
  return true;
}

}  // namespace

bool writeAuditState(const std::string& dir, const AuditState& state, std::string& error) {
  if (!makeDirectories(dir, error)) return false;
  // The deadline checkpoint first: a state with a checkpoint but without
  // the deadline checkpoint seen with it would let the next audit miss a
  // deadline checkpoint that went away.
  if (state.deadline && !writeWhole(dir + "/deadline", *state.deadline, error)) return false;
  // A field that is empty leaves the file already there as it is; nothing is deleted.
  if (state.checkpoint && !writeWhole(dir + "/checkpoint", *state.checkpoint, error)) return false;
  // The renames are changes to the directory, which syncing the files does not cover, so it is
  // synced as well.
  UniqueFd directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() < 0 || ::fsync(directory.get()) != 0) {
    error = "cannot sync the audit's state directory " + dir + ": " + describeErrno(errno);
    return false;
  }
  return true;
}

std::optional<std::string> defaultStateDir(const VerifierKey& key) {
  std::string base;
  const char* state = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  // A relative path is passed over, here and for HOME, because the state's place would then depend
  // on the working directory and a later audit would miss it.
  if (state && state[0] == '/') {
    base = state;
  } else if (home && home[0] == '/') {
    base = std::string(home) + "/.local/state";
  } else {
    return std::nullopt;
  }
  const std::string text = formatVerifierKey(key);
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, text.size(), reinterpret_cast<const std::uint8_t*>(text.data()));
  std::uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof digest, digest);
  // The first 8 bytes of the key's SHA-256 give a name of 16 hex digits, so the states of
  // different logs do not overwrite one another.
  return base + "/kelvra-audit/" + encodeHex(std::span(digest, 8));
}

// Takes the argument as a key first and as a file name only when that fails, so text that parses
// as a key is not looked up on disk.
std::optional<VerifierKey> readVerifierKeyArgument(const std::string& argument,
                                                   std::string& error) {
  std::string why;
  if (auto key = parseVerifierKey(argument, why)) return key;
  std::string body;
  std::string fileError;
  switch (readSmallFile(argument, body, fileError)) {
    case ReadResult::found:
      break;
    case ReadResult::missing:
      // Carries the parser's reason, since a mistyped key also ends up here, as a file that does
      // not exist.
      error = "--verifier-key is neither a verifier key (" + why + ") nor a file";
      return std::nullopt;
    case ReadResult::failed:
      error = "--verifier-key: " + fileError;
      return std::nullopt;
  }
  std::string_view line(body);
  // Without a line break the find gives npos and the whole text is taken. A carriage return from a
  // file with CRLF line ends is dropped next.
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Tested before the parser sees the line, so the user learns which of the two keys was given;
  // the message names the file and does not repeat the secret.
  if (line.starts_with("PRIVATE+KEY+")) {
    error = "--verifier-key " + argument +
            " holds a secret key; give the verifier key that keygen printed";
    return std::nullopt;
  }
  auto key = parseVerifierKey(line, why);
  if (!key) error = "--verifier-key " + argument + ": " + why;
  return key;
}

// Builds the text again from the record, as the served text is not kept. proveChecksum hashes it
// as a leaf, so it must match the served bytes exactly. The index must be within `records`.
std::string AuditResult::entryText(std::uint64_t index) const {
  const AuditRecord& r = records[index];
  return formatEntry({encodeHex(r.sha256), r.receivedAtMs, r.late});
}

std::optional<std::uint64_t> AuditResult::find(std::string_view sha256) const {
  std::array<std::uint8_t, 32> wanted{};
  // Text that is no checksum gives the same answer as one that is not in the log; proveChecksum
  // decodes first to tell the two apart.
  if (!decodeChecksum(sha256, wanted)) return std::nullopt;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].sha256 == wanted) return i;
  }
  return std::nullopt;
}

bool auditLog(LogSource& source, const AuditConfig& config, const AuditState& previous,
              AuditResult& result, std::string& error) {
  // Reset before the Fetcher takes its reference, so nothing of an earlier audit is counted. After
  // a failure the result holds what was read so far.
  result = AuditResult{};
  Fetcher fetch(source, config, result);
  if (!fetchCheckpoints(fetch, config, result, error)) return false;
  // The size is the log's own claim, so it is held against the limit before any entry is fetched.
  if (result.checkpoint.size > config.maxEntries) {
    error = "the checkpoint's tree has " + std::to_string(result.checkpoint.size) +
            " entries, more than the " + std::to_string(config.maxEntries) +
            " this audit takes (--max-entries)";
    return false;
  }
  if (!readEntries(fetch, config, result, error)) return false;
  // Everything after this rests on it: once the root matches, the records and the tree are the
  // ones the log signed.
  if (result.tree.rootAt(result.checkpoint.size) != result.checkpoint.root) {
    error = "the log's " + std::to_string(result.checkpoint.size) +
            " entries do not hash to its checkpoint's root " + rootText(result.checkpoint.root) +
            " (an entry was changed, removed or put in between)";
    return false;
  }
  if (!checkHashTiles(fetch, result, error)) return false;
  if (!checkPrevious(config, previous, result, error)) return false;
  if (!checkDeadline(config, previous, result, error)) return false;
  // Entries after the deadline checkpoint are left out of the count; checkDeadline has already
  // refused one there that is marked on-time.
  const std::uint64_t counted = result.deadline ? result.deadline->size : result.records.size();
  for (std::uint64_t i = 0; i < counted; ++i) result.onTime += result.records[i].late ? 0u : 1u;
  return true;
}

// Lists the on-time entries in log order. It needs a result that passed the audit, since it
// indexes the records up to the deadline checkpoint's size.
void writeOnTimeCsv(const AuditResult& result, std::ostream& out) {
  const std::uint64_t counted = result.deadline ? result.deadline->size : result.records.size();
  out << "sha256,received_at,entry\r\n";
  for (std::uint64_t i = 0; i < counted; ++i) {
    const AuditRecord& r = result.records[i];
    // The row is dropped but the numbering is not closed up: the third column stays the entry's
    // place in the log.
    if (r.late) continue;
    // No field can hold a comma, quote or line break: none is quoted.
    out << encodeHex(r.sha256) << ',' << formatISOMillis(r.receivedAtMs) << ',' << i << "\r\n";
  }
}

std::string auditSummary(const AuditResult& result, std::string_view where) {
  std::string text = "log " + result.checkpoint.origin + " at " + std::string(where) + ": " +
                     std::to_string(result.checkpoint.size) + " entries checked, root " +
                     rootText(result.checkpoint.root) + "; ";
  text += result.previousSize
              ? "extends the " + std::to_string(*result.previousSize) +
                    " entries checked last time"
              : std::string("first audit of this log here, nothing earlier to compare with");
  text += "\n";
  if (result.deadline) {
    // With 100 entries, a deadline checkpoint of 80 and 75 on time, this reads 75 on time, 5 late,
    // and 20 late after it.
    text += "deadline checkpoint: " + std::to_string(result.deadline->size) + " entries, " +
            std::to_string(result.onTime) + " on time, " +
            std::to_string(result.deadline->size - result.onTime) + " late; " +
            std::to_string(result.checkpoint.size - result.deadline->size) + " late after it\n";
  } else {
    text += "no deadline checkpoint yet: " + std::to_string(result.onTime) + " entries on time, " +
            std::to_string(result.checkpoint.size - result.onTime) + " late so far\n";
  }
  return text;
}

bool proveChecksum(const AuditResult& result, std::string_view sha256, std::string& report,
                   std::string& error) {
  std::string wanted;
  // Upper-case digits are accepted by lowering them first; an error about the form still quotes
  // what was typed.
  for (char c : sha256) wanted += lowerASCII(c);
  std::array<std::uint8_t, 32> bytes{};
  if (!decodeChecksum(wanted, bytes)) {
    error = "--prove wants a SHA-256 checksum, 64 hex digits, not " + quoted(sha256);
    return false;
  }
  auto index = result.find(wanted);
  if (!index) {
    error = "the checksum " + wanted + " is not in the log (its " +
            std::to_string(result.checkpoint.size) + " entries checked out)";
    return false;
  }
  const std::string text = result.entryText(*index);
  const Hash leaf = leafHash(text);
  report = "entry " + std::to_string(*index) + ": " + text;
  auto prove = [&](const Checkpoint& checkpoint, std::string_view name) {
    // The proof is checked against the signed root and not taken on the tree's word. The index
    // must be below the checkpoint's size, which the callers below see to.
    auto proof = result.tree.inclusionProof(*index, checkpoint.size);
    if (!verifyInclusion(*index, checkpoint.size, leaf, proof, checkpoint.root)) {
      error = "the inclusion proof of entry " + std::to_string(*index) + " in the " +
              std::string(name) + " does not verify";
      return false;
    }
    report += "inclusion in the " + std::string(name) + " (" + std::to_string(checkpoint.size) +
              " entries, root " + rootText(checkpoint.root) + "): verified, " +
              std::to_string(proof.size()) + " hashes\n";
    return true;
  };
  if (!prove(result.checkpoint, "checkpoint")) return false;
  const AuditRecord& r = result.records[*index];
  if (!result.deadline) {
    report += std::string("no deadline checkpoint yet; the entry is marked ") +
              (r.late ? "late" : "on time") + "\n";
  } else if (*index < result.deadline->size) {
    if (!prove(*result.deadline, "deadline checkpoint")) return false;
    // Being in the tree does not make an entry on time: late ones may have arrived before the
    // checkpoint was signed, and their mark tells.
    report += r.late ? "in the deadline tree, but marked late\n"
                     : "in the deadline tree and on time\n";
  } else {
    report += "not in the deadline tree: it came after the deadline checkpoint, late\n";
  }
  return true;
}

}  // namespace kelvra::tlog
