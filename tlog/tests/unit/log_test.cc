// The public log's parts: the Merkle tree and its proofs against a plain
// recursive RFC 6962 tree, the signed notes and keys, the paths and texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tlog/format.h"
#include "tlog/merkle.h"
#include "tlog/note.h"

namespace kelvra::tlog {
namespace {

// The index in the text makes each entry distinct, so a proof checked at the wrong place cannot
// pass because two leaves happen to be equal.
std::vector<std::string> entries(std::uint64_t n) {
  std::vector<std::string> out;
  for (std::uint64_t i = 0; i < n; ++i) out.push_back("entry " + std::to_string(i) + "\n");
  return out;
}

// MTH(D[begin:end]) straight from RFC 6962 2.1.
Hash referenceHash(const std::vector<std::string>& d, std::size_t begin, std::size_t end) {
  std::size_t n = end - begin;
  if (n == 0) return emptyTreeHash();
  if (n == 1) return leafHash(d[begin]);
  // k becomes the largest power of two strictly below n: 5 splits as 4 and 1, but 4 as 2 and 2.
  // The strict comparison keeps the right half from being empty.
  std::size_t k = 1;
  while (k * 2 < n) k *= 2;
  return nodeHash(referenceHash(d, begin, begin + k), referenceHash(d, begin + k, end));
}

HashTree treeOf(const std::vector<std::string>& d) {
  HashTree tree;
  // The tree takes leaf hashes, not the entries, so hashing is the caller's part.
  for (const auto& e : d) tree.append(leafHash(e));
  return tree;
}

TEST(MerkleTree, RootsMatchTheDefinitionAtEverySize) {
  auto d = entries(300);
  HashTree tree = treeOf(d);
  // One tree of 300 entries answers for each earlier size too, starting from the empty tree at 0.
  for (std::uint64_t n = 0; n <= d.size(); ++n) {
    ASSERT_EQ(tree.rootAt(n), referenceHash(d, 0, n)) << "size " << n;
  }
}

TEST(MerkleTree, InclusionProofsVerifyAndFailWhenAltered) {
  auto d = entries(70);
  HashTree tree = treeOf(d);
  for (std::uint64_t n = 1; n <= d.size(); ++n) {
    Hash root = tree.rootAt(n);
    for (std::uint64_t i = 0; i < n; ++i) {
      auto proof = tree.inclusionProof(i, n);
      Hash leaf = leafHash(d[i]);
      ASSERT_TRUE(verifyInclusion(i, n, leaf, proof, root)) << i << " in " << n;
      // The wrong leaf, the wrong place, a changed hash: never a success.
      EXPECT_FALSE(verifyInclusion(i, n, leafHash("other\n"), proof, root));
      // With a single leaf, (i + 1) % n is i again, and the proof would rightly verify.
      if (n > 1) {
        EXPECT_FALSE(verifyInclusion((i + 1) % n, n, leaf, proof, root));
      }
      // A tree of one entry has an empty proof, with nothing to alter. This check comes last
      // because it spoils the proof in place, and the checks above need it intact.
      if (!proof.empty()) {
        proof.back()[0] ^= 1;
        EXPECT_FALSE(verifyInclusion(i, n, leaf, proof, root));
      }
    }
  }
}

TEST(MerkleTree, ConsistencyProofsVerifyAndFailForAnotherHistory) {
  auto d = entries(70);
  HashTree tree = treeOf(d);
  auto forked = d;
  // Both histories share entries 0 to 2, so their roots agree up to size 3 and differ from size 4
  // on.
  forked[3] = "changed\n";
  HashTree other = treeOf(forked);
  for (std::uint64_t n = 1; n <= d.size(); ++n) {
    for (std::uint64_t m = 1; m <= n; ++m) {
      auto proof = tree.consistencyProof(m, n);
      ASSERT_TRUE(verifyConsistency(m, n, tree.rootAt(m), tree.rootAt(n), proof))
          << m << " to " << n;
      // Up to size 3 the other tree's old root is the same hash as ours, and the proof would
      // rightly hold.
      if (m > 3) {
        EXPECT_FALSE(verifyConsistency(m, n, other.rootAt(m), tree.rootAt(n), proof));
      }
      // Equal sizes with differing roots are already covered by the check above, so only real
      // growth is tried here.
      if (m < n && n > 3) {  // the fork is at entry 3
        EXPECT_FALSE(verifyConsistency(m, n, tree.rootAt(m), other.rootAt(n), proof));
      }
    }
  }
}

TEST(MerkleTree, StoredLevelsAreTheTilesHashes) {
  auto d = entries(600);
  HashTree tree = treeOf(d);
  // A node at level 8 covers 256 leaves. 600 entries fill two of them, and the 88 left over do not
  // count as a node yet. Node 1 then covers entries 256 to 511.
  EXPECT_EQ(tree.count(8), 2u);
  EXPECT_EQ(tree.node(8, 1), referenceHash(d, 256, 512));
  EXPECT_EQ(tree.node(0, 599), leafHash(d[599]));
}

// The seed is the same whatever the name, so runs repeat exactly, and keys made here for two names
// differ only through the name. A test that expects another key to be refused therefore rests on
// the name, not on other key material.
SignerKey testKey(std::string_view name = "test.example/log") {
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return signerFromSeed(name, seed);
}

TEST(SignedNote, KeysRoundTripAndSignaturesVerify) {
  SignerKey key = testKey();
  std::string error;
  // The added newline checks that a key read from a file with a line end still parses.
  auto parsed = parseSignerKey(formatSignerKey(key) + "\n", error);
  ASSERT_TRUE(parsed) << error;
  EXPECT_EQ(parsed->publicKey, key.publicKey);
  auto verifier = parseVerifierKey(formatVerifierKey(key.verifier()), error);
  ASSERT_TRUE(verifier) << error;

  std::string text = "test.example/log\n5\n" + base64Encode(emptyTreeHash()) + "\n";
  std::string note = signNote(text, key);
  // A note is the text, an empty line, then the signature lines. The one extra character compared
  // here is the newline that makes the empty line.
  EXPECT_EQ(note.substr(0, text.size() + 1), text + "\n");
  auto opened = openNote(note, *verifier, error);
  ASSERT_TRUE(opened) << error;
  EXPECT_EQ(*opened, text);

  // A witness's cosignature beside ours changes nothing.
  SignerKey witness = testKey("witness.example");
  // Skipping the text and its empty line leaves only the witness's signature line, which can
  // follow ours directly.
  std::string cosigned = note + signNote(text, witness).substr(text.size() + 1);
  EXPECT_TRUE(openNote(cosigned, *verifier, error)) << error;
}

TEST(SignedNote, RefusesWhatWasNotSignedByTheKey) {
  SignerKey key = testKey();
  VerifierKey verifier = key.verifier();
  std::string text = "test.example/log\n5\nAAAA\n";
  std::string note = signNote(text, key);
  std::string changed = note;
  // The note begins with the text, so an offset found in the text holds in the note. The signed
  // size 5 becomes 6 under an unchanged signature.
  changed[text.find('5')] = '6';
  std::string error;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"changed text", changed},
      {"another key", signNote(text, testKey("other.example/log"))},
      {"no signature", text},
      {"control character", "a\tb\n" + note.substr(text.size())},
  };
  for (const auto& [what, bad] : cases) {
    EXPECT_FALSE(openNote(bad, verifier, error)) << what;
  }
}

// What Go's note.Open takes and refuses, the rules it has beyond the
// format (the end-to-end test holds a wider table against Go itself).
TEST(SignedNote, OpensExactlyWhatGoOpens) {
  SignerKey key = testKey();
  const std::string text = "test.example/log\n5\nAAAA\n";
  const std::string note = signNote(text, key);
  const std::string ours = note.substr(text.size() + 1);  // "— name sig\n"
  const std::string other = signNote(text, testKey("witness.example")).substr(text.size() + 1);
  auto repeat = [](const std::string& line, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += line;
    return out;
  };
  // Our key's name and hash before a signature of zeros.
  std::vector<std::uint8_t> zeros(68, 0);
  // The key hash goes in front with its high byte first, by shifts of 24, 16, 8 and 0. The other
  // 64 bytes, the length of an Ed25519 signature, stay zero.
  for (unsigned i = 0; i < 4; ++i) zeros[i] = static_cast<std::uint8_t>(key.hash >> (24 - 8 * i));
  // The three escaped bytes are the UTF-8 dash that starts a signature line. This line names our
  // key correctly, so only verifying the signature can tell it is bad; its place before or after
  // our good line decides the outcome below.
  const std::string garbled = "\xe2\x80\x94 " + key.name + " " + base64Encode(zeros) + "\n";
  const struct {
    const char* name;
    std::string note;
    bool opens;
  } cases[] = {
      {"as signed", note, true},
      // Signed as they are: only the rules of the format refuse them.
      {"not UTF-8 in the text", signNote(text + "\xff\n", key), false},
      {"a surrogate in the text", signNote("a\xed\xa0\x80\n", key), false},
      {"an overlong slash", signNote("a\xc0\xaf\n", key), false},
      {"a tab", signNote("a\tb\n", key), false},
      {"DEL and C1 are taken", signNote("a\x7f\xc2\x85\n", key), true},
      {"100 signature lines", text + "\n" + ours + repeat(other, 99), true},
      {"101 signature lines", text + "\n" + ours + repeat(other, 100), false},
      {"our line twice, the second not verified again", text + "\n" + ours + garbled, true},
      {"a bad line of ours first", text + "\n" + garbled + ours, false},
      {"another signer's line that is not base64",
       text + "\n" + ours + "\xe2\x80\x94 witness.example AAA*\n", false},
      {"another signer's line too short", text + "\n" + ours + "\xe2\x80\x94 w AAAA\n", false},
      {"a signer's name with U+00A0", text + "\n" + ours + "\xe2\x80\x94 w\xc2\xa0x AAAAAAAA\n",
       false},
      {"a signer's name with '+'", text + "\n" + ours + "\xe2\x80\x94 w+x AAAAAAAA\n", false},
      {"a line without a signature", text + "\n" + ours + "\xe2\x80\x94 w\n", false},
      {"no signature block", text + "\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    auto opened = openNote(c.note, key.verifier(), error);
    EXPECT_EQ(opened.has_value(), c.opens) << error;
    if (opened) {
      // The last empty line divides text from signatures. Adding 1 keeps the newline that ends the
      // text and drops the one that forms the empty line.
      EXPECT_EQ(*opened, c.note.substr(0, c.note.rfind("\n\n") + 1));
    }
  }
}

TEST(SignedNote, RefusesMalformedKeys) {
  SignerKey key = testKey();
  std::string good = formatSignerKey(key);
  std::string wrongHash = good;
  // "PRIVATE+KEY+" is 12 characters long, so the search starts at the name, and the next '+' ends
  // it. The character after that is the first of the hash.
  wrongHash[good.find('+', 12) + 1] ^= 1;
  std::string error;
  // Cutting four characters removes one whole base64 group, so the rest is still well-formed
  // base64 but holds too few bytes. The last case is a verifier key given where a signer key
  // belongs.
  for (const std::string& bad :
       {std::string("garbage"), wrongHash, std::string("PRIVATE+KEY+a b+00000000+AAAA"),
        good.substr(0, good.size() - 4), formatVerifierKey(key.verifier())}) {
    EXPECT_FALSE(parseSignerKey(bad, error)) << bad;
  }
  EXPECT_FALSE(parseVerifierKey(good, error));
}

TEST(LogFormat, EntriesRoundTripAndRefuseOtherSpellings) {
  // The time has milliseconds that are not zero, so losing them in either direction would show.
  Entry entry{std::string(64, 'a'), 1763681467123, true};
  std::string text = formatEntry(entry);
  EXPECT_EQ(text, std::string(64, 'a') + " 2025-11-20T23:31:07.123Z late\n");
  auto parsed = parseEntry(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->receivedAtMs, entry.receivedAtMs);
  EXPECT_TRUE(parsed->late);
  // In order: no final newline, a hash in capitals, an unknown last word, and a day that February
  // does not have.
  for (const std::string& bad :
       {text.substr(0, text.size() - 1), std::string(64, 'A') + text.substr(64),
        std::string(64, 'a') + " 2025-11-20T23:31:07.123Z maybe\n",
        std::string(64, 'a') + " 2025-02-30T23:31:07.123Z late\n"}) {
    EXPECT_FALSE(parseEntry(bad)) << bad;
  }
}

TEST(LogFormat, CheckpointsRoundTrip) {
  Checkpoint c{"test.example/log", 1234, leafHash("x")};
  std::string error;
  auto parsed = parseCheckpoint(formatCheckpoint(c), error);
  ASSERT_TRUE(parsed) << error;
  EXPECT_EQ(parsed->size, 1234u);
  EXPECT_EQ(parsed->root, c.root);
  // The size has a leading zero, and the root decodes to three bytes where a hash has 32.
  EXPECT_FALSE(parseCheckpoint("test.example/log\n01\nAAAA\n", error));
}

TEST(LogFormat, TilePaths) {
  struct Case {
    std::string path;
    unsigned status;  // 0: parses
    LogPath::Kind kind = LogPath::Kind::hashTile;
    int level = 0;
    std::uint64_t index = 0;
    // A width of 256 stands for a full tile, written without a ".p/" suffix. Refused cases leave
    // the fields after the status at their defaults, which are not compared.
    unsigned width = 256;
  };
  // An index is written in groups of three digits, all but the last marked with x: x001/x234/067
  // is 1234067. Each index has one spelling, so a leading x000 is refused. Partial widths run from
  // 1 to 255. The 21-digit index exceeds the 64-bit maximum, which has 20 digits.
  const std::vector<Case> cases = {
      {"checkpoint", 0, LogPath::Kind::checkpoint},
      {"deadline", 0, LogPath::Kind::deadline},
      {"tile/0/000", 0, LogPath::Kind::hashTile, 0, 0},
      {"tile/1/x001/x234/067", 0, LogPath::Kind::hashTile, 1, 1234067},
      {"tile/0/005.p/17", 0, LogPath::Kind::hashTile, 0, 5, 17},
      {"tile/entries/x001/234.p/255", 0, LogPath::Kind::entryTile, 0, 1234, 255},
      {"tile/entries/000", 0, LogPath::Kind::entryTile, 0, 0},
      {"tile/0/005.p/0", 400},
      {"tile/0/005.p/256", 400},
      {"tile/0/005.p/017", 400},
      {"tile/0/5", 400},
      {"tile/0/x000/005", 400},
      {"tile/0/001/002", 400},
      {"tile/0/x12/345", 400},
      {"tile/00/000", 400},
      {"tile/0/x123/x456/x789/x012/x345/x678/901", 400},  // 21 digits
      {"tile/0/x12a/345", 400},
      {"tile/0/", 400},
      {"tile/9/000", 404},
      {"nothing", 404},
  };
  for (const Case& c : cases) {
    LogPathError error;
    auto parsed = parseLogPath(c.path, error);
    // A refused path has no parsed value to read, so the case ends after its status is checked.
    if (c.status != 0) {
      EXPECT_FALSE(parsed) << c.path;
      EXPECT_EQ(error.status, c.status) << c.path;
      continue;
    }
    ASSERT_TRUE(parsed) << c.path;
    EXPECT_EQ(parsed->kind, c.kind) << c.path;
    EXPECT_EQ(parsed->level, c.level) << c.path;
    EXPECT_EQ(parsed->index, c.index) << c.path;
    EXPECT_EQ(parsed->width, c.width) << c.path;
    // Only tiles have a tile path to format back. It must equal the path that was parsed, which
    // shows that the accepted spelling is also the one written.
    if (c.kind == LogPath::Kind::hashTile || c.kind == LogPath::Kind::entryTile) {
      EXPECT_EQ("tile/" + c.path.substr(5), formatTilePath(*parsed));
    }
  }
}

TEST(LogFormat, BundlesRoundTrip) {
  std::string bundle;
  appendToBundle(bundle, "a\n");
  // 300 is more than one byte can count; a length cut to 8 bits would come back as 44.
  appendToBundle(bundle, std::string(300, 'b'));
  auto split = splitBundle(bundle);
  ASSERT_TRUE(split);
  ASSERT_EQ(split->size(), 2u);
  EXPECT_EQ((*split)[1].size(), 300u);
  // A bundle that ends inside its last entry is refused whole, not returned with a shortened
  // entry.
  EXPECT_FALSE(splitBundle(bundle.substr(0, bundle.size() - 1)));
}

}  // namespace
}  // namespace kelvra::tlog
