#include "store/store.h"

#include <utility>

#include "store/pg_store.h"
#include "store/sqlite_store.h"

namespace kelvra::collector {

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
