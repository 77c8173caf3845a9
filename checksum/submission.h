// The submission: posts the checksum to the collection server over HTTPS
// and prints the server's answer, or the one line that says what failed.
//
// One exchange is at most `maxRequests` requests (the first and the
// redirects after it) within `HTTPtimeout` seconds. The proxy comes from
// HTTPS_PROXY (else https_proxy) unless NO_PROXY (else no_proxy) excludes
// the server; SSL_CERT_FILE and SSL_CERT_DIR replace the default trusted
// roots (see trusted_roots.h for where those come from otherwise). What the
// exchange does with each reply is decided in exchange_decision.h.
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

/// The first of two environment variables that is set and not empty.
std::optional<std::string> environmentSetting(const char* preferred,
                                              const char* fallback);

}  // namespace kelvra
