// The organisers' offline tools over a stored database: verify (did each
// solution file's checksum arrive in time?) and export (every row as CSV).
// Both only read the store.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

namespace kelvra::collector {

/// Prints one line per file to `out`: its name (control characters and
/// invalid UTF-8 shown as U+FFFD), its SHA-256 and "przyjęto", "spóźniona"
/// (each with the time of arrival and the receipt) or "nie przyjęto"; or why
/// the file cannot be read (anything but a regular file is not read). Every
/// "nie przyjęto" is confirmed by one scan of the table first. Gives 0 when
/// every file's checksum arrived in time, 1 otherwise. A failure of the
/// store, a table that holds what its index does not find, or output that
/// could not be written is one line on `err` and 1.
int verifySolutions(Store& store, const std::vector<std::string>& files, std::ostream& out,
                    std::ostream& err);

/// Prints every row as CSV (RFC 4180, CRLF line ends) with the header
/// sha256,received_at,receipt,late,remote_addr. Gives 0, or 1 after one line
/// on `err` when the store fails or the output could not be written.
int exportRows(Store& store, std::ostream& out, std::ostream& err);

/// `field` as one CSV field: quoted, with quotes doubled, when it holds a
/// comma, a quote, CR or LF.
std::string csvField(std::string_view field);

}  // namespace kelvra::collector
