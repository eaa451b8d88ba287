#include "maintenance/cluster_migration/local_services.hpp"

#include <exception>
#include <stdexcept>
#include <vector>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/proc.hpp"
#include "maintenance/cluster_migration/installer_source.hpp"
#include "nodes/ssh.hpp"

namespace tarvo::cluster_migration {

std::pair<bool, std::string> install_local_service_step(const std::string& url,
                                                        const std::string& script_path,
                                                        const std::string& service_name,
                                                        const std::string& display_name) {
  try {
    if (proc::run({"which", service_name}, {.timeout = LOCAL_PROBE_TIMEOUT}).ok()) {
      return {true, display_name + " Service Detected (Skipping Install)."};
    }
    if (script_path.find("l2tp") != std::string::npos) {
      try {
        files::ensure_dir("/etc/ppp/ip-up.d");
        files::ensure_dir("/etc/ppp/ip-down.d");
      } catch (const std::exception&) {
        // not tested, as the installer makes what it needs
      }
    }
    download_installer(url, installer_sha256(installer_file_name(url)), script_path);
    const std::vector<std::string> argv = {"bash", paths::real(script_path)};
    proc::Result run = proc::run(argv, {.timeout = LOCAL_INSTALLER_TIMEOUT});
    if (!run.ok()) {
      throw std::runtime_error(nodes::command_failure_text(argv, run, LOCAL_INSTALLER_TIMEOUT));
    }
    return {true, display_name + " Installed Successfully."};
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

}  // namespace tarvo::cluster_migration
