#pragma once
// The installation settings file install.json beside the program: built-in default passwords
// and keys of an installation, kept out of the code.
#include <string>

namespace tarvo::app {

struct InstallSettings {
  // The password of the PostgreSQL role that the migration creates, and the default db_pass.
  std::string db_migrate_pass{};
  // The main admin's password when ADMIN_PASSWORD is not set.
  std::string admin_password{};
};

// The folder of the running executable, which holds install.json, templates/ and static/.
std::string program_dir();

// The path of install.json beside the running executable (TARVO_INSTALL_FILE overrides it).
std::string install_settings_path();

// Reads the file; a missing file gives empty values. A file that exists but cannot be read or
// parsed throws std::runtime_error.
InstallSettings load_install_settings(const std::string& path = install_settings_path());

}  // namespace tarvo::app
