/*
 * Checks the parts a checksum submission is made of: its JSON body, settings read from the
 * environment, the typed setter for libcurl options and the loading of libcurl at run time. The
 * static_asserts settle at compile time which argument types an option takes. The tests after them
 * need a real libcurl that loads under curlSoname, but they perform no transfer. The environment
 * test changes variables of the whole process, so it uses names of its own and unsets them before
 * and after.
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
  // 11 bytes for {"sha256":" plus 64 hex digits plus 2 for the closing quote and brace make 77.
  EXPECT_EQ(body.size(), 77u);
  // Anything that is not plain text is escaped, never passed raw.
  EXPECT_EQ(encodeChecksumJSON("a\"b\\c\n\x01"),
            "{\"sha256\":\"a\\\"b\\\\c\\u000a\\u0001\"}");
}

TEST(SubmissionTest, UpperCaseSettingWinsAndEmptyCountsAsUnset) {
  ::unsetenv("KELVRA_TEST_UP");
  ::unsetenv("kelvra_test_up");
  // With neither name set the result is nullopt, not an empty string. The unsetenv calls keep
  // values inherited from the caller's environment out of this check.
  EXPECT_EQ(environmentSetting("KELVRA_TEST_UP", "kelvra_test_up"), std::nullopt);
  ::setenv("kelvra_test_up", "lower", 1);
  EXPECT_EQ(environmentSetting("KELVRA_TEST_UP", "kelvra_test_up"), "lower");
  ::setenv("KELVRA_TEST_UP", "", 1);
  // The empty upper-case value must not hide the lower-case one.
  EXPECT_EQ(environmentSetting("KELVRA_TEST_UP", "kelvra_test_up"), "lower");
  ::setenv("KELVRA_TEST_UP", "upper", 1);
  EXPECT_EQ(environmentSetting("KELVRA_TEST_UP", "kelvra_test_up"), "upper");
  EXPECT_EQ(environmentSetting("KELVRA_TEST_UP", nullptr), "upper");
  ::unsetenv("KELVRA_TEST_UP");
  ::unsetenv("kelvra_test_up");
}

// Whether Options accepts a value of type T for `option`.
template <CURLoption option, typename T>
concept Settable = requires(Options& options, T value) {
  // Only checked for being well formed: no Options is made and set() does not run. A wrong type
  // must therefore be ruled out by the signature of set(); an error inside its body would break
  // the build instead of giving false.
  options.set(Option<option>{""}, value);
};

// Each option takes only its own kind of argument; an int for a long
// option is widened by the setter, before it reaches the varargs.
static_assert(Settable<CURLOPT_HEADEROPT, int>);
static_assert(Settable<CURLOPT_TIMEOUT_MS, long>);
static_assert(Settable<CURLOPT_URL, const char*>);
static_assert(Settable<CURLOPT_HTTPHEADER, curl_slist*>);
static_assert(Settable<CURLOPT_WRITEDATA, void*>);
static_assert(Settable<CURLOPT_WRITEFUNCTION, curl_write_callback>);
static_assert(!Settable<CURLOPT_URL, long>);
static_assert(!Settable<CURLOPT_TIMEOUT_MS, const char*>);
static_assert(!Settable<CURLOPT_TIMEOUT_MS, void*>);
static_assert(!Settable<CURLOPT_WRITEFUNCTION, void*>);
static_assert(!Settable<CURLOPT_WRITEDATA, curl_write_callback>);
static_assert(!Settable<CURLOPT_POSTFIELDSIZE_LARGE, long>);  // takes a curl_off_t

TEST(SubmissionTest, OptionsNameTheFirstOneRefused) {
  std::string error;
  auto library = CurlLibrary::load(curlSoname, error);
  ASSERT_NE(library, nullptr) << error;
  const CurlApi& api = library->api();
  ASSERT_EQ(api.global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  CURL* handle = api.easy_init();
  ASSERT_NE(handle, nullptr);
  {
    // The inner block ends the Options before easy_cleanup frees the handle it works on.
    Options options(api, handle);
    options.set(KELVRA_OPTION(CURLOPT_HEADEROPT), CURLHEADER_SEPARATE);
    options.set(KELVRA_OPTION(CURLOPT_URL), "https://sumy.example/");
    EXPECT_EQ(options.failure(), "");
    options.set(KELVRA_OPTION(CURLOPT_SSLVERSION), 999L);
    // A second refusal must leave the first one's message in place, so that the error names the
    // option that failed first.
    options.set(KELVRA_OPTION(CURLOPT_HTTP_VERSION), 999L);
    EXPECT_EQ(options.failure(), std::string("cannot set CURLOPT_SSLVERSION: ") +
                                     api.easy_strerror(CURLE_BAD_FUNCTION_ARGUMENT));
  }
  api.easy_cleanup(handle);
  api.global_cleanup();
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
  // The C maths library does open, so this refusal has to come from the symbol lookup, and the
  // message has to name the function that was not found.
  EXPECT_EQ(wrong, nullptr);
  EXPECT_NE(error.find("curl_global_init"), std::string::npos) << error;
}

}  // namespace
}  // namespace kelvra
