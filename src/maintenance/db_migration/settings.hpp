#pragma once
// The migration's switch of the settings document to PostgreSQL, read at the next start.
#include "maintenance/db_migration/env.hpp"

namespace tarvo::maintenance {

inline constexpr const char* MIG_SETTINGS_FILE = "/root/settings.json";

// Sets db_engine "postgres", db_user, db_pass and db_name in /root/settings.json (a key in
// place keeps its position, a new one goes to the end; every other key stays), written as JSON
// indented by 4 spaces by one atomic replace that keeps the file's mode and owner (0600 for a new
// file). A file that does not parse is replaced by the four keys alone; JSON that is not an
// object throws and leaves the file as it was; so does a file that cannot be read or written.
// The read and the replace happen under the settings file's lock (core::lock_settings_file), so
// a save of the panel never undoes the switch, nor the switch a save.
// Logs "settings.json updated to point to PostgreSQL.".
void mig_update_settings_file(const MigrationTarget& target);

}  // namespace tarvo::maintenance
