/*
 * Chooses the backend from the form of the location and supplies what does not depend on one: a
 * per-address tally built on forEachRow, deadline texts and the decimal parser for size notes.
 */
#include "store/store.h"

#include <chrono>
#include <cstdio>
#include <unordered_map>
#include <utility>

#include "store/pg_store.h"
#include "store/sqlite_store.h"

namespace kelvra::collector {

bool Store::countRowsByAddress(
    const std::function<void(const std::string& address, std::uint64_t rows)>& visit,
    std::string& error) {
  std::unordered_map<std::string, std::uint64_t> counts;
  // Tallies the whole scan before the first visit, so a scan that fails midway reports no partial
  // counts; memory grows with the number of distinct addresses.
  if (!forEachRow([&counts](const Row& row) { ++counts[row.remoteAddr]; }, error)) return false;
  for (const auto& [address, rows] : counts) visit(address, rows);
  return true;
}

std::string formatDeadlineDay(std::int64_t deadlineMs) {
  using namespace std::chrono;
  // Floors to the UTC day, so any time within a day gives that day: 1735689600000 becomes
  // 01.01.2025.
  year_month_day day{floor<days>(sys_time<milliseconds>(milliseconds(deadlineMs)))};
  char text[32];
  std::snprintf(text, sizeof text, "%02u.%02u.%04d", static_cast<unsigned>(day.day()),
                static_cast<unsigned>(day.month()), static_cast<int>(day.year()));
  return text;
}

std::string otherDeadlineError(std::int64_t recordedMs, std::int64_t deadlineMs) {
  return "the database's checksums are judged against the deadline " +
         formatDeadlineDay(recordedMs) + ", not " + formatDeadlineDay(deadlineMs) +
         " (this collector's --deadline): nothing is stored";
}

std::unique_ptr<Store> openStore(const std::string& location, bool create, std::string& error,
                                 const StoreEvents& events) {
  if (isPostgresLocation(location)) {
    PgOptions options;
    options.events = events;
    return openPgStore(location, create, error, std::move(options));
  }
  return openSqliteStore(location, create, error);
}

bool parseSignedSize(std::string_view note, std::uint64_t& size) {
  // Nineteen digits reach at most 9999999999999999999, below the 64-bit unsigned maximum, so the
  // loop cannot overflow.
  if (note.empty() || note.size() > 19) return false;
  size = 0;
  for (char c : note) {
    // Signs and spaces are refused too; "12x" returns false with size left at 12, so callers must
    // check the result first.
    if (c < '0' || c > '9') return false;
    size = size * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

}  // namespace kelvra::collector
