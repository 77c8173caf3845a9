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

}  // namespace kelvra::collector
