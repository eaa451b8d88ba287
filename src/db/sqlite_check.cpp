/*
 * Opens an existing, non-empty regular file read-only, runs one query over its schema and returns
 * SQLite's message only for the two result codes that mean damage.
 */
#include "db/sqlite_check.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include "db/sqlite_pragmas.hpp"

namespace tarvo::db {

std::optional<std::string> sqlite_file_damage(const std::string& real_path) {
  struct stat st {};
  if (::stat(real_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    return std::nullopt;
  }
  sqlite_process_settings();
  sqlite3* conn = nullptr;
  int rc = sqlite3_open_v2(real_path.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr);
  std::optional<std::string> damage;
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(conn, 5000);
    // Reads the header and every page of the schema.
    rc = sqlite3_exec(conn, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
  }
  // Extended codes keep the primary one in their low byte: 267 & 0xff is 11, SQLITE_CORRUPT.
  const int primary = rc & 0xff;
  if (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT) {
    damage = conn != nullptr ? sqlite3_errmsg(conn) : sqlite3_errstr(rc);
  }
  // A failed open can leave a handle too; the message is already copied by now.
  sqlite3_close(conn);
  return damage;
}

}  // namespace tarvo::db
