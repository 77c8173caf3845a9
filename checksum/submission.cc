#include "submission.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "build_config.h"
#include "curl_library.h"
#include "exchange_decision.h"
#include "trusted_roots.h"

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
  explicit CurlGlobal(const CurlApi& api)
      : api_(api), ok_(api.global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) {}
  ~CurlGlobal() {
    if (ok_) api_.global_cleanup();
  }
  CurlGlobal(const CurlGlobal&) = delete;
  CurlGlobal& operator=(const CurlGlobal&) = delete;
  bool ok() const { return ok_; }

 private:
  const CurlApi& api_;
  bool ok_;
};

using Clock = std::chrono::steady_clock;

// Connection set-up: TCP, the proxy's CONNECT and the TLS handshake.
constexpr long connectTimeoutMs = HTTPconnectTimeout * 1000;
constexpr long limitMs = HTTPtimeout * 1000;
constexpr std::string_view requestFailed = "Nie można utworzyć zapytania do serwera";

// What the callbacks learn during one request.
struct Transfer {
  ReplyHead head;
  std::string body;            // of a final reply, at most maxBodyBytes
  std::size_t skipped = 0;     // bytes of a redirect's body, counted, not kept
};

// Header lines arrive one at a time. A C callback: nothing may be thrown
// through libcurl, and returning a short count ends the transfer.
size_t onHeader(char* data, size_t size, size_t count, void* user) noexcept {
  try {
    auto* transfer = static_cast<Transfer*>(user);
    if (readHeaderLine(transfer->head, std::string_view(data, size * count))) {
      transfer->body.clear();
      transfer->skipped = 0;
    }
    return size * count;
  } catch (...) {
    return 0;
  }
}

// Keeps at most maxBodyBytes of a final reply's body and stops the read at
// that point, just as a failed read ends it. A redirect's body is never
// shown, so it is only counted, and a redirect whose body runs past the
// same size is followed without waiting for the rest.
size_t onBody(char* data, size_t size, size_t count, void* user) noexcept {
  try {
    auto* transfer = static_cast<Transfer*>(user);
    std::size_t length = size * count;
    if (isRedirect(transfer->head)) {
      transfer->skipped += length;
      return transfer->skipped > maxBodyBytes ? 0 : length;
    }
    std::size_t room = maxBodyBytes - std::min(maxBodyBytes, transfer->body.size());
    transfer->body.append(data, std::min(length, room));
    return length <= room ? length : 0;
  } catch (...) {
    return 0;  // what came so far is the body
  }
}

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

// A text setting of the handle as it stands (libcurl's built-in default
// until changed), copied, since setting an option frees the old text.
std::optional<std::string> currentPath(const CurlApi& api, CURL* handle, CURLINFO info) {
  char* value = nullptr;
  if (api.easy_getinfo(handle, info, &value) != CURLE_OK || value == nullptr) return std::nullopt;
  return std::string(value);
}

// Where the trusted roots come from: SSL_CERT_FILE and SSL_CERT_DIR when
// set (libcurl reads no CA variables of its own); otherwise the system's
// hashed directory alone when it holds every root of the system's bundle,
// which spares loading the whole bundle (the rule is in trusted_roots.h);
// otherwise libcurl's defaults, bundle and directory.
void chooseTrustedRoots(Options& options, const CurlApi& api, CURL* handle) {
  auto file = environmentSetting("SSL_CERT_FILE", nullptr);
  auto dirs = environmentSetting("SSL_CERT_DIR", nullptr);
  if (file) options.set(KELVRA_OPTION(CURLOPT_CAINFO), file->c_str());
  if (dirs) options.set(KELVRA_OPTION(CURLOPT_CAPATH), dirs->c_str());
  if (file || dirs) return;

  auto bundle = currentPath(api, handle, CURLINFO_CAINFO);
  auto dir = currentPath(api, handle, CURLINFO_CAPATH);
  if (!bundle || !dir || !directoryCoversBundle(*dir, *bundle)) return;
  options.set(KELVRA_OPTION(CURLOPT_CAPATH), dir->c_str());
  // The bundle is a built-in default: only an explicit null unsets it.
  options.set(KELVRA_OPTION(CURLOPT_CAINFO), static_cast<const char*>(nullptr));
}

// The options that hold for every request of the exchange.
std::string configureExchange(const CurlApi& api, CURL* handle, Transfer& transfer,
                              char* errorBuffer, curl_slist* proxyHeaders,
                              const std::string& userAgent) {
  Options options(api, handle);
  options.set(KELVRA_OPTION(CURLOPT_ERRORBUFFER), errorBuffer);
  options.set(KELVRA_OPTION(CURLOPT_NOSIGNAL), 1L);
  // A hung name lookup must not outlast the time limit.
  options.set(KELVRA_OPTION(CURLOPT_QUICK_EXIT), 1L);
  // Only HTTPS, redirects included: an answer over plain HTTP could come
  // from anyone on the school network, and "OK!" must mean the server.
  options.set(KELVRA_OPTION(CURLOPT_PROTOCOLS_STR), "https");
  // Redirects are followed by hand, to follow exactly the statuses meant
  // for it and to drop the body and its headers on the switch to GET.
  options.set(KELVRA_OPTION(CURLOPT_FOLLOWLOCATION), 0L);
  options.set(KELVRA_OPTION(CURLOPT_USERAGENT), userAgent.c_str());
  options.set(KELVRA_OPTION(CURLOPT_ACCEPT_ENCODING), "gzip");
  options.set(KELVRA_OPTION(CURLOPT_SSLVERSION), CURL_SSLVERSION_TLSv1_2);
  options.set(KELVRA_OPTION(CURLOPT_SSL_VERIFYPEER), 1L);
  options.set(KELVRA_OPTION(CURLOPT_SSL_VERIFYHOST), 2L);
  options.set(KELVRA_OPTION(CURLOPT_HEADERFUNCTION), onHeader);
  options.set(KELVRA_OPTION(CURLOPT_HEADERDATA), static_cast<void*>(&transfer));
  options.set(KELVRA_OPTION(CURLOPT_WRITEFUNCTION), onBody);
  options.set(KELVRA_OPTION(CURLOPT_WRITEDATA), static_cast<void*>(&transfer));
  chooseTrustedRoots(options, api, handle);

  // Set both explicitly, or libcurl would also consult ALL_PROXY and let
  // the lower-case variables win.
  auto proxy = environmentSetting("HTTPS_PROXY", "https_proxy");
  auto noProxy = environmentSetting("NO_PROXY", "no_proxy");
  options.set(KELVRA_OPTION(CURLOPT_PROXY), proxy ? proxy->c_str() : "");
  options.set(KELVRA_OPTION(CURLOPT_NOPROXY), noProxy ? noProxy->c_str() : "");
  // The proxy sees only the CONNECT with Host and User-Agent, and its
  // answer is kept out of the header callback.
  options.set(KELVRA_OPTION(CURLOPT_HEADEROPT), CURLHEADER_SEPARATE);
  options.set(KELVRA_OPTION(CURLOPT_PROXYHEADER), proxyHeaders);
  options.set(KELVRA_OPTION(CURLOPT_SUPPRESS_CONNECT_HEADERS), 1L);
  return options.failure();
}

// The options of one request: its URL, method and what is left of the
// exchange's time.
std::string configureRequest(const CurlApi& api, CURL* handle, const std::string& url,
                             Method method, const std::string& payload, curl_slist* headers,
                             long msLeft) {
  Options options(api, handle);
  options.set(KELVRA_OPTION(CURLOPT_URL), url.c_str());
  if (method == Method::post) {
    options.set(KELVRA_OPTION(CURLOPT_POSTFIELDS), payload.c_str());
    options.set(KELVRA_OPTION(CURLOPT_POSTFIELDSIZE), static_cast<long>(payload.size()));
  } else {
    options.set(KELVRA_OPTION(CURLOPT_HTTPGET), 1L);
  }
  options.set(KELVRA_OPTION(CURLOPT_HTTPHEADER), headers);
  options.set(KELVRA_OPTION(CURLOPT_TIMEOUT_MS), msLeft);
  options.set(KELVRA_OPTION(CURLOPT_CONNECTTIMEOUT_MS), std::min(msLeft, connectTimeoutMs));
  return options.failure();
}

// The cause of a failed request in plain words: the time limits in our own
// (libcurl counts its milliseconds from the last request, not from the
// start of the exchange), else libcurl's own detailed text.
std::string describeFailure(const CurlApi& api, CURL* handle, CURLcode rc,
                            const char* errorBuffer, bool limitReached) {
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    if (limitReached) {
      return "no reply within the time limit of " + std::to_string(HTTPtimeout) + " s";
    }
    // Nothing was sent yet, so it was the connection that took too long.
    curl_off_t pretransfer = 0;
    if (api.easy_getinfo(handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) == CURLE_OK &&
        pretransfer == 0) {
      return "no connection within the time limit of " + std::to_string(HTTPconnectTimeout) +
             " s";
    }
  }
  if (errorBuffer[0] != '\0') return errorBuffer;
  return api.easy_strerror(rc);
}

// The absolute URL that `location` names, read relative to `base` as a
// browser would (blanks and other raw bytes are percent-encoded).
std::optional<std::string> resolveLocation(const CurlApi& api, std::string_view base,
                                           std::string_view location) {
  CurlUrl parsed(api.url(), CurlUrlDeleter{&api});
  std::string baseText(base), locationText(location);
  if (!parsed || api.url_set(parsed.get(), CURLUPART_URL, baseText.c_str(), 0) != CURLUE_OK ||
      api.url_set(parsed.get(), CURLUPART_URL, locationText.c_str(),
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

  // With SSLKEYLOGFILE set, libcurl would write the TLS session secrets to
  // that file; nobody should find them there. Removed before libcurl and
  // the TLS library start.
  ::unsetenv("SSLKEYLOGFILE");
  // The first call into libcurl, ahead of any other (curl_url included).
  CurlGlobal global(api);
  if (!global.ok() || !isHttpsUrl(api, url)) return std::string(requestFailed);

  // Everything the handle points at is declared before it, so that it
  // outlives every transfer and the handle's cleanup.
  Transfer transfer;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  const std::string userAgent = "kelvra-checksum/" + std::string(programVersion);
  auto postHeaders =
      headerList(api, {"Content-Type: application/json", "Accept:", "Expect:"});
  auto getHeaders = headerList(api, {"Accept:", "Expect:"});
  auto proxyHeaders = headerList(api, {"Proxy-Connection:"});
  if (!postHeaders || !getHeaders || !proxyHeaders) return std::string(requestFailed);
  CurlEasy handle(api.easy_init(), CurlEasyDeleter{&api});
  if (!handle) return std::string(requestFailed);

  std::string failure = configureExchange(api, handle.get(), transfer, errorBuffer,
                                          proxyHeaders->get(), userAgent);
  if (!failure.empty()) return failureLine(url, failure);

  const auto start = Clock::now();
  auto elapsedMs = [&start] {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  };
  auto resolve = [&api](std::string_view base, std::string_view location) {
    return resolveLocation(api, base, location);
  };
  Method method = Method::post;
  for (int request = 1;; ++request) {
    long msLeft = std::max(1L, limitMs - elapsedMs());
    failure = configureRequest(api, handle.get(), url, method, payload,
                               method == Method::post ? postHeaders->get() : getHeaders->get(),
                               msLeft);
    if (!failure.empty()) return failureLine(url, failure);

    transfer = Transfer{};
    errorBuffer[0] = '\0';
    CURLcode rc = api.easy_perform(handle.get());
    std::string cause;
    if (rc != CURLE_OK) {
      bool limitReached = elapsedMs() + 100 >= limitMs;
      cause = describeFailure(api, handle.get(), rc, errorBuffer, limitReached);
    }

    NextStep next = decideNextStep(
        SeenReply{transfer.head, transfer.body, cause, request, method, url}, resolve);
    if (!next.url) return next.line;
    url = std::move(*next.url);
    method = next.method;
  }
}

}  // namespace

void sendChecksumOverInternet(std::string checksum, std::ostream& out) {
  out << exchangeChecksum(checksum) << '\n' << std::flush;
}

}  // namespace kelvra
