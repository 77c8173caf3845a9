/*
 * Tests the parts of the submission that need no network: the JSON body, the choice between two
 * environment variables, and the loading of the HTTPS client library at run time. The cases share
 * no fixture, and the one that changes the environment clears its two variables before and after
 * itself.
 */
#include "submission.h"

#include "curl_library.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace kelvra {
namespace {

TEST(SubmissionTest, BodyIsCompactJsonOf77Bytes) {
  const std::string checksum =
      "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string body = encodeChecksumJSON(checksum);
  EXPECT_EQ(body, "{\"sha256\":\"" + checksum + "\"}");
  // 11 bytes up to the opening quote of the value, 64 hex digits, and 2 bytes for the closing
  // quote and brace.
  EXPECT_EQ(body.size(), 77u);
  // Anything that is not plain text is escaped, never passed raw.
  EXPECT_EQ(encodeChecksumJSON("a\"b\\c\n\x01"),
            "{\"sha256\":\"a\\\"b\\\\c\\u000a\\u0001\"}");
}

TEST(SubmissionTest, UpperCaseSettingWinsAndEmptyCountsAsUnset) {
  ::unsetenv("KELVRA_TEST_UP");
  ::unsetenv("kelvra_test_up");
  EXPECT_EQ(environmentSetting("KELVRA_TEST_UP", "kelvra_test_up"), std::nullopt);
  ::setenv("kelvra_test_up", "lower", 1);
  EXPECT_EQ(environmentSetting("KELVRA_TEST_UP", "kelvra_test_up"), "lower");
  ::setenv("KELVRA_TEST_UP", "", 1);
  EXPECT_EQ(environmentSetting("KELVRA_TEST_UP", "kelvra_test_up"), "lower");
  ::setenv("KELVRA_TEST_UP", "upper", 1);
  EXPECT_EQ(environmentSetting("KELVRA_TEST_UP", "kelvra_test_up"), "upper");
  // The fallback may be null when the preferred variable is set.
  EXPECT_EQ(environmentSetting("KELVRA_TEST_UP", nullptr), "upper");
  ::unsetenv("KELVRA_TEST_UP");
  ::unsetenv("kelvra_test_up");
}

TEST(SubmissionTest, HttpsClientLoadsOnDemandAndExplainsWhenMissing) {
  std::string error;
  auto library = CurlLibrary::load(curlSoname, error);
  ASSERT_NE(library, nullptr) << error;
  EXPECT_NE(library->api().easy_strerror(CURLE_OK), nullptr);

  auto missing = CurlLibrary::load("libkelvra-no-such-library.so.0", error);
  EXPECT_EQ(missing, nullptr);
  EXPECT_NE(error.find("libkelvra-no-such-library.so.0"), std::string::npos) << error;

  // A library that lacks the functions is refused too.
  auto wrong = CurlLibrary::load("libm.so.6", error);
  EXPECT_EQ(wrong, nullptr);
  // Naming the function tells this refusal from that of a library that was not found.
  EXPECT_NE(error.find("curl_global_init"), std::string::npos) << error;
}

}  // namespace
}  // namespace kelvra
