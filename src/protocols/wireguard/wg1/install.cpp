#include "protocols/wireguard/wg1/install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "core/settings.hpp"
#include "nodes/wg/cluster_keys.hpp"
#include "nodes/wg/folder.hpp"
#include "protocols/wireguard/wg1/peers_store.hpp"

namespace tarvo::wireguard {
namespace {

// Held while the wg1 key files are checked and made, so two first uses make one pair.
std::mutex g_server_key_lock;

bool exists(const std::string& system_path) {
  std::error_code ec;
  return std::filesystem::exists(paths::real(system_path), ec);
}

// Runs a key command; one that cannot be run or overruns its limit throws.
proc::Result key_command(const std::vector<std::string>& argv,
                         std::optional<std::string> input = std::nullopt) {
  proc::Result r = proc::run(argv, {.input = std::move(input), .timeout = WG1_KEY_COMMAND_TIMEOUT});
  if (!r.started || r.timed_out) throw std::runtime_error(r.error);
  return r;
}

std::optional<std::string> read_stripped(const std::string& path) {
  try {
    std::optional<std::string> text = files::read(path);
    if (!text) return std::nullopt;
    return pytext::strip(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

int64_t wg1_configured_port(const pyjson::Json& settings) {
  if (!settings.is_object()) return WG1_DEFAULT_PORT;
  auto it = settings.find("wg1_default_port");
  if (it == settings.end()) return WG1_DEFAULT_PORT;
  const pyjson::Json& v = *it;
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d) || std::fabs(d) > 9e18) return WG1_DEFAULT_PORT;
    return static_cast<int64_t>(std::trunc(d));
  }
  if (v.is_string()) return pytext::to_int(v.get<std::string>()).value_or(WG1_DEFAULT_PORT);
  return WG1_DEFAULT_PORT;
}

std::optional<std::string> wg1_installer_script() {
  if (exists(WG1_INSTALLER)) return paths::real(WG1_INSTALLER);
  std::string beside = paths::program_dir() + "/install_wireguard.sh";
  std::error_code ec;
  if (std::filesystem::exists(beside, ec)) return beside;
  return std::nullopt;
}

proc::Result run_wg1_installer(const std::string& script, int64_t port) {
  return proc::run({"bash", script},
                   {.env = {{"WG1_PORT", std::to_string(port)}, {"WG_IFACE", WG1_IFACE}},
                    .timeout = WG1_INSTALL_TIMEOUT});
}

bool ensure_wireguard_main_installed(bool auto_install) {
  try {
    if (proc::on_path("wg") && proc::on_path("wg-quick") && exists(WG1_BASE)) return true;
    if (!auto_install) return false;
    log::info("Auto-installing WireGuard as requested...");
    int64_t port = wg1_configured_port(core::load_settings());
    std::optional<std::string> script = wg1_installer_script();
    if (!script) {
      log::error("WireGuard installer script not found.");
      return false;
    }
    // The installer writes into /etc/wireguard: never through a link standing there.
    nodes::ensure_wg_dir();
    proc::Result r = run_wg1_installer(*script, port);
    if (!r.started || r.timed_out) throw std::runtime_error(r.error);
    if (r.exit_code != 0) {
      log::error("WireGuard install script failed: {}", pytext::strip(r.err));
      return false;
    }
    return proc::on_path("wg") && exists(WG1_BASE);
  } catch (const std::exception& e) {
    log::error("ensure_wireguard_main_installed failed: {}", e.what());
    return false;
  }
}

bool wg1_ensure_server_keys(db::Database& db) {
  wg1_ensure_dirs();
  std::lock_guard lock(g_server_key_lock);
  if (exists(WG1_PRIV) && exists(WG1_PUB)) return true;
  try {
    nodes::WgKeyPair cluster = nodes::wg_cluster_keypair(db, WG1_IFACE);
    if (!cluster.empty() && exists(WG1_PRIV) && exists(WG1_PUB)) return true;
  } catch (const std::exception&) {
    // The cluster pair is optional: a local pair follows.
  }
  ::umask(077);
  std::string private_key = pytext::strip(key_command({"wg", "genkey"}).out);
  if (private_key.empty()) return false;
  std::string public_key = pytext::strip(key_command({"wg", "pubkey"}, private_key + "\n").out);
  if (public_key.empty()) return false;
  files::replace(WG1_PRIV, private_key + "\n", 0600);
  files::replace(WG1_PUB, public_key + "\n", 0600);
  return true;
}

std::optional<std::string> wg1_get_server_public_key(db::Database& db) {
  ensure_wireguard_main_installed(false);
  if (exists(WG1_PUB)) return read_stripped(WG1_PUB);
  if (!wg1_ensure_server_keys(db)) return std::nullopt;
  return read_stripped(WG1_PUB);
}

nodes::WgKeyPair wg1_generate_keypair() {
  try {
    if (!proc::on_path("wg")) {
      ensure_wireguard_main_installed(false);
      if (!proc::on_path("wg")) return {};
    }
    proc::Result priv = key_command({"wg", "genkey"});
    std::string private_key = pytext::strip(priv.out);
    if (priv.exit_code != 0 || private_key.empty()) return {};
    proc::Result pub = key_command({"wg", "pubkey"}, private_key + "\n");
    std::string public_key = pytext::strip(pub.out);
    if (pub.exit_code != 0 || public_key.empty()) return {};
    return {.private_key = private_key, .public_key = public_key};
  } catch (const std::exception& e) {
    log::error("_wg1_generate_keypair failed: {}", e.what());
    return {};
  }
}

}  // namespace tarvo::wireguard
