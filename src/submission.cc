#include "submission.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>

#include "build_config.h"
#include "curl_library.h"

namespace kelvra {

namespace {

struct CurlEasyDeleter {
  const CurlApi* api;
  void operator()(CURL* handle) const { api->easy_cleanup(handle); }
};
struct CurlSlistDeleter {
  const CurlApi* api;
  void operator()(curl_slist* list) const { api->slist_free_all(list); }
};
struct CurlUrlDeleter {
  const CurlApi* api;
  void operator()(CURLU* url) const { api->url_cleanup(url); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// libcurl's global state, for the length of one exchange. The program is
// single-threaded, so setting it up here rather than at start-up is safe
// and keeps runs that send nothing free of its cost.
class CurlGlobal {
 public:
  explicit CurlGlobal(const CurlApi& api) : api_(api) {
    // With SSLKEYLOGFILE set, libcurl would write the TLS session secrets
    // to that file; nobody should find them there.
    ::unsetenv("SSLKEYLOGFILE");
    ok_ = api_.global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  }
  ~CurlGlobal() {
    if (ok_) api_.global_cleanup();
  }
  CurlGlobal(const CurlGlobal&) = delete;
  CurlGlobal& operator=(const CurlGlobal&) = delete;
  bool ok() const { return ok_; }

 private:
  const CurlApi& api_;
  bool ok_ = false;
};

using Clock = std::chrono::steady_clock;

// Connection set-up: TCP, the proxy's CONNECT and the TLS handshake.
constexpr long connectTimeoutMs = HTTPconnectTimeout * 1000;
constexpr std::string_view requestFailed = "Nie można utworzyć zapytania do serwera";

// What the header callback learns about the reply of one request.
struct Reply {
  int status = 0;         // of the latest status line
  bool headDone = false;  // the head of a final (non-1xx) reply has ended
  std::string location;   // its Location header, as sent
  std::string body;       // the body received so far
};

// The value of `line` when it is the header `name` (given in lower case).
std::optional<std::string_view> headerValue(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return std::nullopt;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return std::nullopt;
  }
  std::string_view value = line.substr(name.size() + 1);
  constexpr std::string_view blanks = " \t\r\n";
  auto first = value.find_first_not_of(blanks);
  if (first == std::string_view::npos) return std::string_view{};
  return value.substr(first, value.find_last_not_of(blanks) - first + 1);
}

// Header lines arrive one at a time: a status line starts a new head (also
// after an interim 1xx reply), the blank line ends it.
size_t onHeader(char* data, size_t size, size_t count, void* user) noexcept {
  auto* reply = static_cast<Reply*>(user);
  std::string_view line(data, size * count);
  try {
    if (auto status = parseStatusLine(line)) {
      reply->status = *status;
      reply->headDone = false;
      reply->location.clear();
      reply->body.clear();
    } else if ((line == "\r\n" || line == "\n") && reply->status >= 200) {
      reply->headDone = true;
    } else if (auto location = headerValue(line, "location"); location && !reply->headDone) {
      reply->location = *location;
    }
  } catch (const std::bad_alloc&) {
    return 0;  // ends the transfer
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) noexcept {
  auto* reply = static_cast<Reply*>(user);
  try {
    reply->body.append(data, size * count);
  } catch (const std::bad_alloc&) {
    return 0;  // ends the transfer; what came so far is the body
  }
  return size * count;
}

// Sets options one after another and keeps the first failure, naming the
// option, so that the caller checks once.
class Options {
 public:
  Options(const CurlApi& api, CURL* handle) : api_(api), handle_(handle) {}

  template <typename T>
  void set(CURLoption option, const char* name, T value) {
    if (!failure_.empty()) return;
    CURLcode rc = api_.easy_setopt(handle_, option, value);
    if (rc != CURLE_OK) {
      failure_ = std::string("cannot set ") + name + ": " + api_.easy_strerror(rc);
    }
  }
  const std::string& failure() const { return failure_; }

 private:
  const CurlApi& api_;
  CURL* handle_;
  std::string failure_;
};

#define KELVRA_SET(options, option, value) (options).set(option, #option, value)

// Builds a header list; nothing when memory runs out.
std::optional<CurlSlist> headerList(const CurlApi& api,
                                    std::initializer_list<const char*> lines) {
  CurlSlist list(nullptr, CurlSlistDeleter{&api});
  for (const char* line : lines) {
    curl_slist* grown = api.slist_append(list.get(), line);
    if (grown == nullptr) return std::nullopt;
    (void)list.release();
    list.reset(grown);
  }
  return list;
}

// The options that hold for every request of the exchange.
std::string configureExchange(const CurlApi& api, CURL* handle, Reply& reply, char* errorBuffer,
                              const curl_slist* proxyHeaders,
                              const std::string& userAgent) {
  Options options(api, handle);
  KELVRA_SET(options, CURLOPT_ERRORBUFFER, errorBuffer);
  KELVRA_SET(options, CURLOPT_NOSIGNAL, 1L);
  // A hung name lookup must not outlast the time limit.
  KELVRA_SET(options, CURLOPT_QUICK_EXIT, 1L);
  // Only HTTPS, redirects included: an answer over plain HTTP could come
  // from anyone on the school network, and "OK!" must mean the server.
  KELVRA_SET(options, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects are followed by hand, to follow exactly the statuses meant
  // for it and to drop the body and its headers on the switch to GET.
  KELVRA_SET(options, CURLOPT_FOLLOWLOCATION, 0L);
  KELVRA_SET(options, CURLOPT_USERAGENT, userAgent.c_str());
  KELVRA_SET(options, CURLOPT_ACCEPT_ENCODING, "gzip");
  KELVRA_SET(options, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  KELVRA_SET(options, CURLOPT_SSL_VERIFYPEER, 1L);
  KELVRA_SET(options, CURLOPT_SSL_VERIFYHOST, 2L);
  KELVRA_SET(options, CURLOPT_HEADERFUNCTION, onHeader);
  KELVRA_SET(options, CURLOPT_HEADERDATA, static_cast<void*>(&reply));
  KELVRA_SET(options, CURLOPT_WRITEFUNCTION, onBody);
  KELVRA_SET(options, CURLOPT_WRITEDATA, static_cast<void*>(&reply));

  // libcurl reads no CA variables of its own; these two replace its
  // default bundle and directory when set.
  if (auto file = environmentSetting("SSL_CERT_FILE", nullptr)) {
    KELVRA_SET(options, CURLOPT_CAINFO, file->c_str());
  }
  if (auto dirs = environmentSetting("SSL_CERT_DIR", nullptr)) {
    KELVRA_SET(options, CURLOPT_CAPATH, dirs->c_str());
  }

  // Set both explicitly, or libcurl would also consult ALL_PROXY and let
  // the lower-case variables win.
  auto proxy = environmentSetting("HTTPS_PROXY", "https_proxy");
  auto noProxy = environmentSetting("NO_PROXY", "no_proxy");
  KELVRA_SET(options, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  KELVRA_SET(options, CURLOPT_NOPROXY, noProxy ? noProxy->c_str() : "");
  // The proxy sees only the CONNECT with Host and User-Agent, and its
  // answer is kept out of the header callback.
  KELVRA_SET(options, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
  KELVRA_SET(options, CURLOPT_PROXYHEADER, proxyHeaders);
  KELVRA_SET(options, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  return options.failure();
}

// The options of one request: its URL, method and what is left of the
// exchange's time.
std::string configureRequest(const CurlApi& api, CURL* handle, const std::string& url,
                             bool post,
                             const std::string& payload, const curl_slist* headers,
                             long msLeft) {
  Options options(api, handle);
  KELVRA_SET(options, CURLOPT_URL, url.c_str());
  if (post) {
    KELVRA_SET(options, CURLOPT_POSTFIELDS, payload.c_str());
    KELVRA_SET(options, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  } else {
    KELVRA_SET(options, CURLOPT_HTTPGET, 1L);
  }
  KELVRA_SET(options, CURLOPT_HTTPHEADER, headers);
  KELVRA_SET(options, CURLOPT_TIMEOUT_MS, msLeft);
  KELVRA_SET(options, CURLOPT_CONNECTTIMEOUT_MS, std::min(msLeft, connectTimeoutMs));
  return options.failure();
}

std::string failureLine(std::string_view url, std::string_view cause) {
  std::string line = "Wystąpił błąd: Post \"";
  line += url;
  line += "\": ";
  line += cause;
  return line;
}

// The cause of a failed request in plain words: libcurl's own detailed
// text where it has one.
std::string describeFailure(const CurlApi& api, CURLcode rc, const char* errorBuffer,
                            bool limitReached) {
  if (rc == CURLE_OPERATION_TIMEDOUT && limitReached) {
    return "no reply within the time limit of " + std::to_string(HTTPtimeout) + " s";
  }
  if (errorBuffer[0] != '\0') return errorBuffer;
  return api.easy_strerror(rc);
}

// The absolute URL that `location` names, read relative to `base` as a
// browser would (blanks and other raw bytes are percent-encoded).
std::optional<std::string> resolveLocation(const CurlApi& api, const std::string& base,
                                           const std::string& location) {
  CurlUrl parsed(api.url(), CurlUrlDeleter{&api});
  if (!parsed || api.url_set(parsed.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      api.url_set(parsed.get(), CURLUPART_URL, location.c_str(),
                  CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return std::nullopt;
  }
  char* resolved = nullptr;
  if (api.url_get(parsed.get(), CURLUPART_URL, &resolved, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  std::string text(resolved);
  api.free(resolved);
  return text;
}

bool isHttpsUrl(const CurlApi& api, std::string_view url) {
  CurlUrl parsed(api.url(), CurlUrlDeleter{&api});
  if (!parsed) return false;
  std::string text(url);
  if (api.url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return false;
  }
  char* scheme = nullptr;
  if (api.url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
    return false;
  }
  bool https = std::string_view(scheme) == "https";
  api.free(scheme);
  return https;
}

}  // namespace

std::string encodeChecksumJSON(std::string_view checksum) {
  std::string json = "{\"sha256\":\"";
  for (char c : checksum) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      json += '\\';
      json += c;
    } else if (byte < 0x20) {
      constexpr char hex[] = "0123456789abcdef";
      json += "\\u00";
      json += hex[byte >> 4];
      json += hex[byte & 0x0F];
    } else {
      json += c;
    }
  }
  json += "\"}";
  return json;
}

std::optional<int> parseStatusLine(std::string_view line) {
  if (line.substr(0, 5) != "HTTP/") return std::nullopt;
  auto blank = line.find(' ');
  if (blank == std::string_view::npos || line.size() < blank + 4) return std::nullopt;
  int status = 0;
  for (char c : line.substr(blank + 1, 3)) {
    if (c < '0' || c > '9') return std::nullopt;
    status = status * 10 + (c - '0');
  }
  return status;
}

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

std::optional<std::string> environmentSetting(const char* preferred,
                                              const char* fallback) {
  for (const char* name : {preferred, fallback}) {
    if (name == nullptr) continue;
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return std::string(value);
  }
  return std::nullopt;
}

namespace {

// Carries out the exchange and gives the one line that tells its outcome.
std::string exchangeChecksum(const std::string& checksum) {
  const std::string payload = encodeChecksumJSON(checksum);
  std::string url(serverURL);

  std::string loadError;
  auto library = CurlLibrary::load(curlSoname, loadError);
  if (!library) return failureLine(url, "HTTPS client unavailable: " + loadError);
  const CurlApi& api = library->api();
  if (!isHttpsUrl(api, url)) return std::string(requestFailed);

  CurlGlobal global(api);
  // Declared before the handle: the lists must outlive every transfer.
  auto postHeaders =
      headerList(api, {"Content-Type: application/json", "Accept:", "Expect:"});
  auto getHeaders = headerList(api, {"Accept:", "Expect:"});
  auto proxyHeaders = headerList(api, {"Proxy-Connection:"});
  CurlEasy handle(global.ok() ? api.easy_init() : nullptr, CurlEasyDeleter{&api});
  if (!handle || !postHeaders || !getHeaders || !proxyHeaders) {
    return std::string(requestFailed);
  }

  Reply reply;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  const std::string userAgent = "kelvra-checksum/" + std::string(programVersion);
  std::string failure = configureExchange(api, handle.get(), reply, errorBuffer,
                                          proxyHeaders->get(), userAgent);
  if (!failure.empty()) return failureLine(url, failure);

  const auto start = Clock::now();
  const long limitMs = HTTPtimeout * 1000;
  auto elapsedMs = [&start] {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  };
  bool post = true;
  for (int request = 1;; ++request) {
    long msLeft = std::max(1L, limitMs - elapsedMs());
    failure = configureRequest(api, handle.get(), url, post, payload,
                               post ? postHeaders->get() : getHeaders->get(), msLeft);
    if (!failure.empty()) return failureLine(url, failure);

    reply = Reply{};
    errorBuffer[0] = '\0';
    CURLcode rc = api.easy_perform(handle.get());

    // A redirect status without a Location is a final reply like any other.
    bool redirect =
        reply.headDone && isRedirectStatus(reply.status) && !reply.location.empty();
    if (!redirect) {
      // The head of the final reply arrived: whatever stopped the body
      // after that (the time limit included), what came of it is the answer.
      if (reply.headDone) {
        return (reply.status == 200 ? "OK! Odpowiedź serwera: " : "Błąd! Odpowiedź serwera: ") +
               reply.body;
      }
      if (rc == CURLE_OK) return failureLine(url, "no reply from the server");
      bool limitReached = elapsedMs() + 100 >= limitMs;
      return failureLine(url, describeFailure(api, rc, errorBuffer, limitReached));
    }

    // The body of a redirect is of no interest, so a failure while it was
    // coming does not keep the client from going on.
    auto target = resolveLocation(api, url, reply.location);
    if (!target) {
      return failureLine(url, "invalid redirect location \"" + reply.location + "\"");
    }
    if (request == maxRequests) return failureLine(*target, "stopped after " + std::to_string(maxRequests) + " redirects");
    if (!isHttpsUrl(api, *target)) {
      return failureLine(*target, "redirect to an address without HTTPS refused");
    }
    url = *target;
    // 307 and 308 repeat the request as it was; the others go on with GET.
    if (reply.status != 307 && reply.status != 308) post = false;
  }
}

}  // namespace

void sendChecksumOverInternet(std::string checksum, std::ostream& out) {
  out << exchangeChecksum(checksum) << '\n' << std::flush;
}

}  // namespace kelvra
