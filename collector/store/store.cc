#include "store/store.h"

#include <unordered_map>
#include <utility>

#include "store/pg_store.h"
#include "store/sqlite_store.h"

namespace kelvra::collector {

bool Store::countRowsByAddress(
    const std::function<void(const std::string& address, std::uint64_t rows)>& visit,
    std::string& error) {
  std::unordered_map<std::string, std::uint64_t> counts;
  if (!forEachRow([&counts](const Row& row) { ++counts[row.remoteAddr]; }, error)) return false;
  for (const auto& [address, rows] : counts) visit(address, rows);
  return true;
}

std::unique_ptr<Store> openStore(const std::string& location, bool create, std::string& error,
                                 const StoreLog& log) {
  if (isPostgresLocation(location)) {
    PgOptions options;
    options.log = log;
    return openPgStore(location, create, error, std::move(options));
  }
  return openSqliteStore(location, create, error);
}

bool parseSignedSize(std::string_view note, std::uint64_t& size) {
  if (note.empty() || note.size() > 19) return false;
  size = 0;
  for (char c : note) {
    if (c < '0' || c > '9') return false;
    size = size * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

}  // namespace kelvra::collector
