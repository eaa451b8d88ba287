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
  for (auto [key, value] : {std::pair{"db_migrate_pass", &s.db_migrate_pass},
                            {"admin_password", &s.admin_password},
                            {"server_ip_probe_address", &s.server_ip_probe_address},
                            {"extra_ca_file", &s.extra_ca_file},
                            {"status_script_url", &s.status_script_url},
                            {"status_script_sha256", &s.status_script_sha256},
                            {"update_server_url", &s.update_server_url},
                            {"openvpn_installer_sha256", &s.openvpn_installer_sha256},
                            {"installer_scripts_base_url", &s.installer_scripts_base_url},
                            {"singbox_clash_api_base", &s.singbox_clash_api_base},
                            {"acme_installer_url", &s.acme_installer_url},
                            {"acme_installer_sha256", &s.acme_installer_sha256}}) {
    if (auto it = doc.find(key); it != doc.end() && it->is_string())
      *value = it->get<std::string>();
  }
  if (auto it = doc.find("installer_sha256"); it != doc.end() && it->is_object()) {
    for (auto entry = it->begin(); entry != it->end(); ++entry) {
      if (entry.value().is_string())
        s.installer_sha256[entry.key()] = entry.value().get<std::string>();
    }
  }
  s.router.update_server_url = s.update_server_url;
  s.router.server_ip_probe_address = s.server_ip_probe_address;
  for (auto [key, value] :
       {std::pair{"geosite_mirror_url_template", &s.router.geosite_mirror_url_template},
        {"connectivity_check_url", &s.router.connectivity_check_url}}) {
    if (auto it = doc.find(key);
        it != doc.end() && it->is_string() && !it->get<std::string>().empty())
      *value = it->get<std::string>();
  }
  if (auto it = doc.find("dns_ir_candidates"); it != doc.end() && it->is_array()) {
    for (const auto& entry : *it) {
      if (entry.is_string() && !entry.get<std::string>().empty())
        s.router.dns_ir_candidates.push_back(entry.get<std::string>());
    }
  }
  if (auto it = doc.find("dns_probe_port"); it != doc.end() && it->is_number_integer()) {
    const int64_t port = it->get<int64_t>();
    if (port >= 1 && port <= 65535) s.router.dns_probe_port = static_cast<int>(port);
  }
  return s;
}

}  // namespace tarvo::app
