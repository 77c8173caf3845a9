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
