#include "app/db_engine.hpp"

#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/pyjson.hpp"
#include "base/pytext.hpp"
#include "core/settings.hpp"

namespace tarvo::app {
namespace {

// The settings document as the file holds it now. A file there that cannot be read ends the
// start (SettingsError names it and why): the panel never runs on a database that the operator
// did not choose.
pyjson::Json read_db_settings() {
  return core::load_settings_checked();
}

bool wants_postgres(const pyjson::Json& settings) {
  auto it = settings.find("db_engine");
  return it != settings.end() && it->is_string() && it->get<std::string>() == "postgres";
}

// A member as text: a string as it is, any other value as Python's str() writes it.
std::string text_member(const pyjson::Json& settings, const char* key,
                        const std::string& fallback) {
  auto it = settings.find(key);
  if (it == settings.end()) return fallback;
  return it->is_string() ? it->get<std::string>() : pytext::str(*it);
}

}  // namespace

void print_engine_notice() {
  log::console(
      std::string("⚙️ Scheduler Mode: Using ") + SCHEDULER_EXECUTOR_NAME +
      " (Async Safe). Database: " + (wants_postgres(read_db_settings()) ? "PostgreSQL" : "SQLite"));
}

db::Options choose_database(const InstallSettings& install) {
  pyjson::Json settings = read_db_settings();
  db::Options options;
  if (wants_postgres(settings)) {
    options.engine = db::Engine::postgres;
    options.pg.host = "localhost";
    options.pg.user = text_member(settings, "db_user", DB_DEFAULT_USER);
    options.pg.password = text_member(settings, "db_pass", install.db_migrate_pass);
    options.pg.dbname = text_member(settings, "db_name", DB_DEFAULT_NAME);
    log::console("✅ App is running on PostgreSQL (Optimized Pool)");
  } else {
    options.engine = db::Engine::sqlite;
    options.sqlite_path = paths::real(SQLITE_DB_PATH);
    log::console("⚠️ App is running on SQLite");
  }
  return options;
}

}  // namespace tarvo::app
