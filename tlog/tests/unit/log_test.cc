// The public log's parts: the Merkle tree and its proofs against vectors
// made by Go's golang.org/x/mod/sumdb/tlog and sumdb/note
// (vectors/tlog_vectors.txt), the signed notes and keys, the paths and texts.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tlog/format.h"
#include "tlog/merkle.h"
#include "tlog/note.h"

namespace kelvra::tlog {
namespace {

std::vector<std::string> entries(std::uint64_t n) {
  std::vector<std::string> out;
  for (std::uint64_t i = 0; i < n; ++i) out.push_back("entry " + std::to_string(i) + "\n");
  return out;
}

HashTree treeOf(const std::vector<std::string>& d) {
  HashTree tree;
  for (const auto& e : d) tree.append(leafHash(e));
  return tree;
}

std::string bytesOfHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Hash hashOfHex(std::string_view hex) {
  Hash h{};
  std::string bytes = bytesOfHex(hex);
  EXPECT_EQ(bytes.size(), h.size()) << hex;
  std::copy_n(bytes.begin(), std::min(bytes.size(), h.size()), h.begin());
  return h;
}

std::vector<Hash> proofOfHex(const std::string& list) {
  std::vector<Hash> out;
  if (list == "-") return out;
  std::istringstream in(list);
  for (std::string hex; std::getline(in, hex, ',');) out.push_back(hashOfHex(hex));
  return out;
}

// The vectors Go's tlog and note made (vectors/main.go writes them).
struct GoVectors {
  std::vector<std::string> leaves;
  std::map<std::uint64_t, Hash> roots;
  struct Node {
    int level;
    std::uint64_t index;
    Hash hash;
  };
  std::vector<Node> nodes;
  struct Proof {
    std::uint64_t a, b;  // index and size, or old and new size
    std::vector<Hash> hashes;
  };
  std::vector<Proof> inclusions, consistencies;
  std::map<std::string, std::string> note;  // seed, skey, vkey, text, note
};

const GoVectors& goVectors() {
  static const GoVectors vectors = [] {
    GoVectors v;
    std::ifstream in(KELVRA_TLOG_VECTORS);
    EXPECT_TRUE(in) << "cannot read " << KELVRA_TLOG_VECTORS;
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream fields(line);
      std::string kind, a, b, c;
      fields >> kind >> a >> b >> c;
      if (kind == "leaf") {
        EXPECT_EQ(std::stoull(a), v.leaves.size());
        v.leaves.push_back(bytesOfHex(b));
      } else if (kind == "root") {
        v.roots[std::stoull(a)] = hashOfHex(b);
      } else if (kind == "node") {
        v.nodes.push_back({std::stoi(a), std::stoull(b), hashOfHex(c)});
      } else if (kind == "inclusion") {
        v.inclusions.push_back({std::stoull(a), std::stoull(b), proofOfHex(c)});
      } else if (kind == "consistency") {
        v.consistencies.push_back({std::stoull(a), std::stoull(b), proofOfHex(c)});
      } else {
        v.note[kind] = a;
      }
    }
    return v;
  }();
  return vectors;
}

HashTree goTree() { return treeOf(goVectors().leaves); }

TEST(MerkleTree, RootsAreGosAtEverySize) {
  const GoVectors& go = goVectors();
  ASSERT_EQ(go.leaves.size(), 300u);
  ASSERT_EQ(go.roots.size(), 301u);
  HashTree tree = goTree();
  EXPECT_EQ(emptyTreeHash(), go.roots.at(0));
  for (const auto& [size, root] : go.roots) {
    ASSERT_EQ(tree.rootAt(size), root) << "size " << size;
  }
}

TEST(MerkleTree, StoredLevelsAreGosStoredHashes) {
  const GoVectors& go = goVectors();
  ASSERT_FALSE(go.nodes.empty());
  HashTree tree = goTree();
  EXPECT_EQ(tree.count(8), 1u);
  EXPECT_EQ(tree.count(0), 300u);
  for (const auto& node : go.nodes) {
    EXPECT_EQ(tree.node(node.level, node.index), node.hash) << node.level << "/" << node.index;
  }
}

TEST(MerkleTree, InclusionProofsAreGos) {
  const GoVectors& go = goVectors();
  ASSERT_GT(go.inclusions.size(), 100u);
  HashTree tree = goTree();
  for (const auto& [index, size, proof] : go.inclusions) {
    EXPECT_EQ(tree.inclusionProof(index, size), proof) << index << " in " << size;
    EXPECT_TRUE(verifyInclusion(index, size, leafHash(go.leaves[index]), proof, go.roots.at(size)))
        << index << " in " << size;
  }
}

TEST(MerkleTree, ConsistencyProofsAreGos) {
  const GoVectors& go = goVectors();
  ASSERT_GT(go.consistencies.size(), 100u);
  HashTree tree = goTree();
  for (const auto& [oldSize, newSize, proof] : go.consistencies) {
    EXPECT_EQ(tree.consistencyProof(oldSize, newSize), proof) << oldSize << " to " << newSize;
    EXPECT_TRUE(verifyConsistency(oldSize, newSize, go.roots.at(oldSize), go.roots.at(newSize),
                                  proof))
        << oldSize << " to " << newSize;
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
      if (n > 1) {
        EXPECT_FALSE(verifyInclusion((i + 1) % n, n, leaf, proof, root));
      }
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
  forked[3] = "changed\n";
  HashTree other = treeOf(forked);
  for (std::uint64_t n = 1; n <= d.size(); ++n) {
    for (std::uint64_t m = 1; m <= n; ++m) {
      auto proof = tree.consistencyProof(m, n);
      ASSERT_TRUE(verifyConsistency(m, n, tree.rootAt(m), tree.rootAt(n), proof))
          << m << " to " << n;
      if (m > 3) {
        EXPECT_FALSE(verifyConsistency(m, n, other.rootAt(m), tree.rootAt(n), proof));
      }
      if (m < n && n > 3) {  // the fork is at entry 3
        EXPECT_FALSE(verifyConsistency(m, n, tree.rootAt(m), other.rootAt(n), proof));
      }
    }
  }
}

// A tree that keeps only every fourth level gives the same hashes, roots
// and proofs as one that keeps them all, asking for leaves only for what it
// does not keep, at sizes around the edges of its kept levels.
TEST(MerkleTree, ATreeOfFewerLevelsAnswersAsTheFullOne) {
  auto d = entries(4200);
  std::uint64_t asked = 0;
  HashTree sparse(4, [&](std::uint64_t index) {
    ++asked;
    EXPECT_LT(index, d.size());
    return leafHash(d[index]);
  });
  HashTree full;
  std::uint64_t appended = 0;
  for (std::uint64_t size : {1u, 2u, 3u, 15u, 16u, 17u, 255u, 256u, 257u, 1000u, 4095u, 4096u, 4200u}) {
    asked = 0;
    for (; appended < size; ++appended) {
      sparse.append(leafHash(d[appended]));
      full.append(leafHash(d[appended]));
    }
    EXPECT_EQ(asked, 0u) << "appending hashes no leaf again";
    for (int level = 0; level <= 13; ++level) {
      for (std::uint64_t i = 0; i < full.count(level); i += 1 + i / 3) {
        ASSERT_EQ(sparse.node(level, i), full.node(level, i)) << level << " " << i << " " << size;
      }
    }
    for (std::uint64_t m : {std::uint64_t{1}, size / 3 + 1, size - 1, size}) {
      if (m == 0 || m > size) continue;
      EXPECT_EQ(sparse.rootAt(m), full.rootAt(m));
      EXPECT_EQ(sparse.consistencyProof(m, size), full.consistencyProof(m, size));
      EXPECT_EQ(sparse.inclusionProof(m - 1, size), full.inclusionProof(m - 1, size));
    }
  }
  EXPECT_TRUE(sparse.keeps(4) && sparse.keeps(8) && !sparse.keeps(0) && !sparse.keeps(7));
  // A proof asks for at most 30 leaves, whatever the size: up to 15 for the
  // path's levels 0 to 3 and 15 for the right edge's.
  asked = 0;
  sparse.inclusionProof(1234, 4200);
  sparse.inclusionProof(4100, 4200);
  EXPECT_LE(asked, 60u);
  EXPECT_GT(asked, 0u);
}

SignerKey testKey(std::string_view name = "test.example/log") {
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return signerFromSeed(name, seed);
}

TEST(SignedNote, KeysRoundTripAndSignaturesVerify) {
  SignerKey key = testKey();
  std::string error;
  auto parsed = parseSignerKey(formatSignerKey(key) + "\n", error);
  ASSERT_TRUE(parsed) << error;
  EXPECT_EQ(parsed->publicKey, key.publicKey);
  auto verifier = parseVerifierKey(formatVerifierKey(key.verifier()), error);
  ASSERT_TRUE(verifier) << error;

  std::string text = "test.example/log\n5\n" + base64Encode(emptyTreeHash()) + "\n";
  std::string note = signNote(text, key);
  EXPECT_EQ(note.substr(0, text.size() + 1), text + "\n");
  auto opened = openNote(note, *verifier, error);
  ASSERT_TRUE(opened) << error;
  EXPECT_EQ(*opened, text);

  // A witness's cosignature beside ours changes nothing.
  SignerKey witness = testKey("witness.example");
  std::string cosigned = note + signNote(text, witness).substr(text.size() + 1);
  EXPECT_TRUE(openNote(cosigned, *verifier, error)) << error;
}

TEST(SignedNote, KeysAndSignatureAreGos) {
  const auto& go = goVectors().note;
  ASSERT_EQ(go.size(), 5u);
  std::array<std::uint8_t, 32> seed{};
  const std::string seedBytes = bytesOfHex(go.at("seed"));
  ASSERT_EQ(seedBytes.size(), seed.size());
  std::copy(seedBytes.begin(), seedBytes.end(), seed.begin());
  SignerKey key = signerFromSeed("test.example/log", seed);
  EXPECT_EQ(formatSignerKey(key), go.at("skey"));
  EXPECT_EQ(formatVerifierKey(key.verifier()), go.at("vkey"));
  // Ed25519 signs deterministically: the same note, byte for byte.
  const std::string text = bytesOfHex(go.at("text"));
  const std::string note = bytesOfHex(go.at("note"));
  EXPECT_EQ(signNote(text, key), note);
  std::string error;
  auto verifier = parseVerifierKey(go.at("vkey"), error);
  ASSERT_TRUE(verifier) << error;
  auto opened = openNote(note, *verifier, error);
  ASSERT_TRUE(opened) << error;
  EXPECT_EQ(*opened, text);
}

TEST(SignedNote, RefusesWhatWasNotSignedByTheKey) {
  SignerKey key = testKey();
  VerifierKey verifier = key.verifier();
  std::string text = "test.example/log\n5\nAAAA\n";
  std::string note = signNote(text, key);
  std::string changed = note;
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
  for (unsigned i = 0; i < 4; ++i) zeros[i] = static_cast<std::uint8_t>(key.hash >> (24 - 8 * i));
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
      EXPECT_EQ(*opened, c.note.substr(0, c.note.rfind("\n\n") + 1));
    }
  }
}

TEST(SignedNote, RefusesMalformedKeys) {
  SignerKey key = testKey();
  std::string good = formatSignerKey(key);
  std::string wrongHash = good;
  wrongHash[good.find('+', 12) + 1] ^= 1;
  std::string error;
  for (const std::string& bad :
       {std::string("garbage"), wrongHash, std::string("PRIVATE+KEY+a b+00000000+AAAA"),
        good.substr(0, good.size() - 4), formatVerifierKey(key.verifier())}) {
    EXPECT_FALSE(parseSignerKey(bad, error)) << bad;
  }
  EXPECT_FALSE(parseVerifierKey(good, error));
}

TEST(LogFormat, EntriesRoundTripAndRefuseOtherSpellings) {
  Entry entry{std::string(64, 'a'), 1763681467123, true};
  std::string text = formatEntry(entry);
  EXPECT_EQ(text, std::string(64, 'a') + " 2025-11-20T23:31:07.123Z late\n");
  auto parsed = parseEntry(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->receivedAtMs, entry.receivedAtMs);
  EXPECT_TRUE(parsed->late);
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
  EXPECT_FALSE(parseCheckpoint("test.example/log\n01\nAAAA\n", error));
}

TEST(LogFormat, TilePaths) {
  struct Case {
    std::string path;
    unsigned status;  // 0: parses
    LogPath::Kind kind = LogPath::Kind::hashTile;
    int level = 0;
    std::uint64_t index = 0;
    unsigned width = 256;
  };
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
    if (c.kind == LogPath::Kind::hashTile || c.kind == LogPath::Kind::entryTile) {
      EXPECT_EQ("tile/" + c.path.substr(5), formatTilePath(*parsed));
    }
  }
}

TEST(LogFormat, BundlesRoundTrip) {
  std::string bundle;
  appendToBundle(bundle, "a\n");
  appendToBundle(bundle, std::string(300, 'b'));
  auto split = splitBundle(bundle);
  ASSERT_TRUE(split);
  ASSERT_EQ(split->size(), 2u);
  EXPECT_EQ((*split)[1].size(), 300u);
  EXPECT_FALSE(splitBundle(bundle.substr(0, bundle.size() - 1)));
}

}  // namespace
}  // namespace kelvra::tlog
