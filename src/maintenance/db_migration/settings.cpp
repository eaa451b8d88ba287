/*
 * Rewrites the settings document so that its database keys name PostgreSQL and the target's
 * account. The read, the change in memory and the replace form one step under the settings lock,
 * so keys another writer saved before it are carried over. A failed read or an unfit document
 * throws before anything is written.
 */
#include "maintenance/db_migration/settings.hpp"

#include <filesystem>
#include <stdexcept>

#include "base/files.hpp"
#include "base/own_files.hpp"
#include "base/paths.hpp"
#include "base/pyjson.hpp"
#include "core/settings.hpp"
#include "maintenance/db_migration/log.hpp"

namespace tarvo::maintenance {

void mig_update_settings_file(const MigrationTarget& target) {
  const std::string real = paths::real(MIG_SETTINGS_FILE);
  // The panel keeps saving its settings meanwhile: its writes and this one take turns.
  files::Lock file_lock = core::lock_settings_file();
  pyjson::Json settings = pyjson::Json::object();
  bool exists = std::filesystem::exists(real);
  if (exists) {
    std::optional<std::string> text = core::read_settings_file();
    if (!text) throw std::runtime_error("cannot read " + std::string(MIG_SETTINGS_FILE));
    try {
      settings = pyjson::loads(*text);
    } catch (const pyjson::ParseError&) {
      settings = pyjson::Json::object();
    }
  }
  // Text such as [1] parses without error, so the catch above does not reset it; it stops here.
  if (!settings.is_object()) {
    throw std::runtime_error("the settings document is not a JSON object");
  }
  settings["db_engine"] = "postgres";
  settings["db_user"] = target.user;
  settings["db_pass"] = target.password;
  settings["db_name"] = target.dbname;
  pyjson::DumpOptions options;
  options.indent = 4;
  core::replace_settings_file(pyjson::dumps(settings, options),
                              exists ? std::nullopt : std::optional<unsigned>(0600));
  file_lock.release();
  mig_log("settings.json updated to point to PostgreSQL.");
}

}  // namespace tarvo::maintenance
