// The submission: posts the checksum to the collection server over HTTPS
// and prints the server's answer, or the one line that says what failed.
//
// One exchange is at most ten requests (the first and up to nine
// redirects) within one time limit. The proxy comes from HTTPS_PROXY (else
// https_proxy) unless NO_PROXY (else no_proxy) excludes the server;
// SSL_CERT_FILE and SSL_CERT_DIR replace the default trusted roots.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace kelvra {

/// Posts {"sha256":"<checksum>"} to the collection server and prints the
/// outcome to `out`. Nothing is retried and nothing is returned.
void sendChecksumOverInternet(std::string checksum, std::ostream& out);

/// The request body: a JSON object with the single key "sha256", no blanks.
std::string encodeChecksumJSON(std::string_view checksum);

/// The status code of an HTTP status line ("HTTP/1.1 200 OK", "HTTP/2 404"),
/// or nothing when `line` is not one.
std::optional<int> parseStatusLine(std::string_view line);

/// True for the statuses that send the client on to their Location.
bool isRedirectStatus(int status);

/// The first of two environment variables that is set and not empty.
std::optional<std::string> environmentSetting(const char* preferred,
                                              const char* fallback);

}  // namespace kelvra
