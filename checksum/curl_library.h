// libcurl, loaded at run time. Most runs only print a checksum; loading
// libcurl and its thirty-odd dependencies at start-up would cost such a
// run several times what the checksum does, so the submission loads it
// when the contestant has said yes.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

namespace kelvra {

/// The libcurl functions the submission uses.
struct CurlApi {
  decltype(&curl_global_init) global_init;
  decltype(&curl_global_cleanup) global_cleanup;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_url) url;
  decltype(&curl_url_set) url_set;
  decltype(&curl_url_get) url_get;
  decltype(&curl_url_cleanup) url_cleanup;
  decltype(&curl_free) free;
};

/// An option of the easy handle, with its name for the failure message.
/// libcurl numbers its options by the type of their argument
/// (CURLOPTTYPE_*), which the setters of Options check at compile time.
template <CURLoption option>
struct Option {
  const char* name;
};
#define KELVRA_OPTION(option) ::kelvra::Option<option> { #option }

inline constexpr bool takesLong(CURLoption option) { return option < CURLOPTTYPE_OBJECTPOINT; }
inline constexpr bool takesPointer(CURLoption option) {
  return option >= CURLOPTTYPE_OBJECTPOINT && option < CURLOPTTYPE_FUNCTIONPOINT;
}
inline constexpr bool takesFunction(CURLoption option) {
  return option >= CURLOPTTYPE_FUNCTIONPOINT && option < CURLOPTTYPE_OFF_T;
}

/// Sets options one after another and keeps the first failure, naming the
/// option, so that the caller checks once. curl_easy_setopt reads its
/// argument through varargs as exactly the type the option takes, so each
/// kind of argument has a setter of its own that passes that type: a long
/// (an int argument is converted here, not read as a long), a text, a
/// header list, a pointer handed back to a callback, or a callback.
class Options {
 public:
  Options(const CurlApi& api, CURL* handle) : api_(api), handle_(handle) {}

  template <CURLoption option>
    requires(takesLong(option))
  void set(Option<option> which, long value) {
    apply(which.name, api_.easy_setopt(handle_, option, value));
  }
  // libcurl reads a char* and only reads through it (or, for
  // CURLOPT_ERRORBUFFER, writes into the caller's buffer).
  template <CURLoption option>
    requires(takesPointer(option))
  void set(Option<option> which, const char* text) {
    apply(which.name, api_.easy_setopt(handle_, option, const_cast<char*>(text)));
  }
  template <CURLoption option>
    requires(takesPointer(option))
  void set(Option<option> which, curl_slist* list) {
    apply(which.name, api_.easy_setopt(handle_, option, list));
  }
  template <CURLoption option>
    requires(takesPointer(option))
  void set(Option<option> which, void* callbackData) {
    apply(which.name, api_.easy_setopt(handle_, option, callbackData));
  }
  template <CURLoption option>
    requires(takesFunction(option))
  void set(Option<option> which, curl_write_callback callback) {
    apply(which.name, api_.easy_setopt(handle_, option, callback));
  }

  const std::string& failure() const { return failure_; }

 private:
  void apply(const char* name, CURLcode rc) {
    if (rc != CURLE_OK && failure_.empty()) {
      failure_ = std::string("cannot set ") + name + ": " + api_.easy_strerror(rc);
    }
  }

  const CurlApi& api_;
  CURL* handle_;
  std::string failure_;
};

/// The shared object that holds libcurl built against OpenSSL.
inline constexpr const char* curlSoname = "libcurl.so.4";

/// A loaded libcurl. It stays mapped for the rest of the process, since
/// the TLS library it brings in keeps exit handlers of its own.
class CurlLibrary {
 public:
  /// Loads `soname` and looks up every function; on failure returns null
  /// and puts the loader's explanation into `error`.
  static std::unique_ptr<CurlLibrary> load(const char* soname, std::string& error);

  ~CurlLibrary();
  CurlLibrary(const CurlLibrary&) = delete;
  CurlLibrary& operator=(const CurlLibrary&) = delete;

  const CurlApi& api() const { return api_; }

 private:
  CurlLibrary(void* handle, const CurlApi& api) : handle_(handle), api_(api) {}
  void* handle_;
  CurlApi api_;
};

}  // namespace kelvra
