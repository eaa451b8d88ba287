#include "app/install_settings.hpp"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/pyjson.hpp"

namespace tarvo::app {

std::string program_dir() {
  return paths::program_dir();
}

std::string install_settings_path() {
  if (const char* env = std::getenv("TARVO_INSTALL_FILE")) return env;
  return program_dir() + "/install.json";
}

InstallSettings load_install_settings(const std::string& path) {
  InstallSettings s;
  // The file belongs to the program, not to the system paths under TARVO_ROOT.
  std::optional<std::string> text = files::read_real(path);
  if (!text) return s;
  pyjson::Json doc;
  try {
    doc = pyjson::loads(*text);
  } catch (const std::exception& e) {
    throw std::runtime_error("cannot parse " + path + ": " + e.what());
  }
  if (!doc.is_object()) throw std::runtime_error(path + " does not hold a JSON object");
  if (auto it = doc.find("db_migrate_pass"); it != doc.end() && it->is_string()) {
    s.db_migrate_pass = it->get<std::string>();
  }
  if (auto it = doc.find("admin_password"); it != doc.end() && it->is_string()) {
    s.admin_password = it->get<std::string>();
  }
  if (auto it = doc.find("server_ip_probe_address"); it != doc.end() && it->is_string()) {
    s.server_ip_probe_address = it->get<std::string>();
  }
  return s;
}

}  // namespace tarvo::app
