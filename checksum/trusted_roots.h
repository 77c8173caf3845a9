// Where the submission finds the system's trusted root certificates.
//
// By default libcurl hands OpenSSL both the system's bundle file
// (/etc/ssl/certs/ca-certificates.crt on Debian) and the system's
// certificate directory (/etc/ssl/certs). Loading the bundle parses all of
// its 140-odd certificates on every run, about 20 ms with OpenSSL 3.0,
// nearly half of a whole exchange. The directory, when hashed, holds the
// same certificates under names made from their subjects' hashes
// (<8 lower-case hex digits>.<n>), and OpenSSL reads from it only the one
// certificate a chain asks for.
//
// The rule: with neither SSL_CERT_FILE nor SSL_CERT_DIR set, the directory
// alone is used (the bundle is not loaded) when every certificate of the
// bundle is also in the directory under such a name, as the tools that
// maintain the store (update-ca-certificates, openssl rehash) leave it.
// The directory then trusts the bundle's roots, and it trusted anything
// else it holds before as well, so the trusted set is the same. Otherwise
// libcurl's defaults stay as they are.
#pragma once

#include <string>

namespace kelvra {

/// True when every certificate in the PEM bundle `bundle` is also in the
/// directory `dir` in a file that OpenSSL's hashed-directory lookup reaches:
/// one named <8 lower-case hex digits>.<n> where the names <hash>.0 to
/// <hash>.<n-1> exist too (the lookup stops at the first missing number).
/// The names themselves are taken as written; a wrong one would make its
/// certificate unreachable, never trust one more.
/// False when either cannot be read, when the bundle holds no certificate,
/// or anything but certificates (such as a CRL, which the directory would
/// not supply in the same way).
bool directoryCoversBundle(const std::string& dir, const std::string& bundle);

}  // namespace kelvra
