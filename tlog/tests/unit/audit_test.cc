// The audit's checks on a log mirrored in memory (and once in a directory):
// a log made as the server makes it passes; each way a log can lie fails
// with its one line.
#include "tlog/audit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>

#include "tlog/format.h"
#include "tlog/merkle.h"
#include "tlog/note.h"
#include "scoped_temp_dir.h"

namespace kelvra::tlog {
namespace {

// A temporary directory whose files the tests name by their relative paths.
class ScopedTempDir : public kelvra::testing::ScopedTempDir {
 public:
  std::string file(const std::string& name) const { return (path() / name).string(); }
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary) << contents;
}

constexpr std::int64_t deadlineSeconds = 1740787200;  // 01.03.2025 00:00:00 UTC
constexpr std::int64_t deadlineMs = deadlineSeconds * 1000;
// The mirrored log: entries 0..399 arrive before the deadline (the last at
// its 999th millisecond, still on time), 400..599 after it; the deadline
// checkpoint covers the first 450.
constexpr std::size_t logSize = 600;
// Falls past the last on-time entry and in the middle of the second bundle (256 to 511), so the
// deadline tree holds 50 late entries, 400 to 449, while 450 to 599 lie outside it.
constexpr std::uint64_t deadlineSize = 450;
// A checkpoint seen by an earlier audit.
constexpr std::uint64_t earlierSize = 300;

// Fills the whole seed with one byte, so equal arguments give the same key in every test. Seed
// byte 1 is the audited log's key; seed byte 2 makes a different key of the same name.
SignerKey makeKey(std::uint8_t seedByte, std::string_view name = "audit.test/log") {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(seedByte);
  return signerFromSeed(name, seed);
}

// Joins four zero-padded 16-digit hashes into 64 hexadecimal digits, the length of a SHA-256
// checksum. std::hash may differ between standard libraries but not within one run, so
// expectations must call this function instead of spelling out a checksum. A `salt` gives a log of
// the same shape with other checksums.
std::string checksumFor(std::size_t i, std::string_view salt = "") {
  std::string hex;
  char buffer[17];
  for (int part = 0; part < 4; ++part) {
    std::snprintf(buffer, sizeof buffer, "%016zx",
                  std::hash<std::string>{}(std::string(salt) + std::to_string(i) + "/" +
                                           std::to_string(part)));
    hex += buffer;
  }
  return hex;
}

// Arrival times rise with the index. Entry 0 comes an hour before the deadline and entry 398 at
// 23:06:38; entry 399 uses up the last on-time millisecond. The marks agree with the times, so a
// test that wants a wrong mark has to change one itself.
std::vector<std::string> goodEntries(std::string_view salt = "") {
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < logSize; ++i) {
    Entry e;
    e.sha256 = checksumFor(i, salt);
    if (i < 399) {
      e.receivedAtMs = deadlineMs - 3600000 + static_cast<std::int64_t>(i) * 1000;
    } else if (i == 399) {
      e.receivedAtMs = deadlineMs + 999;  // the deadline's own second: on time
    } else {
      // Entry 400 arrives at 00:00:01.000, one millisecond after entry 399 and already late; at 10
      // ms apart, entry 599 arrives at 00:00:02.990.
      e.receivedAtMs = deadlineMs + 1000 + static_cast<std::int64_t>(i - 400) * 10;
    }
    e.late = i >= 400;
    texts.push_back(formatEntry(e));
  }
  return texts;
}

// The files a log of `entries` serves, as the server writes them.
using Files = std::map<std::string, std::string>;

// Signs the root of the first `size` entries, which may be fewer than `tree` holds. Checkpoints of
// several sizes made from one tree are therefore consistent with each other, as those of a growing
// log are. The key's name doubles as the log's name in the text.
std::string signedCheckpoint(const HashTree& tree, std::uint64_t size, const SignerKey& key) {
  return signNote(formatCheckpoint({key.name, size, tree.rootAt(size)}), key);
}

// Builds one tree and derives every file from it, so bundles, hash tiles and signatures agree even
// when `entries` break a rule. For 600 entries that gives three bundles, three level-0 tiles, one
// level-1 tile and the checkpoints. `deadline` must not exceed the number of entries; std::nullopt
// leaves that checkpoint out.
Files mirror(const std::vector<std::string>& entries, const SignerKey& key,
             std::optional<std::uint64_t> deadline = deadlineSize) {
  Files files;
  HashTree tree;
  for (const auto& text : entries) tree.append(leafHash(text));
  const std::uint64_t size = entries.size();
  auto pathOf = [](LogPath::Kind kind, int level, std::uint64_t index, std::uint64_t width) {
    LogPath p;
    p.kind = kind;
    p.level = level;
    p.index = index;
    p.width = static_cast<unsigned>(width);
    return formatTilePath(p);
  };
  for (std::uint64_t first = 0; first < size; first += tileWidth) {
    // The last bundle may be partial: 600 - 512 = 88 entries, served as tile/entries/002.p/88.
    const std::uint64_t width = std::min<std::uint64_t>(tileWidth, size - first);
    std::string bundle;
    for (std::uint64_t i = first; i < first + width; ++i) appendToBundle(bundle, entries[i]);
    files[pathOf(LogPath::Kind::entryTile, 0, first / tileWidth, width)] = bundle;
  }
  // A hash at a tile level stands for a complete subtree, so the shift drops what is left over:
  // 600 >> 8 = 2 hashes at level 1, covering entries 0 to 511, and 600 >> 16 = 0 ends the loop.
  for (int level = 0; (size >> (level * tileHeight)) > 0; ++level) {
    const std::uint64_t count = size >> (level * tileHeight);
    for (std::uint64_t first = 0; first < count; first += tileWidth) {
      const std::uint64_t width = std::min<std::uint64_t>(tileWidth, count - first);
      std::string tile;
      for (std::uint64_t i = first; i < first + width; ++i) {
        // One tile level spans `tileHeight` levels of the tree, hence the multiplication: level 1
        // takes the nodes that each cover 256 entries.
        const Hash& h = tree.node(level * tileHeight, i);
        tile.append(reinterpret_cast<const char*>(h.data()), h.size());
      }
      files[pathOf(LogPath::Kind::hashTile, level, first / tileWidth, width)] = tile;
    }
  }
  files["checkpoint"] = signedCheckpoint(tree, size, key);
  if (deadline) files["deadline"] = signedCheckpoint(tree, *deadline, key);
  return files;
}

class MemorySource final : public LogSource {
 public:
  // `before` may change the files as each request arrives (a log that
  // moves on while it is read, or one that makes up what is asked for).
  using Hook = std::function<void(const std::string& path, Files& files)>;
  explicit MemorySource(Files files, Hook before = {})
      : files_(std::move(files)), before_(std::move(before)) {}
  // The path is recorded before the lookup, so requests for missing files show up in `paths` too.
  // The hook also runs first, which lets a file it adds or replaces answer this very request.
  Result fetch(const std::string& path, std::string& body, std::string&) override {
    paths.push_back(path);
    if (before_) before_(path, files_);
    auto it = files_.find(path);
    if (it == files_.end()) return Result::missing;
    body = it->second;
    return Result::found;
  }
  std::string where() const override { return "memory"; }
  std::vector<std::string> paths;  // every request, in order

 private:
  Files files_;
  Hook before_;
};

// The state of an audit that saw the good log at `size` entries (and the
// deadline checkpoint when `withDeadline`).
AuditState stateAt(std::uint64_t size, bool withDeadline) {
  // The same key as the audited log's, since a kept checkpoint must verify under the key the audit
  // is given. Roots of smaller sizes come from the full tree, so they match what the log would
  // have signed when it was that long.
  auto key = makeKey(1);
  HashTree tree;
  for (const auto& text : goodEntries()) tree.append(leafHash(text));
  AuditState state;
  state.checkpoint = signedCheckpoint(tree, size, key);
  if (withDeadline) state.deadline = signedCheckpoint(tree, deadlineSize, key);
  return state;
}

// Flips the lowest bit, so the byte differs and the length stays. In a hash tile the offset picks
// the hash: byte 40 of tile/0/001 lies in hash 40 / 32 = 1, which belongs to entry 256 + 1 = 257.
std::string flipByte(std::string text, std::size_t at) {
  text[at] = static_cast<char>(text[at] ^ 1);
  return text;
}

// Changes the mark alone and keeps checksum and time, so mark and time contradict each other.
// `entry` must be one that parses, as the result is dereferenced unchecked.
std::string withMark(const std::string& entry, bool late) {
  auto parsed = parseEntry(entry);
  parsed->late = late;
  return formatEntry(*parsed);
}

// One row of the table. `change` works on fresh copies of the good files, of a previous state at
// 300 entries without a deadline checkpoint, and of the deadline, so rows don't affect each other
// and may run in any order.
struct Case {
  const char* name;
  // Changes the good log's files, the previous state or the deadline.
  std::function<void(Files& files, AuditState& previous, std::optional<std::int64_t>& deadline)>
      change;
  // A part of the one line the audit fails with; empty: the audit passes.
  std::string failure;
};

// Rows that alter entries rebuild the files with mirror(), so that hashes and signatures fit the
// altered entries and the audit gets as far as the rule under test. Rows that edit a single file
// leave the others to contradict it. Paths must be spelled exactly: operator[] on the map would
// quietly add an empty file under a wrong one.
const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"good log, deadline given", [](Files&, AuditState&, auto&) {}, ""},
      {"good log, no deadline given", [](Files&, AuditState&, auto& d) { d.reset(); }, ""},
      {"good log, no deadline checkpoint yet",
       [](Files& f, AuditState&, auto&) { f.erase("deadline"); }, ""},
      {"good log, first audit", [](Files&, AuditState& s, auto&) { s = {}; }, ""},
      {"good log, seen whole before",
       [](Files&, AuditState& s, auto&) { s = stateAt(logSize, true); }, ""},
      {"one entry changed",
       [](Files& f, AuditState&, auto&) {
         // Puts 'a' there, or 'b' where 'a' already stood, so the byte is sure to change. The
         // entry still reads as an entry, which leaves the mismatch with the checkpoint's root as
         // the failure.
         std::string& bundle = f["tile/entries/000"];
         bundle[2 + 10] = bundle[2 + 10] == 'a' ? 'b' : 'a';
       },
       "entries do not hash to its checkpoint's root"},
      {"one entry changed, checkpoint signed again",
       [](Files& f, AuditState&, auto&) {
         // The rebuilt log is consistent in itself, and the new entry 5 is on time and marked so.
         // Only the checkpoint kept from the last audit gives it away, because its 300 entries
         // include entry 5.
         auto entries = goodEntries();
         entries[5] = formatEntry({checksumFor(5, "x"), deadlineMs - 5000, false});
         f = mirror(entries, makeKey(1));
       },
       "the log forked: its first 300 entries do not hash to the root of the checkpoint "
       "checked last time"},
      {"one entry removed, checkpoint signed again",
       [](Files& f, AuditState& s, auto&) {
         auto entries = goodEntries();
         // Entry 520 lies after both the 300 entries of the default state and the 450 of the
         // deadline tree, so neither root changes. The state has to cover all 600 entries for the
         // shorter log to be noticed.
         entries.erase(entries.begin() + 520);
         f = mirror(entries, makeKey(1));
         s = stateAt(logSize, true);
       },
       "the log was rolled back: its checkpoint has 599 entries, fewer than the 600"},
      {"one entry removed from a bundle",
       [](Files& f, AuditState&, auto&) {
         // Splits the bundle and packs it again, so its framing stays valid and the count of 255
         // entries is what fails.
         auto bundle = *splitBundle(f["tile/entries/001"]);
         bundle.erase(bundle.begin() + 7);
         std::string out;
         for (const auto& e : bundle) appendToBundle(out, e);
         f["tile/entries/001"] = out;
       },
       "tile/entries/001 holds 255 entries, not the 256"},
      {"forked checkpoint",
       [](Files& f, AuditState&, auto&) { f = mirror(goodEntries("other"), makeKey(1)); },
       "the log forked"},
      {"bad signature on the checkpoint",
       [](Files& f, AuditState&, auto&) {
         // The flipped character may or may not still be base64, so the failure can come from
         // decoding or from verifying. The expected text stops at the prefix that both share.
         std::string& note = f["checkpoint"];
         // A byte of the signature itself (base64 of hash || signature).
         note = flipByte(note, note.size() - 10);
       },
       "the checkpoint: "},
      {"checkpoint signed by another key of the same name",
       [](Files& f, AuditState&, auto&) { f["checkpoint"] = mirror(goodEntries(), makeKey(2))["checkpoint"]; },
       "the checkpoint: the note carries no signature by audit.test/log+"},
      {"checkpoint text changed under its signature",
       [](Files& f, AuditState&, auto&) {
         std::string& note = f["checkpoint"];
         // Searching with both line breaks finds the size on its own line and not digits inside
         // the root. The signature stays as it was, made over the text with 600.
         note.replace(note.find("\n600\n"), 5, "\n601\n");
       },
       "the checkpoint: the signature by audit.test/log does not verify"},
      {"checkpoint of another log",
       [](Files& f, AuditState&, auto&) {
         // Seed and public key are the log's own, but the name is part of the key hash and of the
         // signature line. The signature therefore counts as someone else's and is passed over,
         // not reported as a bad one.
         f["checkpoint"] = mirror(goodEntries(), makeKey(1, "other.test/log"))["checkpoint"];
       },
       "the checkpoint: the note carries no signature by audit.test/log+"},
      {"bad signature on the deadline checkpoint",
       [](Files& f, AuditState&, auto&) {
         std::string& note = f["deadline"];
         note = flipByte(note, note.size() - 10);
       },
       "the deadline checkpoint: "},
      {"a checksum twice",
       [](Files& f, AuditState&, auto&) {
         auto entries = goodEntries();
         // Entry 500 arrives 20 seconds after the deadline and is marked late, so it is correct
         // apart from repeating the checksum of entry 5. It also lies outside the 300 entries of
         // the kept checkpoint, whose root still matches.
         entries[500] = formatEntry({checksumFor(5), deadlineMs + 20000, true});
         f = mirror(entries, makeKey(1));
       },
       "the checksum " + checksumFor(5) + " is in the log twice: entries 5 and 500"},
      {"late entry marked on-time inside the deadline tree",
       [](Files& f, AuditState&, auto&) {
         auto entries = goodEntries();
         // Entry 420 arrived 1200 ms after the deadline. At index 420 it is inside the deadline
         // tree of 450 entries, so its position is no objection and the failure comes from its
         // time.
         entries[420] = withMark(entries[420], false);
         f = mirror(entries, makeKey(1));
       },
       "entry 420 ("},
      {"on-time entry marked late",
       [](Files& f, AuditState&, auto&) {
         auto entries = goodEntries();
         // Entry 399 arrived 999 ms into the deadline's own second, which still counts as on time.
         // An audit that compared with the bare deadline would wrongly accept this mark.
         entries[399] = withMark(entries[399], true);
         f = mirror(entries, makeKey(1));
       },
       "is marked late, but the deadline 2025-03-01T00:00:00.000Z makes it on-time"},
      {"on-time entry after the deadline checkpoint, no deadline given",
       [](Files& f, AuditState&, auto& d) {
         auto entries = goodEntries();
         entries[460] = withMark(entries[460], false);
         f = mirror(entries, makeKey(1));
         // Without a deadline the arrival time cannot be judged. What remains is the position:
         // entry 460 is outside the 450 entries of the deadline checkpoint, so it may not be
         // marked on-time.
         d.reset();
       },
       "is marked on-time but comes after the deadline checkpoint's 450 entries"},
      {"on-time arrival left out of the deadline tree",
       [](Files& f, AuditState&, auto&) {
         auto entries = goodEntries();
         // Time and mark agree here, one millisecond before the deadline. The fault is the
         // position: index 470 is beyond the 450 entries that the deadline checkpoint covers.
         entries[470] = formatEntry({checksumFor(470), deadlineMs - 1, false});
         f = mirror(entries, makeKey(1));
       },
       "arrived by the deadline 2025-03-01T00:00:00.000Z but is not in the deadline "
       "checkpoint's tree of 450 entries"},
      {"a late entry inside the deadline tree is fine without a deadline",
       [](Files&, AuditState&, auto& d) { d.reset(); }, ""},
      {"deadline checkpoint of another tree",
       [](Files& f, AuditState&, auto&) {
         // Signed by the right key and of the right size, but over entries with other checksums,
         // so the signature verifies and only the root differs.
         f["deadline"] = mirror(goodEntries("other"), makeKey(1))["deadline"];
       },
       "the log forked: its first 450 entries do not hash to the deadline checkpoint's root"},
      {"deadline checkpoint larger than the tree",
       [](Files& f, AuditState& s, auto&) {
         auto entries = goodEntries();
         entries.resize(440);
         // mirror() cannot sign 450 entries of a 440-entry tree, so it is told to leave the
         // deadline checkpoint out, and the next line takes one from the full log.
         f = mirror(entries, makeKey(1), std::nullopt);
         f["deadline"] = mirror(goodEntries(), makeKey(1))["deadline"];
         s = {};
       },
       "the deadline checkpoint has 450 entries, more than the 440 of its checkpoint"},
      {"deadline checkpoint gone since the last audit",
       [](Files& f, AuditState& s, auto&) {
         f.erase("deadline");
         // The default state holds no deadline checkpoint, and its absence would then pass as not
         // signed yet. The state must remember one for the loss to count.
         s = stateAt(earlierSize, true);
       },
       "the log no longer serves its deadline checkpoint (of 450 entries)"},
      {"deadline checkpoint changed since the last audit",
       [](Files&, AuditState& s, auto&) {
         s = stateAt(earlierSize, true);
         HashTree tree;
         for (const auto& text : goodEntries()) tree.append(leafHash(text));
         // The 440 entries are a true prefix of the same log, so nothing has forked. The case
         // shows that a deadline checkpoint may not even be replaced by a longer one that extends
         // it.
         s.deadline = signedCheckpoint(tree, 440, makeKey(1));
       },
       "the deadline checkpoint changed since the last audit: it had 440 entries"},
      {"a hash tile that differs",
       [](Files& f, AuditState&, auto&) { f["tile/0/001"] = flipByte(f["tile/0/001"], 40); },
       "tile/0/001: hash 1 (of entries 257 to 257) is not the one computed from the entries"},
      {"a level-1 hash tile that differs",
       [](Files& f, AuditState&, auto&) { f["tile/1/000.p/2"] = flipByte(f["tile/1/000.p/2"], 33); },
       "tile/1/000.p/2: hash 1 (of entries 256 to 511)"},
      {"a hash tile that is short",
       [](Files& f, AuditState&, auto&) { f["tile/0/002.p/88"].resize(87 * 32); },
       "tile/0/002.p/88 is 2784 bytes, not the 2816 of 88 hashes"},
      {"a missing entry bundle",
       [](Files& f, AuditState&, auto&) { f.erase("tile/entries/002.p/88"); },
       "tile/entries/002.p/88 is missing from the log at memory"},
      {"a missing checkpoint", [](Files& f, AuditState&, auto&) { f.erase("checkpoint"); },
       "checkpoint is missing from the log at memory"},
      {"an entry that is not one",
       [](Files& f, AuditState&, auto&) {
         auto entries = goodEntries();
         // Adds a space before the final line break. The tree is built over this text, so the
         // checkpoint's root matches it. Entry 3 is also among the 300 entries checked last time,
         // yet the expected failure is the entry's form, which shows that entries are read before
         // that root is compared.
         entries[3] = entries[3].substr(0, entries[3].size() - 1) + " \n";
         f = mirror(entries, makeKey(1));
       },
       "entry 3 (in tile/entries/000) is not an entry as the log writes it"},
      {"a bundle cut short",
       [](Files& f, AuditState&, auto&) { f["tile/entries/000"].resize(101); },
       "tile/entries/000 is not an entry bundle"},
      {"state of another key",
       [](Files&, AuditState& s, auto&) {
         // The name is the same and only the key differs. State kept for one key must not be
         // accepted when auditing with another.
         s.checkpoint = mirror(goodEntries(), makeKey(2))["checkpoint"];
       },
       "the checkpoint kept from the last audit: the note carries no signature"},
  };
  return table;
}

TEST(Audit, TableOfLogs) {
  const auto key = makeKey(1);
  const Files good = mirror(goodEntries(), key);
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Files files = good;
    // Half the good log, seen without a deadline checkpoint; rows that need another history
    // replace it.
    AuditState previous = stateAt(earlierSize, false);
    std::optional<std::int64_t> deadline = deadlineSeconds;
    c.change(files, previous, deadline);
    MemorySource source(files);
    AuditConfig config{key.verifier(), deadline};
    // Some rows make the audit wait before it fetches a checkpoint again, such as the one whose
    // deadline checkpoint is larger than the tree. The empty function keeps the table from
    // sleeping.
    config.pause = [](std::chrono::milliseconds) {};
    AuditResult result;
    std::string error;
    bool ok = auditLog(source, config, previous, result, error);
    if (c.failure.empty()) {
      EXPECT_TRUE(ok) << error;
      continue;
    }
    EXPECT_FALSE(ok);
    EXPECT_NE(error.find(c.failure), std::string::npos) << error;
    // A failure has to be a single line, whatever text from the log it quotes.
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

TEST(Audit, GoodLogResultAndCsv) {
  const auto key = makeKey(1);
  MemorySource source(mirror(goodEntries(), key));
  AuditResult result;
  std::string error;
  ASSERT_TRUE(auditLog(source, {key.verifier(), deadlineSeconds}, stateAt(earlierSize, true),
                       result, error))
      << error;
  EXPECT_EQ(result.checkpoint.size, logSize);
  ASSERT_TRUE(result.deadline);
  EXPECT_EQ(result.deadline->size, deadlineSize);
  EXPECT_EQ(result.previousSize, earlierSize);
  EXPECT_EQ(result.onTime, 400u);
  // Checkpoint, deadline, 3 bundles, 3 level-0 tiles, 1 level-1 tile.
  EXPECT_EQ(result.requests, 9u);

  std::ostringstream csv;
  writeOnTimeCsv(result, csv);
  const std::string text = csv.str();
  // Entry 0 arrived 3,600,000 ms before midnight, hence 23:00 on the last day of February. Rows
  // end in CRLF.
  EXPECT_TRUE(text.starts_with("sha256,received_at,entry\r\n" + checksumFor(0) +
                               ",2025-02-28T23:00:00.000Z,0\r\n"));
  EXPECT_TRUE(text.ends_with(checksumFor(399) + ",2025-03-01T00:00:00.999Z,399\r\n"));
  // One header line and 400 on-time rows; the late entries are left out, including the 50 inside
  // the deadline tree.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 401);

  std::string report;
  ASSERT_TRUE(proveChecksum(result, checksumFor(17), report, error)) << error;
  EXPECT_NE(report.find("entry 17: " + goodEntries()[17]), std::string::npos) << report;
  EXPECT_NE(report.find("inclusion in the deadline checkpoint (450 entries"), std::string::npos);
  EXPECT_NE(report.find("in the deadline tree and on time"), std::string::npos) << report;
  // The three checksums proved cover the three possible places: 17 is on time and in the deadline
  // tree, 420 is in the tree but late, and 599 comes after the tree.
  ASSERT_TRUE(proveChecksum(result, checksumFor(420), report, error)) << error;
  EXPECT_NE(report.find("in the deadline tree, but marked late"), std::string::npos) << report;
  ASSERT_TRUE(proveChecksum(result, checksumFor(599), report, error)) << error;
  EXPECT_NE(report.find("not in the deadline tree"), std::string::npos) << report;
  EXPECT_NE(report.find("the checkpoint extends the deadline checkpoint (450 entries, root "),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("consistency verified"), std::string::npos) << report;
  EXPECT_FALSE(proveChecksum(result, checksumFor(9999), report, error));
  EXPECT_NE(error.find("is not in the log"), std::string::npos) << error;
  // A deadline checkpoint that the checkpoint does not extend (a split
  // view: another root, or a larger tree) fails, for an entry after it too.
  const Checkpoint signedDeadline = *result.deadline;
  // Each round spoils one thing, first a bit of the root and then the size (601, more than the
  // checkpoint's 600), and restores the signed values at its end. The summary checked below relies
  // on that restoring too.
  for (int change = 0; change < 2; ++change) {
    if (change == 0) result.deadline->root[0] ^= 1;
    if (change == 1) result.deadline->size = result.checkpoint.size + 1;
    std::string splitReport, splitError;
    EXPECT_FALSE(proveChecksum(result, checksumFor(599), splitReport, splitError)) << change;
    EXPECT_NE(splitError.find("deadline checkpoint"), std::string::npos) << splitError;
    *result.deadline = signedDeadline;
  }

  const std::string summary = auditSummary(result, "memory");
  EXPECT_NE(summary.find("600 entries checked"), std::string::npos) << summary;
  EXPECT_NE(summary.find("extends the 300 entries checked last time"), std::string::npos);
  EXPECT_NE(summary.find("deadline checkpoint: 450 entries, 400 on time, 50 late"),
            std::string::npos)
      << summary;
}

// The directory mirror and the state kept on disk: the second audit starts
// from the first one's checkpoint, and a log swapped for another then fails.
TEST(Audit, DirectoryMirrorAndState) {
  ScopedTempDir dir;
  const auto key = makeKey(1);
  // Empties the directory first, so that no file of the previous log survives beside the new one.
  auto writeMirror = [&](const Files& files) {
    std::filesystem::remove_all(dir.file("log"));
    for (const auto& [path, body] : files) {
      std::filesystem::create_directories(
          std::filesystem::path(dir.file("log/" + path)).parent_path());
      writeFile(dir.file("log/" + path), body);
    }
  };
  // Several levels deep and not yet there, so the first audit must accept a missing state as
  // empty, and writing the state must create the whole path.
  const std::string stateDir = dir.file("state/a/b");
  // One complete audit: read the state, audit, write the new state. The state is written only
  // after a pass, so a failed audit leaves the last good checkpoint in place.
  auto run = [&](std::string& error) {
    AuditState previous;
    if (!readAuditState(stateDir, previous, error)) return false;
    auto source = directorySource(dir.file("log"));
    AuditResult result;
    if (!auditLog(*source, {key.verifier(), deadlineSeconds}, previous, result, error)) {
      return false;
    }
    return writeAuditState(stateDir, result.nextState(), error);
  };
  std::string error;
  writeMirror(mirror(goodEntries(), key));
  ASSERT_TRUE(run(error)) << error;
  struct stat info {};
  ASSERT_EQ(::stat(stateDir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // The kept checkpoint is the served note byte for byte. Building the mirror again can be
  // compared with it because Ed25519 signatures are deterministic.
  EXPECT_EQ(readFile(stateDir + "/checkpoint"), mirror(goodEntries(), key)["checkpoint"]);
  // This run starts from a state of 600 entries, so it checks that an unchanged log passes against
  // its own checkpoint.
  ASSERT_TRUE(run(error)) << error;
  writeMirror(mirror(goodEntries("other"), key));
  EXPECT_FALSE(run(error));
  EXPECT_NE(error.find("the log forked"), std::string::npos) << error;
  // What failed is not kept: the first log still passes.
  writeMirror(mirror(goodEntries(), key));
  EXPECT_TRUE(run(error)) << error;
}

// The collector signs the deadline checkpoint (and a checkpoint of the same
// tree, after new entries) between two requests of the audit: an honest log
// caught in the act is not accused.
TEST(Audit, DeadlineCheckpointSignedWhileTheAuditReads) {
  const auto key = makeKey(1);
  // Before: the log had 440 entries and no deadline checkpoint; after: 600
  // and the deadline checkpoint of 450.
  Files before = mirror(goodEntries(), key, std::nullopt);
  {
    HashTree tree;
    for (const auto& text : goodEntries()) tree.append(leafHash(text));
    before["checkpoint"] = signedCheckpoint(tree, 440, key);
  }
  const Files after = mirror(goodEntries(), key);
  // The audit asks for the deadline checkpoint, then the checkpoint. In the first round the
  // deadline checkpoint is missing but the checkpoint already has 600 entries, so the audit must
  // ask for the former again. In the second the checkpoint still has 440 entries when the deadline
  // checkpoint of 450 turns up, so the audit must fetch a newer checkpoint.
  for (std::string signedAfter : {"deadline", "checkpoint"}) {
    SCOPED_TRACE("signed right after the first request for the " + signedAfter);
    bool moved = false;
    MemorySource source(before, [&](const std::string& path, Files& files) {
      // Tested before `moved` can be set, so the files change at the request after the chosen one.
      if (moved) {
        files = after;
      } else if (path == signedAfter) {
        moved = true;  // this request is still answered as before
      }
    });
    // The deadline and its signing are past by the auditor's clock.
    AuditConfig config{key.verifier(), deadlineSeconds};
    // One second past the time the deadline checkpoint is due. An audit that trusted its first,
    // empty answer would report it as withheld.
    config.nowMs = deadlineMs + deadlineCheckpointDueMs + 1000;
    config.pause = [](std::chrono::milliseconds) {};
    AuditResult result;
    std::string error;
    ASSERT_TRUE(auditLog(source, config, {}, result, error)) << error;
    EXPECT_EQ(result.checkpoint.size, logSize);
    ASSERT_TRUE(result.deadline);
    EXPECT_EQ(result.deadline->size, deadlineSize);
  }
}

// A log that serves its deadline checkpoint but, from a server behind the
// same name that lags, a checkpoint of a smaller tree: fetched again after
// a checkpoint's interval, before the audit calls it rolled back.
TEST(Audit, LaggingCheckpointIsFetchedAgain) {
  const auto key = makeKey(1);
  const Files good = mirror(goodEntries(), key);
  Files lagging = good;
  {
    HashTree tree;
    for (const auto& text : goodEntries()) tree.append(leafHash(text));
    // 400 is less than the 450 entries of the deadline checkpoint, which is what makes the audit
    // look again; the other files are already those of the full log.
    lagging["checkpoint"] = signedCheckpoint(tree, 400, key);
  }
  for (bool catchesUp : {true, false}) {
    SCOPED_TRACE(catchesUp ? "catches up" : "stays behind");
    int checkpoints = 0;
    MemorySource source(lagging, [&](const std::string& path, Files& files) {
      // The counter goes up before `catchesUp` is looked at, so checkpoint requests are counted in
      // both rounds. With the order reversed, the round that stays behind would count none.
      if (path == "checkpoint" && ++checkpoints == 2 && catchesUp) files = good;
    });
    std::vector<std::chrono::milliseconds> pauses;
    AuditConfig config{key.verifier(), deadlineSeconds};
    // Records the wait instead of sleeping, so the test can check its length and still run at
    // once.
    config.pause = [&](std::chrono::milliseconds wait) { pauses.push_back(wait); };
    AuditResult result;
    std::string error;
    const bool ok = auditLog(source, config, {}, result, error);
    EXPECT_EQ(ok, catchesUp) << error;
    // The checkpoint is fetched again exactly once: a log that stays behind is then reported, not
    // polled further.
    EXPECT_EQ(checkpoints, 2);
    ASSERT_EQ(pauses.size(), 1u);
    EXPECT_EQ(pauses[0], std::chrono::milliseconds(1000));
    if (!catchesUp) {
      EXPECT_NE(error.find("the log was rolled back: the deadline checkpoint has 450 entries, "
                           "more than the 400 of its checkpoint"),
                std::string::npos)
          << error;
    }
  }
}

// A deadline checkpoint that is due by the auditor's clock and not served
// fails the audit; before it is due, or without a deadline, it passes.
TEST(Audit, WithheldDeadlineCheckpoint) {
  const auto key = makeKey(1);
  const Files withheld = mirror(goodEntries(), key, std::nullopt);
  // The last moment at which a missing deadline checkpoint is still accepted: `due` itself passes
  // and `due + 1` fails. The rows 13 months on use LL because 396 * 86400000 = 34,214,400,000 does
  // not fit in 32 bits.
  const std::int64_t due = deadlineMs + deadlineCheckpointDueMs;
  const struct {
    const char* name;
    std::optional<std::int64_t> deadline;
    std::optional<std::int64_t> nowMs;
    std::string failure;
  } cases[] = {
      {"13 months later", deadlineSeconds, deadlineMs + 396LL * 86400000,
       "the log serves no deadline checkpoint, though the deadline 2025-03-01T00:00:00.000Z "
       "passed 396 days ago by this computer's clock and a collector signs it within 60 s: it "
       "is withheld"},
      {"a millisecond after it was due", deadlineSeconds, due + 1, "passed 60 s ago"},
      {"when it is due", deadlineSeconds, due, ""},
      {"before the deadline", deadlineSeconds, deadlineMs - 1000, ""},
      {"no clock", deadlineSeconds, std::nullopt, ""},
      {"no deadline given", std::nullopt, deadlineMs + 396LL * 86400000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySource source(withheld);
    AuditConfig config{key.verifier(), c.deadline};
    // Left empty, the audit has no clock and cannot call the checkpoint overdue, so that row
    // passes although the deadline is given.
    config.nowMs = c.nowMs;
    AuditResult result;
    std::string error;
    bool ok = auditLog(source, config, {}, result, error);
    if (c.failure.empty()) {
      EXPECT_TRUE(ok) << error;
      continue;
    }
    EXPECT_FALSE(ok);
    EXPECT_NE(error.find(c.failure), std::string::npos) << error;
    // Found out before a single entry was read.
    EXPECT_EQ(source.paths, (std::vector<std::string>{"deadline", "checkpoint", "deadline"}));
  }
}

// A log that signs any size and makes up what is asked for cannot keep the
// audit reading: a size beyond --max-entries ends it before any entry, a
// bundle served again ends it at its first repeated checksum, and a log
// that is merely slow ends it at --max-time.
TEST(Audit, HostileSizesEndAtOnce) {
  const auto key = makeKey(1);
  // The note is properly signed by the log's key, so its size is taken as the log's claim. The
  // root is not that of any entries here, which does not matter as long as the audit stops before
  // comparing it.
  auto forged = [&](std::uint64_t size) {
    Files files = mirror(goodEntries(), key, std::nullopt);
    // Only the checkpoint's root cannot be known; its size is the claim.
    files["checkpoint"] = signNote(formatCheckpoint({key.name, size, Hash{}}), key);
    return files;
  };
  auto bundleForAnyPath = [&](const Files& good) {
    // The bundle is captured by value, since the hook outlives the call that makes it. It gives
    // any requested entry path the same 256 entries.
    return [bundle = good.at("tile/entries/000")](const std::string& path, Files& files) {
      if (path.starts_with("tile/entries/")) files[path] = bundle;
    };
  };
  const Files good = mirror(goodEntries(), key);
  {
    SCOPED_TRACE("2^62 entries");
    MemorySource source(forged(std::uint64_t{1} << 62), bundleForAnyPath(good));
    AuditResult result;
    std::string error;
    EXPECT_FALSE(auditLog(source, {key.verifier()}, {}, result, error));
    EXPECT_NE(error.find("the checkpoint's tree has 4611686018427387904 entries, more than the "
                         "10000000 this audit takes (--max-entries)"),
              std::string::npos)
        << error;
    // The two requests are for the checkpoint and the deadline checkpoint; no bundle has been
    // fetched.
    EXPECT_EQ(result.requests, 2u);
  }
  {
    SCOPED_TRACE("one bundle again and again");
    // The largest size the default limit lets through, so the audit does begin to read entries.
    MemorySource source(forged(defaultMaxEntries), bundleForAnyPath(good));
    AuditResult result;
    std::string error;
    EXPECT_FALSE(auditLog(source, {key.verifier()}, {}, result, error));
    EXPECT_NE(error.find("the checksum " + checksumFor(0) +
                         " is in the log twice: entries 0 and 256"),
              std::string::npos)
        << error;
    // Two more requests than above, one for each of two bundles. The second begins with the
    // checksum of entry 0, now as entry 256, and the audit stops there with 257 records instead of
    // finishing the bundle.
    EXPECT_EQ(result.requests, 4u);
    EXPECT_EQ(result.records.size(), 257u);
  }
  {
    SCOPED_TRACE("--max-entries below a good log's size");
    MemorySource source(good);
    AuditConfig config{key.verifier()};
    config.maxEntries = logSize - 1;
    AuditResult result;
    std::string error;
    EXPECT_FALSE(auditLog(source, config, {}, result, error));
    EXPECT_NE(error.find("more than the 599 this audit takes"), std::string::npos) << error;
    // The limit is inclusive: a log of exactly `maxEntries` entries passes.
    config.maxEntries = logSize;
    EXPECT_TRUE(auditLog(source, config, {}, result, error)) << error;
  }
  {
    SCOPED_TRACE("a slow log");
    // Each request takes a second of the audit's clock, and the source is
    // told how much time is left.
    auto now = std::chrono::steady_clock::time_point{};
    std::vector<std::chrono::milliseconds> limits;
    // Wraps another source and moves the shared clock on by a second per fetch, so time passes
    // only through requests. It holds references, so the source, clock and list it is given must
    // outlive it.
    class SlowSource final : public LogSource {
     public:
      SlowSource(LogSource& inner, std::chrono::steady_clock::time_point& now,
                 std::vector<std::chrono::milliseconds>& limits)
          : inner_(inner), now_(now), limits_(limits) {}
      Result fetch(const std::string& path, std::string& body, std::string& error) override {
        now_ += std::chrono::seconds(1);
        return inner_.fetch(path, body, error);
      }
      std::string where() const override { return "memory"; }
      void limitTime(std::chrono::milliseconds left) override { limits_.push_back(left); }

     private:
      LogSource& inner_;
      std::chrono::steady_clock::time_point& now_;
      std::vector<std::chrono::milliseconds>& limits_;
    };
    MemorySource inner(good);
    SlowSource source(inner, now, limits);
    AuditConfig config{key.verifier()};
    // Enough for four requests: the two checkpoints and two bundles. That is 2 * 256 = 512 entries
    // when the time is up, as the expected message says.
    config.maxTime = std::chrono::seconds(4);
    // Captured by reference, so the audit sees the clock that SlowSource moves.
    config.monotonicNow = [&now] { return now; };
    AuditResult result;
    std::string error;
    EXPECT_FALSE(auditLog(source, config, {}, result, error));
    EXPECT_NE(error.find("the audit took its whole time (--max-time 4 s) with 512 of the 600 "
                         "entries read from memory"),
              std::string::npos)
        << error;
    // The time left is announced before each request and shrinks by the second the previous one
    // took. There is no fifth value, as nothing is requested once the time has run out.
    EXPECT_EQ(limits, (std::vector<std::chrono::milliseconds>{
                          std::chrono::seconds(4), std::chrono::seconds(3),
                          std::chrono::seconds(2), std::chrono::seconds(1)}));
  }
}

TEST(Audit, ProgressAfterEachBundle) {
  const auto key = makeKey(1);
  MemorySource source(mirror(goodEntries(), key));
  std::vector<std::uint64_t> entries;
  AuditConfig config{key.verifier(), deadlineSeconds};
  config.progress = [&](const AuditProgress& p) {
    EXPECT_EQ(p.size, logSize);
    EXPECT_GT(p.bytes, 0u);
    entries.push_back(p.entries);
  };
  AuditResult result;
  std::string error;
  ASSERT_TRUE(auditLog(source, config, {}, result, error)) << error;
  // The counts are running totals, reported once per bundle; the last step is the partial bundle
  // of 88 entries.
  EXPECT_EQ(entries, (std::vector<std::uint64_t>{256, 512, 600}));
}

TEST(Audit, VerifierKeyArgument) {
  ScopedTempDir dir;
  const auto key = makeKey(1);
  const std::string text = formatVerifierKey(key.verifier());
  std::string error;
  auto direct = readVerifierKeyArgument(text, error);
  ASSERT_TRUE(direct) << error;
  EXPECT_EQ(direct->publicKey, key.publicKey);
  // A key file normally ends in a line break, which must not spoil the key.
  writeFile(dir.file("key"), text + "\n");
  auto fromFile = readVerifierKeyArgument(dir.file("key"), error);
  ASSERT_TRUE(fromFile) << error;
  EXPECT_EQ(fromFile->hash, key.hash);
  // A secret key given by mistake gets its own message, so the user learns what the file holds.
  writeFile(dir.file("secret"), formatSignerKey(key) + "\n");
  EXPECT_FALSE(readVerifierKeyArgument(dir.file("secret"), error));
  EXPECT_NE(error.find("holds a secret key"), std::string::npos) << error;
  // This argument is neither a key's text nor an existing file, so the message has to cover both
  // readings.
  EXPECT_FALSE(readVerifierKeyArgument(dir.file("absent"), error));
  EXPECT_NE(error.find("neither a verifier key"), std::string::npos) << error;
  writeFile(dir.file("junk"), "not a key\n");
  EXPECT_FALSE(readVerifierKeyArgument(dir.file("junk"), error));
  EXPECT_NE(error.find("not a verifier key"), std::string::npos) << error;
}

TEST(Audit, DefaultStateDirectory) {
  const auto key = makeKey(1);
  const char* oldState = std::getenv("XDG_STATE_HOME");
  // Copied because setenv may invalidate the string that getenv returned. The pointer itself is
  // used later only to tell whether the variable was set.
  const std::string saved = oldState ? oldState : "";
  ::setenv("XDG_STATE_HOME", "/srv/state", 1);
  auto dir = defaultStateDir(key.verifier());
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->starts_with("/srv/state/kelvra-audit/")) << *dir;
  // The directory's own name is 16 characters long, whatever the key's name.
  EXPECT_EQ(dir->size(), std::string("/srv/state/kelvra-audit/").size() + 16);
  // Both keys have the same name, so the directory must depend on more than that. Otherwise the
  // audits of two logs would overwrite each other's state.
  EXPECT_NE(*dir, *defaultStateDir(makeKey(2).verifier()));
  if (oldState) {
    ::setenv("XDG_STATE_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_STATE_HOME");
  }
}

}  // namespace
}  // namespace kelvra::tlog
