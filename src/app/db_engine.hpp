#pragma once
// The choice of the database engine, made once per process from /root/settings.json.
#include <string>

#include "app/install_settings.hpp"
#include "db/database.hpp"

namespace tarvo::app {

inline constexpr const char* DB_DEFAULT_USER = "tarvo_user";
inline constexpr const char* DB_DEFAULT_NAME = "tarvo_panel";
inline constexpr const char* SQLITE_DB_PATH = "/root/instance/users.db";
// The job scheduler's executor, named in the engine notice.
inline constexpr const char* SCHEDULER_EXECUTOR_NAME = "ThreadPoolExecutor";

// Prints "⚙️ Scheduler Mode: Using <executor> (Async Safe). Database: PostgreSQL" (or
// "SQLite"): PostgreSQL when the settings document's db_engine is exactly "postgres". A file
// that cannot be read throws as choose_database() does.
void print_engine_notice();

// Reads the settings document again and returns the options of the chosen engine, printing
// "✅ App is running on PostgreSQL (Optimized Pool)" or "⚠️ App is running on SQLite". A
// missing or invalid document (or one that is not an object) selects SQLite silently; a file
// that cannot be read throws core::SettingsError naming it and why. Nothing connects to the
// database here.
db::Options choose_database(const InstallSettings& install);

}  // namespace tarvo::app
