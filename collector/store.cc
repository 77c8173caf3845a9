/*
 * Hands each open request, with its create flag and error string, to one backend.
 */
#include "store.h"

#include "pg_store.h"
#include "sqlite_store.h"

namespace kelvra::collector {

std::unique_ptr<Store> openStore(const std::string& location, bool create, std::string& error) {
  if (isPostgresLocation(location)) return openPgStore(location, create, error);
  // Whatever the PostgreSQL test rejects, even a mistyped URL, is treated as a file path.
  return openSqliteStore(location, create, error);
}

}  // namespace kelvra::collector
