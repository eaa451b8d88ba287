#include "protocols/wireguard/instances/provision.hpp"

#include <filesystem>
#include <stdexcept>

#include "base/files.hpp"
#include "base/line_field.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "nodes/wg/folder.hpp"
#include "protocols/wireguard/instances/config.hpp"
#include "protocols/wireguard/instances/files.hpp"
#include "protocols/wireguard/instances/peers_store.hpp"
#include "protocols/wireguard/listen_port.hpp"
#include "protocols/wireguard/peer_ends.hpp"

namespace tarvo::wireguard {
namespace {

bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(paths::real(path), ec);
}

// Runs a command of a sequence: false when it could not start or ran out of time.
bool ran(const std::vector<std::string>& argv, double timeout) {
  proc::Result result = proc::run(argv, {.timeout = timeout});
  return result.started && !result.timed_out;
}

std::string script_output(const char* script) {
  proc::Result result = proc::run_script(script, {.timeout = WG_DETECT_IFACE_TIMEOUT});
  if (!result.started || result.timed_out) return "";
  return pytext::strip(result.out);
}

}  // namespace

std::string wg_instance_base_conf_text(const std::string& subnet, int64_t port,
                                       const std::string& private_key,
                                       const std::string& public_iface) {
  std::string rule = "POSTROUTING -s " + subnet + " -o " + public_iface + " -j MASQUERADE";
  return "[Interface]\nAddress = " + subnet + "\nListenPort = " + std::to_string(port) +
         "\nPrivateKey = " + private_key + "\nSaveConfig = false\n\nPostUp = iptables -t nat -C " +
         rule + " 2>/dev/null || iptables -t nat -I POSTROUTING 1 -s " + subnet + " -o " +
         public_iface + " -j MASQUERADE\nPostDown = iptables -t nat -D " + rule + "\n";
}

bool provision_wg_instance_local(db::Database& db, const core::WireGuardInstance& instance) {
  const std::string& name = instance.name;
  const std::string& subnet = instance.subnet;
  int64_t port = instance.port;
  if (!wg_instance_name_ok(name) || !wg_subnet_ok(subnet) || !wg_port_ok(port)) {
    log::error("Refusing to provision {}: the name, subnet {} or port {} is not valid",
               pytext::repr_str(name), pytext::repr_str(subnet), port);
    return false;
  }
  wg_instance_ensure_dirs(name);
  wg_instance_ensure_server_keys(db, name);
  ensure_ip_forward_enabled_local();
  std::string public_iface = detect_public_iface();
  if (!wg_public_iface_ok(public_iface)) {
    log::error("Refusing to provision {}: the outbound interface {} is not a valid name",
               log::shown(name), pytext::repr_str(public_iface));
    return false;
  }
  std::string private_key;
  try {
    std::string key_file = std::string(WG_DIR) + "/" + name + "_privatekey";
    std::optional<std::string> text = files::read(key_file);
    if (!text) throw std::runtime_error("No such file or directory: " + key_file);
    private_key = pytext::strip(pytext::decode_replace(*text));
    line_text::require_on_line(line_text::row_name("WireGuard instance", instance.id, name),
                               name + "_privatekey", private_key, line_text::SERVER_CONFIGURATION);
  } catch (const std::exception& e) {
    log::error("Could not read private key for {}: {}", log::shown(name), e.what());
    return false;
  }
  try {
    nodes::replace_wg_file(wg_instance_base_conf_path(name),
                           wg_instance_base_conf_text(subnet, port, private_key, public_iface),
                           0600);
  } catch (const std::exception& e) {
    log::error("Failed writing base conf for {}: {}", log::shown(name), e.what());
    return false;
  }
  {
    auto guard = wg_instance_store_lock(name);
    if (!exists(wg_instance_peers_path(name))) {
      wg_instance_save_peers(name, pyjson::Json::object());
    }
  }
  wg_instance_build_conf_from_db(name);
  wg1_open_udp_port(port);
  if (ran({"systemctl", "enable", "wg-quick@" + name}, WG_INSTANCE_UNIT_TIMEOUT)) {
    ran({"systemctl", "start", "wg-quick@" + name}, WG_INSTANCE_UNIT_TIMEOUT);
  }
  return true;
}

std::string detect_public_iface() {
  std::string iface = script_output(
      "ip route get 1.1.1.1 | awk '{for(i=1;i<=NF;i++) if ($i==\"dev\") {print $(i+1); exit}}'");
  if (!iface.empty()) return iface;
  iface = script_output("ip -o -4 route show to default | awk '{print $5; exit}'");
  if (!iface.empty()) return iface;
  return "eth0";
}

void ensure_ip_forward_enabled_local() {
  try {
    if (!ran({"sysctl", "-w", "net.ipv4.ip_forward=1"}, WG_SYSCTL_TIMEOUT)) return;
    std::string text = files::read(WG_SYSCTL_CONF).value_or("");
    if (text.find("net.ipv4.ip_forward") == std::string::npos) {
      files::append_line(WG_SYSCTL_CONF, "\nnet.ipv4.ip_forward=1");
    }
  } catch (...) {
  }
}

bool remove_wg_instance_local(const core::WireGuardInstance& instance, WgInstanceRemoval why) {
  const std::string& name = instance.name;
  if (!wg_instance_name_ok(name)) {
    log::error("Refusing to remove {}: not a valid instance name", pytext::repr_str(name));
    return true;
  }
  // Its peers end with it: what each moved is read first and counted once it stopped.
  const bool stopped = run_counting_wg_peers(
      name, main_wg_peer_owners(name),
      [&name] {
        return ran({"systemctl", "stop", "wg-quick@" + name}, WG_INSTANCE_UNIT_TIMEOUT);
      },
      WgPeerRead::running);
  if (stopped) ran({"systemctl", "disable", "wg-quick@" + name}, WG_INSTANCE_UNIT_TIMEOUT);
  std::vector<std::string> doomed = {wg_instance_conf_path(name), wg_instance_base_conf_path(name),
                                     std::string(WG_DIR) + "/" + name + "_privatekey",
                                     std::string(WG_DIR) + "/" + name + "_publickey"};
  if (why == WgInstanceRemoval::instance_deleted) doomed.push_back(wg_instance_peers_path(name));
  for (const std::string& path : doomed) {
    std::error_code ec;
    std::filesystem::remove(paths::real(path), ec);
  }
  std::error_code ec;
  std::filesystem::remove_all(paths::real(wg_instance_client_dir(name)), ec);
  return true;
}

}  // namespace tarvo::wireguard
