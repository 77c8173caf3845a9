#include "store.h"

#include "sqlite_store.h"

namespace kelvra::collector {

std::unique_ptr<Store> openStore(const std::string& location, bool create, std::string& error) {
  std::string_view loc = location;
  if (loc.starts_with("postgresql://") || loc.starts_with("postgres://")) {
    // Only the scheme is named: the rest of the address may hold a password.
    error = std::string(loc.substr(0, loc.find(':'))) +
            ": this build has no PostgreSQL store; give a file path for SQLite";
    return nullptr;
  }
  return openSqliteStore(location, create, error);
}

}  // namespace kelvra::collector
