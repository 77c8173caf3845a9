// Instants written as text the same way in every part that shows or signs
// them: the public log's entries, the audit, the offline export.
#pragma once

#include <cstdint>
#include <string>

namespace kelvra {

/// `ms` since the epoch as "2025-11-20T23:41:07.123Z" (UTC).
std::string formatISOMillis(std::int64_t ms);

}  // namespace kelvra
