#include "db/sqlite_pragmas.hpp"

#include <soci/soci.h>
#include <sqlite3.h>

#include <exception>
#include <mutex>
#include <string>

#include "base/log.hpp"

namespace tarvo::db {

void sqlite_process_settings() {
  static std::once_flag once;
  // sqlite3_config is refused once the library is initialized, so this has to run before the first
  // open.
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

void set_sqlite_pragma(soci::session& connection) {
  if (connection.get_backend_name() != "sqlite3") return;
  try {
    connection << "PRAGMA journal_mode=WAL";
    connection << "PRAGMA busy_timeout = " + std::to_string(SQLITE_BUSY_TIMEOUT_MS);
    connection << "PRAGMA synchronous = NORMAL";
    // A negative size counts KiB; a positive one would count pages.
    connection << "PRAGMA cache_size = -64000";
  } catch (const std::exception& e) {
    log::console(std::string("Failed to set PRAGMA: ") + e.what());
  }
}

}  // namespace tarvo::db
