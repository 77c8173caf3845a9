// The submission: posts the checksum to the collection server over HTTPS
// and prints the server's answer, or the one line that says what failed.
#pragma once

#include <ostream>
#include <string>

namespace kelvra {

/// Posts {"sha256":"<checksum>"} to the collection server and prints the
/// outcome to `out`. Nothing is retried and nothing is returned.
void sendChecksumOverInternet(std::string checksum, std::ostream& out);

}  // namespace kelvra
