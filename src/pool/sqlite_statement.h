// Prepared statements on an SQLite connection, for the code that runs on the account database's
// writer thread (sqlite_store.cpp, and the tables other subsystems keep in that database).
// A Statement is used by one thread.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "pool/pool.h"

namespace zg::pool::sql {

// "store: <context>: <cause>", of kind kStoreFailed.
inline Error StoreError(std::string_view context, std::string_view cause) {
  std::string text(kStoreErrorPrefix);
  text.append(context).append(": ").append(cause);
  return Error(std::move(text), ErrorKind::kStoreFailed);
}

// The connection's last error under `context`.
inline Error SqliteError(std::string_view context, sqlite3* db) {
  return StoreError(context, db != nullptr ? sqlite3_errmsg(db) : "out of memory");
}

// Runs statements that return nothing.
inline Result<void> ExecScript(sqlite3* db, const char* sql, std::string_view context) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return SqliteError(context, db);
  }
  return {};
}

// One prepared statement; values only ever reach SQL through its bound parameters.
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql) : db_(db) {
    rc_ = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& Bind(std::string_view text) {
    if (rc_ == SQLITE_OK) {
      rc_ = sqlite3_bind_text64(stmt_, ++index_, text.data(), text.size(), SQLITE_TRANSIENT,
                                SQLITE_UTF8);
    }
    return *this;
  }
  Statement& Bind(std::int64_t n) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_int64(stmt_, ++index_, n);
    return *this;
  }
  // NULL when absent.
  Statement& Bind(std::optional<std::int64_t> n) {
    if (n) return Bind(*n);
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_null(stmt_, ++index_);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE, or an error code (then see the connection's message).
  int Step() {
    if (rc_ != SQLITE_OK) return rc_;
    return sqlite3_step(stmt_);
  }
  // Runs a statement that returns no rows.
  Result<void> Exec(std::string_view context) {
    int rc = Step();
    if (rc != SQLITE_DONE) return SqliteError(context, db_);
    return {};
  }
  // For running it again with new values.
  void Reset() {
    if (rc_ != SQLITE_OK) return;
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    index_ = 0;
  }
  // The code of the last failed step (SQLITE_CONSTRAINT_UNIQUE, ...).
  int ExtendedCode() const { return sqlite3_extended_errcode(db_); }
  std::string Text(int column) const {
    const auto* p = sqlite3_column_text(stmt_, column);
    return p == nullptr ? std::string()
                        : std::string(reinterpret_cast<const char*>(p),
                                      static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
  }
  std::int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
  std::optional<std::int64_t> OptionalInt(int column) const {
    if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
    return Int(column);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_;
  int index_ = 0;
};

}  // namespace zg::pool::sql
