/*
 * Reads the files of a log over HTTP with libcurl, for callers that know only the LogSource
 * interface. httpSource() checks the root URL, makes one easy handle and has configure() set the
 * options that stay the same; each fetch() then sets only the URL and the place for the body. That
 * handle and its error buffer are shared by the fetches of a source, so they must not run at the
 * same time. Plain http is accepted for loopback hosts alone.
 */
#include "log/audit_http.h"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

#include "address.h"

namespace kelvra::collector::tlog {

namespace {

// Per request: the whole exchange, and the connection with its TLS
// handshake (libcurl waits five minutes for a connection and forever for a
// reply unless told).
constexpr long requestTimeoutMs = 30000;
// Counts within requestTimeoutMs: a connection that takes the full 10 s leaves 20 s for the reply.
constexpr long connectTimeoutMs = 10000;
// No file of a log is near this; a server that sends more is not one.
constexpr std::size_t maxBodyBytes = 1 << 20;

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
// Text from curl_url_get belongs to libcurl's allocator and has to go back through curl_free.
struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

// What writeBody needs for one transfer. The body belongs to fetch()'s caller; tooLarge lets
// fetch() name the real reason, as libcurl itself would report only a write error.
struct Sink {
  std::string* body;
  bool tooLarge = false;
};

extern "C" std::size_t writeBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  // Tested before appending, so the body never grows past 1048576 bytes: with 1040000 held, a
  // chunk of 16384 would make 1056384 and is refused whole. libcurl passes decoded data here, so a
  // small gzip answer that unpacks to too much is stopped as well.
  if (sink->body->size() + n > maxBodyBytes) {
    sink->tooLarge = true;
    return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
  }
  sink->body->append(data, n);
  return n;
}

bool isLoopbackHost(std::string host) {
  if (host == "localhost") return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    // A URL writes an IPv6 host in brackets; "[::1]" becomes "::1" before it is parsed.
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
    // Keeps the first failure. The later options are still set, because each call is made before
    // its result reaches this lambda, but they cannot overwrite rc.
    auto set = [&rc](CURLcode result) {
      if (rc == CURLE_OK) rc = result;
    };
    set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, plainLoopback ? "http" : "https"));
    set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L));
    set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, requestTimeoutMs));
    set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs));
    // A resolver that hangs would otherwise hold the request past its limit.
    set(curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L));
    set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
    set(curl_easy_setopt(h, CURLOPT_USERAGENT, "kelvra-collector-audit/1"));
    set(curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip"));
    set(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer_));
    set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeBody));
    set(curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBodyBytes)));
    // libcurl reads the proxy from https_proxy/HTTPS_PROXY (and NO_PROXY)
    // itself, but not the trusted roots from SSL_CERT_FILE/SSL_CERT_DIR,
    // which OpenSSL's own tools honour: they are handed over here.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
      set(curl_easy_setopt(h, CURLOPT_CAINFO, file));
    }
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) {
      set(curl_easy_setopt(h, CURLOPT_CAPATH, dir));
    }
    // A loopback address is never reached through a proxy.
    if (plainLoopback) set(curl_easy_setopt(h, CURLOPT_PROXY, ""));
    if (rc != CURLE_OK) {
      error = std::string("libcurl refused an option: ") + curl_easy_strerror(rc);
      return false;
    }
    return true;
  }

  // The path must come without a leading slash, since base_ ends in one. Use the body only after
  // Result::found: otherwise it may hold an error page or part of an answer.
  Result fetch(const std::string& path, std::string& body, std::string& error) override {
    CURL* h = handle_.get();
    const std::string url = base_ + path;
    body.clear();
    Sink sink{&body};
    // libcurl may fail without writing a message, and the text of an earlier request must not be
    // reported then.
    errorBuffer_[0] = '\0';
    CURLcode rc = curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Set again for each request, because the pointer from the last fetch() refers to a Sink that
    // is gone.
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    if (rc == CURLE_OK) rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
      error = "GET " + url + ": " +
              (sink.tooLarge || rc == CURLE_FILESIZE_EXCEEDED
                   ? "the answer is larger than any file of a log"
                   : errorBuffer_[0] ? std::string(errorBuffer_) : curl_easy_strerror(rc));
      return Result::failed;
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // An HTTP error status still counts as a completed transfer for libcurl, so it is told apart
    // here. Redirects are not followed, so a 301 ends as failed with its status in the message.
    if (status == 200) return Result::found;
    if (status == 404) return Result::missing;
    error = "GET " + url + ": HTTP status " + std::to_string(status);
    return Result::failed;
  }

  std::string where() const override { return base_; }

 private:
  std::unique_ptr<CURL, EasyDeleter> handle_;
  std::string base_;
  // The handle keeps a pointer to this buffer from configure() on, so the object must stay where
  // it is; httpSource() makes it on the heap and moves only the pointer to it.
  char errorBuffer_[CURL_ERROR_SIZE] = {};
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
  static std::once_flag initialised;
  static CURLcode initResult = CURLE_OK;
  // libcurl's global set-up runs once per process, even with several threads calling. The result
  // is kept, so after a failure later calls report it too instead of going on.
  std::call_once(initialised, [] { initResult = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (initResult != CURLE_OK) {
    error = std::string("libcurl does not start: ") + curl_easy_strerror(initResult);
    return nullptr;
  }
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    error = "--log " + url + " is not a URL";
    return nullptr;
  }
  // Gives an empty string for a part that is absent as well as for one that cannot be read.
  auto part = [&](CURLUPart which) {
    char* text = nullptr;
    if (curl_url_get(parsed.get(), which, &text, 0) != CURLUE_OK) return std::string();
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
  // fetch() appends the file's path to the end of this URL, so after "?x=1" it would land in the
  // query instead of the path.
  if (!part(CURLUPART_QUERY).empty() || !part(CURLUPART_FRAGMENT).empty()) {
    error = "--log " + url + ": the log's root URL has no query or fragment";
    return nullptr;
  }
  std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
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

}  // namespace kelvra::collector::tlog
