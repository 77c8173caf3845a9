// The public log's secret key on disk: made once with mode 0600, read by
// `serve` only from a file no other user may read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tlog/note.h"

namespace kelvra::tlog {

/// Reads the secret key in `path` for `serve`: the file must be a regular
/// file that no other user may read. Nothing, with a one-line `error`,
/// when it is missing, unreadable, open to others or not a key.
std::optional<SignerKey> readSigningKey(const std::string& path, std::string& error);

/// Writes a new secret key named `origin` to `path`, mode 0600, never over
/// an existing file, and gives its verifier key's text.
std::optional<std::string> createSigningKey(const std::string& path, std::string_view origin,
                                            std::string& error);

}  // namespace kelvra::tlog
