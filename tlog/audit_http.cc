#include "tlog/audit_http.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "ip_address.h"

namespace kelvra::tlog {

namespace {

// libcurl is loaded when an audit reads a URL, not linked: the server, in
// the same executable, never maps it and its thirty-odd libraries, and the
// package needs it only for this.
struct CurlFunctions {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_url) url;
  decltype(&curl_url_set) url_set;
  decltype(&curl_url_get) url_get;
  decltype(&curl_url_cleanup) url_cleanup;
  decltype(&curl_free) free;
};

CurlFunctions curlApi{};

template <typename Function>
bool lookUp(void* library, const char* name, Function& function, std::string& error) {
  ::dlerror();
  void* symbol = ::dlsym(library, name);
  if (symbol == nullptr) {
    const char* why = ::dlerror();
    error = why != nullptr ? why : std::string(name) + ": symbol not found";
    return false;
  }
  // POSIX guarantees that a data pointer from dlsym converts to a function
  // pointer.
  function = reinterpret_cast<Function>(symbol);
  return true;
}

// Loads libcurl (the OpenSSL build, libcurl.so.4) once, with
// curl_global_init; it stays mapped for the rest of the process (the TLS
// library keeps exit handlers of its own). False with `error` when it is
// missing or does not start.
bool loadCurl(std::string& error) {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    // RTLD_NODELETE: never unmapped, even by a dlclose.
    void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (library == nullptr) {
      const char* why = ::dlerror();
      failure = "reading a log over HTTPS needs libcurl (Debian's libcurl4): " +
                std::string(why != nullptr ? why : "libcurl.so.4 cannot be loaded");
      return;
    }
    CurlFunctions api{};
    std::string why;
    bool found = lookUp(library, "curl_global_init", api.global_init, why) &&
                 lookUp(library, "curl_easy_init", api.easy_init, why) &&
                 lookUp(library, "curl_easy_cleanup", api.easy_cleanup, why) &&
                 lookUp(library, "curl_easy_setopt", api.easy_setopt, why) &&
                 lookUp(library, "curl_easy_perform", api.easy_perform, why) &&
                 lookUp(library, "curl_easy_getinfo", api.easy_getinfo, why) &&
                 lookUp(library, "curl_easy_strerror", api.easy_strerror, why) &&
                 lookUp(library, "curl_url", api.url, why) &&
                 lookUp(library, "curl_url_set", api.url_set, why) &&
                 lookUp(library, "curl_url_get", api.url_get, why) &&
                 lookUp(library, "curl_url_cleanup", api.url_cleanup, why) &&
                 lookUp(library, "curl_free", api.free, why);
    if (!found) {
      failure = "libcurl.so.4 lacks what the audit uses: " + why;
      return;
    }
    CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) {
      failure = std::string("libcurl does not start: ") + api.easy_strerror(rc);
      return;
    }
    curlApi = api;
  });
  error = failure;
  return failure.empty();
}

// Per request: the whole exchange, and the connection with its TLS
// handshake (libcurl waits five minutes for a connection and forever for a
// reply unless told).
constexpr long requestTimeoutMs = 30000;
constexpr long connectTimeoutMs = 10000;
// No file of a log is near this; a server that sends more is not one.
constexpr std::size_t maxBodyBytes = 1 << 20;
// Nor is any answer's header near this. libcurl takes lines of up to
// 100 KiB and ends a longer one as if memory had run out.
constexpr std::size_t maxHeaderBytes = 64 << 10;

struct EasyDeleter {
  void operator()(CURL* handle) const { curlApi.easy_cleanup(handle); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curlApi.url_cleanup(url); }
};
struct CurlTextDeleter {
  void operator()(char* text) const { curlApi.free(text); }
};

struct Sink {
  std::string* body;
  bool tooLarge = false;
  std::size_t headerBytes = 0;  // of the answer being read
  bool headerTooLarge = false;
  bool headerDone = false;      // its blank line came
};

extern "C" std::size_t writeBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (sink->body->size() + n > maxBodyBytes) {
    sink->tooLarge = true;
    return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
  }
  sink->body->append(data, n);
  return n;
}

extern "C" std::size_t readHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  // An interim answer (100 Continue) or one before a redirect starts a
  // header of its own; only the last counts.
  if (sink->headerDone) {
    sink->headerDone = false;
    sink->headerBytes = 0;
  }
  sink->headerBytes += n;
  if (sink->headerBytes > maxHeaderBytes) {
    sink->headerTooLarge = true;
    return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
  }
  if (n <= 2 && (n == 0 || data[0] == '\r' || data[0] == '\n')) sink->headerDone = true;
  return n;
}

bool isLoopbackHost(std::string host) {
  if (host == "localhost") return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto address = parseIPAddress(host);
  if (!address) return false;
  return address->canonical == "::1" || address->canonical.starts_with("127.");
}

class HttpSource final : public LogSource {
 public:
  HttpSource(std::unique_ptr<CURL, EasyDeleter> handle, std::string base)
      : handle_(std::move(handle)), base_(std::move(base)) {}

  // Sets the options every request shares; false, with `error`, when
  // libcurl refuses one.
  bool configure(bool plainLoopback, std::string& error) {
    CURL* h = handle_.get();
    CURLcode rc = CURLE_OK;
    auto set = [&rc](CURLcode result) {
      if (rc == CURLE_OK) rc = result;
    };
    set(curlApi.easy_setopt(h, CURLOPT_PROTOCOLS_STR, plainLoopback ? "http" : "https"));
    set(curlApi.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L));
    set(curlApi.easy_setopt(h, CURLOPT_TIMEOUT_MS, requestTimeoutMs));
    set(curlApi.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs));
    // A resolver that hangs would otherwise hold the request past its limit.
    set(curlApi.easy_setopt(h, CURLOPT_QUICK_EXIT, 1L));
    set(curlApi.easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
    set(curlApi.easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
    set(curlApi.easy_setopt(h, CURLOPT_USERAGENT, "kelvra-collector-audit/1"));
    set(curlApi.easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip"));
    set(curlApi.easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer_));
    set(curlApi.easy_setopt(h, CURLOPT_WRITEFUNCTION, writeBody));
    set(curlApi.easy_setopt(h, CURLOPT_HEADERFUNCTION, readHeader));
    set(curlApi.easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBodyBytes)));
    // libcurl reads the proxy from https_proxy/HTTPS_PROXY (and NO_PROXY)
    // itself, but not the trusted roots from SSL_CERT_FILE/SSL_CERT_DIR,
    // which OpenSSL's own tools honour: they are handed over here.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
      set(curlApi.easy_setopt(h, CURLOPT_CAINFO, file));
    }
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) {
      set(curlApi.easy_setopt(h, CURLOPT_CAPATH, dir));
    }
    // A loopback address is never reached through a proxy.
    if (plainLoopback) set(curlApi.easy_setopt(h, CURLOPT_PROXY, ""));
    if (rc != CURLE_OK) {
      error = std::string("libcurl refused an option: ") + curlApi.easy_strerror(rc);
      return false;
    }
    return true;
  }

  Result fetch(const std::string& path, std::string& body, std::string& error) override {
    CURL* h = handle_.get();
    const std::string url = base_ + path;
    body.clear();
    Sink sink{&body};
    errorBuffer_[0] = '\0';
    CURLcode rc = curlApi.easy_setopt(h, CURLOPT_URL, url.c_str());
    if (rc == CURLE_OK) rc = curlApi.easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    if (rc == CURLE_OK) rc = curlApi.easy_setopt(h, CURLOPT_HEADERDATA, &sink);
    if (rc == CURLE_OK) {
      rc = curlApi.easy_setopt(h, CURLOPT_TIMEOUT_MS, std::min(requestTimeoutMs, timeLeftMs_));
    }
    if (rc == CURLE_OK) rc = curlApi.easy_perform(h);
    if (rc != CURLE_OK) {
      std::string why;
      if (sink.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
        why = "the answer is larger than any file of a log";
      } else if (sink.headerTooLarge) {
        why = "the answer's header is over " + std::to_string(maxHeaderBytes >> 10) +
              " KiB, larger than any log's";
      } else if (rc == CURLE_OUT_OF_MEMORY && !sink.headerDone) {
        // What libcurl reports for a header line over its limit, without a
        // word in the error buffer.
        why = "the answer's header has a line over 100 KiB, more than libcurl takes (or "
              "memory ran out)";
      } else {
        why = errorBuffer_[0] ? std::string(errorBuffer_) : curlApi.easy_strerror(rc);
      }
      error = "GET " + url + ": " + why;
      return Result::failed;
    }
    long status = 0;
    curlApi.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status == 200) return Result::found;
    if (status == 404) return Result::missing;
    error = "GET " + url + ": HTTP status " + std::to_string(status);
    return Result::failed;
  }

  void limitTime(std::chrono::milliseconds left) override {
    // At least a millisecond: 0 would be no limit at all to libcurl.
    timeLeftMs_ = std::max<long>(1, static_cast<long>(std::min<std::int64_t>(
                                        left.count(), requestTimeoutMs)));
  }

  std::string where() const override { return base_; }

 private:
  std::unique_ptr<CURL, EasyDeleter> handle_;
  std::string base_;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
  long timeLeftMs_ = requestTimeoutMs;
};

}  // namespace

bool looksLikeUrl(const std::string& argument) {
  auto colon = argument.find("://");
  if (colon == std::string::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = argument[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  return true;
}

std::unique_ptr<LogSource> httpSource(const std::string& url, std::string& error) {
  if (!loadCurl(error)) return nullptr;
  std::unique_ptr<CURLU, UrlDeleter> parsed(curlApi.url());
  if (!parsed || curlApi.url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    error = "--log " + url + " is not a URL";
    return nullptr;
  }
  auto part = [&](CURLUPart which) {
    char* text = nullptr;
    if (curlApi.url_get(parsed.get(), which, &text, 0) != CURLUE_OK) return std::string();
    std::unique_ptr<char, CurlTextDeleter> owned(text);
    return std::string(text);
  };
  const std::string scheme = part(CURLUPART_SCHEME);
  const std::string host = part(CURLUPART_HOST);
  bool plainLoopback = false;
  if (scheme == "http") {
    if (!isLoopbackHost(host)) {
      error = "--log " + url + ": only https:// is read, http:// only from a loopback address";
      return nullptr;
    }
    plainLoopback = true;
  } else if (scheme != "https") {
    error = "--log " + url + ": only https:// URLs are read";
    return nullptr;
  }
  if (!part(CURLUPART_QUERY).empty() || !part(CURLUPART_FRAGMENT).empty()) {
    error = "--log " + url + ": the log's root URL has no query or fragment";
    return nullptr;
  }
  std::unique_ptr<CURL, EasyDeleter> handle(curlApi.easy_init());
  if (!handle) {
    error = "libcurl cannot make a handle";
    return nullptr;
  }
  std::string base = url;
  if (base.back() != '/') base += '/';
  auto source = std::make_unique<HttpSource>(std::move(handle), std::move(base));
  if (!source->configure(plainLoopback, error)) return nullptr;
  return source;
}

}  // namespace kelvra::tlog
