/*
 * Tests directoryCoversBundle against real files in a temporary directory. Store provides a bundle
 * file and a certificate directory, pem() makes the blocks to put in them, and the tests vary file
 * names, contents and links. Answering true wrongly would leave out roots that the bundle
 * supplies, so most cases expect false.
 */
#include "trusted_roots.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace kelvra {
namespace {

namespace fs = std::filesystem;

// A fresh directory with a bundle file and a certificate directory in it,
// removed with everything in it.
class Store {
 public:
  Store() {
    std::string pattern = (fs::temp_directory_path() / "kelvra-roots-XXXXXX").string();
    // mkdtemp replaces the X's in place, hence the writable data() pointer, and returns that same
    // buffer, which root_ copies.
    root_ = ::mkdtemp(pattern.data());
    fs::create_directory(dir());
  }
  ~Store() {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing out of a
    // destructor.
    fs::remove_all(root_, ec);
  }
  std::string bundle() const { return (root_ / "bundle.crt").string(); }
  std::string dir() const { return (root_ / "certs").string(); }
  void write(const std::string& path, const std::string& text) const {
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // code under test reads it.
    std::ofstream(path, std::ios::binary) << text;
  }
  void add(const std::string& name, const std::string& text) const {
    write(dir() + "/" + name, text);
  }

 private:
  fs::path root_;
};

std::string pem(const std::string& body, const std::string& label = "CERTIFICATE",
                const std::string& eol = "\n") {
  // The body is split over two lines, "MIIBaaaa" and "AAAAaaaa" for certA, so a match also shows
  // that white space inside a block is ignored. The body needs at least 8 characters, or substr(8)
  // throws.
  return "-----BEGIN " + label + "-----" + eol + body.substr(0, 8) + eol + body.substr(8) + eol +
         "-----END " + label + "-----" + eol;
}

// The bodies only have to differ from one another: blocks are compared as base64 text and never
// decoded.
const std::string certA = pem("MIIBaaaaAAAAaaaa");
const std::string certB = pem("MIIBbbbbBBBBbbbb");
const std::string certC = pem("MIIBccccCCCCcccc");

TEST(TrustedRootsTest, DirectoryMustHoldEveryCertificateOfTheBundle) {
  struct Case {
    const char* name;
    std::string bundle;
    std::vector<std::pair<std::string, std::string>> files;
    bool covered;
  };
  // Each false case leaves one certificate unreached or spoils the bundle. With numbers 0 and 2
  // under one hash, the scan reads .0, expects 1, meets 2 and stops, so certB stays missing. The
  // name 0123abcd.01 is dropped for its leading zero, so only certC in .0 is read and certA stays
  // missing.
  const Case cases[] = {
      {"each under its hash", certA + certB, {{"0123abcd.0", certA}, {"89abcdef.0", certB}}, true},
      {"more in the directory than in the bundle", certA,
       {{"0123abcd.0", certA}, {"89abcdef.0", certC}}, true},
      {"two in one file", certA + certB, {{"0123abcd.0", certB + certA}}, true},
      {"colliding hashes numbered on", certA + certB,
       {{"0123abcd.0", certA}, {"0123abcd.1", certB}}, true},
      {"other line ends", certA, {{"0123abcd.0", pem("MIIBaaaaAAAAaaaa", "CERTIFICATE", "\r\n")}},
       true},
      {"one missing", certA + certB, {{"0123abcd.0", certA}}, false},
      {"only under a plain name", certA + certB, {{"0123abcd.0", certA}, {"b.pem", certB}},
       false},
      {"after a gap in the numbers", certA + certB,
       {{"0123abcd.0", certA}, {"0123abcd.2", certB}}, false},
      {"hash in upper case", certA, {{"0123ABCD.0", certA}}, false},
      {"hash too short", certA, {{"0123abc.0", certA}}, false},
      {"number with a leading zero", certA, {{"0123abcd.0", certC}, {"0123abcd.01", certA}},
       false},
      {"revocation list under a hash", certA, {{"0123abcd.r0", certA}}, false},
      {"bundle with a revocation list", certA + pem("MIIBxxxxXXXXxxxx", "X509 CRL"),
       {{"0123abcd.0", certA}}, false},
      {"bundle without certificates", "", {{"0123abcd.0", certA}}, false},
      {"bundle with a block never closed", certA + "-----BEGIN CERTIFICATE-----\nMIIB\n",
       {{"0123abcd.0", certA}}, false},
      {"other text around the blocks", "# root A\n" + certA + "\n# root B\n" + certB,
       {{"0123abcd.0", "Subject: A\n" + certA}, {"89abcdef.0", certB}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Store for each case, so that files left by one cannot cover the bundle of the next.
    Store store;
    store.write(store.bundle(), c.bundle);
    for (const auto& [name, text] : c.files) store.add(name, text);
    EXPECT_EQ(directoryCoversBundle(store.dir(), store.bundle()), c.covered);
  }
}

TEST(TrustedRootsTest, HashLinksAreFollowedAndMissingPartsFail) {
  Store store;
  store.write(store.bundle(), certA + certB);
  // As the store's tools leave it: <hash>.0 links to a .pem file, which may
  // link on elsewhere.
  store.add("a.pem", certA);
  // The path climbs out of certs into the Store's own root, so the file is outside the scanned
  // directory but still removed with the Store.
  store.write(store.dir() + "/../b-elsewhere.pem", certB);
  // Relative link targets are resolved from the directory that holds the link, here certs.
  fs::create_symlink("a.pem", store.dir() + "/0123abcd.0");
  fs::create_symlink("../b-elsewhere.pem", store.dir() + "/89abcdef.0");
  EXPECT_TRUE(directoryCoversBundle(store.dir(), store.bundle()));

  // A dangling link reaches nothing.
  fs::remove(store.dir() + "/../b-elsewhere.pem");
  // Opening the dangling link fails and that file is skipped, so certB is never struck off the
  // missing set.
  EXPECT_FALSE(directoryCoversBundle(store.dir(), store.bundle()));

  // The bundle is still readable here, so this false comes from the directory that cannot be
  // opened.
  EXPECT_FALSE(directoryCoversBundle(store.dir() + "/nie-ma", store.bundle()));
  EXPECT_FALSE(directoryCoversBundle(store.dir(), store.bundle() + ".nie-ma"));
  // A directory named as the bundle is not one.
  EXPECT_FALSE(directoryCoversBundle(store.dir(), store.dir()));
}

}  // namespace
}  // namespace kelvra
