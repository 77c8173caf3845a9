// The SQLite store's own handles on the C API: a connection and a prepared
// statement that close themselves, one use of a statement that resets it,
// and the few calls every part of the store makes on a raw connection.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelvra::collector::sqlite {

struct DatabaseCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, DatabaseCloser>;

struct StatementFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

/// Resets a prepared statement and its bindings when one use of it ends,
/// whichever way it ends, so the next use starts clean and no read
/// transaction stays open behind a half-stepped SELECT.
class StatementUse {
 public:
  explicit StatementUse(const Statement& s) : s_(s.get()) {}
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;
  ~StatementUse() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_;
};

/// "what: SQLite's message (extended code)", from the connection's last error.
inline std::string describe(sqlite3* db, std::string_view what) {
  std::string text(what);
  text += ": ";
  text += db ? sqlite3_errmsg(db) : "out of memory";
  if (db) text += " (" + std::to_string(sqlite3_extended_errcode(db)) + ")";
  return text;
}

/// The text of a column, valid until the statement steps or is reset.
inline std::string_view columnView(sqlite3_stmt* s, int col) {
  const unsigned char* text = sqlite3_column_text(s, col);
  if (!text) return {};
  return std::string_view(reinterpret_cast<const char*>(text),
                          static_cast<std::size_t>(sqlite3_column_bytes(s, col)));
}

inline std::string columnText(sqlite3_stmt* s, int col) { return std::string(columnView(s, col)); }

// The bound texts outlive every step: statements are reset before they go.
inline int bindText(sqlite3_stmt* s, int index, std::string_view text) {
  return sqlite3_bind_text64(s, index, text.data(), text.size(), /*SQLITE_STATIC*/ nullptr,
                             SQLITE_UTF8);
}

/// Prepares `sql` on `db` into `s`, to be kept (persistent).
inline bool prepare(sqlite3* db, Statement& s, std::string_view sql, std::string& error) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  s.reset(raw);
  if (rc != SQLITE_OK) {
    error = describe(db, "prepare");
    return false;
  }
  return true;
}

/// Runs every statement of `sql` (a migration step holds several).
inline bool exec(sqlite3* db, const std::string& sql, std::string& error) {
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    error = describe(db, sql);
    return false;
  }
  return true;
}

/// The first column of the first row of `sql`, as an integer; nothing on
/// failure or when `sql` gives no row.
inline std::optional<std::int64_t> queryInt(sqlite3* db, std::string_view sql,
                                            std::string& error) {
  Statement s;
  if (!prepare(db, s, sql, error)) return std::nullopt;
  if (sqlite3_step(s.get()) != SQLITE_ROW) {
    error = describe(db, sql);
    return std::nullopt;
  }
  return sqlite3_column_int64(s.get(), 0);
}

}  // namespace kelvra::collector::sqlite
