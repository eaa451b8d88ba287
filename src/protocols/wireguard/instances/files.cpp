#include "protocols/wireguard/instances/files.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <utility>

#include "base/exec.hpp"
#include "base/files.hpp"
#include "base/line_field.hpp"
#include "base/line_text.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "base/regex.hpp"
#include "nodes/wg/cluster_keys.hpp"
#include "nodes/wg/folder.hpp"
#include "nodes/wg/keys.hpp"
#include "protocols/wireguard/listen_port.hpp"

namespace tarvo::wireguard {
namespace {

exec::KeyLocks& key_generation_locks() {
  static exec::KeyLocks locks;
  return locks;
}

std::string key_path(const std::string& name, const char* which) {
  return std::string(WG_DIR) + "/" + name + "_" + which;
}

bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(paths::real(path), ec);
}

// One decimal octet or prefix: ASCII digits without a leading zero, at most `max`.
std::optional<int> small_number(std::string_view text, int max) {
  if (text.empty() || text.size() > 3 || !pytext::is_ascii_digits(text)) return std::nullopt;
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  int value = std::stoi(std::string(text));
  if (value > max) return std::nullopt;
  return value;
}

void generate_locally(const std::string& name) {
  ::umask(077);
  proc::Options options{.timeout = WG_INSTANCE_KEY_TIMEOUT};
  proc::Result genkey = proc::run({"wg", "genkey"}, options);
  if (!genkey.started || genkey.timed_out) throw std::runtime_error(genkey.error);
  std::string private_key = pytext::strip(genkey.out);
  if (private_key.empty()) throw std::invalid_argument("");
  options.input = private_key + "\n";
  proc::Result pubkey = proc::run({"wg", "pubkey"}, options);
  if (!pubkey.started || pubkey.timed_out) throw std::runtime_error(pubkey.error);
  std::string public_key = pytext::strip(pubkey.out);
  if (public_key.empty()) throw std::invalid_argument("");
  nodes::replace_wg_file(key_path(name, "privatekey"), private_key + "\n", 0600);
  nodes::replace_wg_file(key_path(name, "publickey"), public_key + "\n", 0600);
}

}  // namespace

bool wg_instance_name_ok(std::string_view name) {
  return nodes::wg_iface_name_ok(name);
}

bool wg_subnet_ok(std::string_view subnet) {
  size_t slash = subnet.find('/');
  if (slash == std::string_view::npos) return false;
  return wg_parse_ipv4(subnet.substr(0, slash)) && small_number(subnet.substr(slash + 1), 32);
}

bool wg_port_ok(int64_t port) {
  return port >= 1 && port <= 65535;
}

bool wg_public_iface_ok(std::string_view iface) {
  static const regex::Regex re(R"([A-Za-z0-9_.@-]{1,15})", regex::BYTES);
  return re.fullmatch(iface).has_value();
}

std::optional<uint32_t> wg_parse_ipv4(std::string_view text) {
  uint32_t address = 0;
  for (int i = 0; i < 4; ++i) {
    size_t dot = text.find('.');
    if ((i < 3) != (dot != std::string_view::npos)) return std::nullopt;
    std::optional<int> octet = small_number(text.substr(0, dot), 255);
    if (!octet) return std::nullopt;
    address = (address << 8) | static_cast<uint32_t>(*octet);
    text = i < 3 ? text.substr(dot + 1) : std::string_view();
  }
  return address;
}

bool wg_peer_refused(std::string_view iface, std::string_view username, std::string_view key,
                     std::string_view address) {
  if (!line_text::breaks_line(key) && !line_text::breaks_line(address)) return false;
  const std::string row = line_text::row_name(std::string(iface) + " peer", username);
  for (auto [field, value] : {std::pair{"public_key", key}, std::pair{"allowed_ip", address}}) {
    if (std::optional<std::string> refused =
            line_text::line_refusal(row, field, value, line_text::SERVER_CONFIGURATION)) {
      log::error("{} left out of {}.conf: {}", row, log::shown(iface), *refused);
      break;
    }
  }
  return true;
}

std::string wg_host_prefix(std::string_view address) {
  std::string out(address);
  if (out.find('/') == std::string::npos) out += "/32";
  return out;
}

std::optional<WgIpv4Network> wg_parse_ipv4_network(std::string_view text) {
  size_t slash = text.find('/');
  std::optional<uint32_t> address = wg_parse_ipv4(text.substr(0, slash));
  if (!address) return std::nullopt;
  int prefix = 32;
  if (slash != std::string_view::npos) {
    std::optional<int> value = small_number(text.substr(slash + 1), 32);
    if (!value) return std::nullopt;
    prefix = *value;
  }
  uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  return WgIpv4Network{.network = *address & mask, .prefix = prefix};
}

std::string wg_instance_base_conf_path(const std::string& name) {
  return std::string(WG_DIR) + "/" + name + "_base.conf";
}

std::string wg_instance_conf_path(const std::string& name) {
  return std::string(WG_DIR) + "/" + name + ".conf";
}

std::string wg_instance_client_dir(const std::string& name) {
  return "/root/" + name + "files";
}

void wg_instance_ensure_dirs(const std::string& name) {
  if (!wg_instance_name_ok(name)) return;
  try {
    nodes::ensure_wg_dir();
    files::ensure_dir(wg_instance_client_dir(name), 0700);
    std::filesystem::permissions(paths::real(wg_instance_client_dir(name)),
                                 std::filesystem::perms(0700));
  } catch (...) {
  }
}

bool wg_instance_ensure_server_keys(db::Database& db, const std::string& name) {
  if (!wg_instance_name_ok(name)) {
    log::error("wg_instance_ensure_server_keys failed for {}: invalid instance name",
               log::shown(name));
    return false;
  }
  wg_instance_ensure_dirs(name);
  auto both_exist = [&] {
    return exists(key_path(name, "privatekey")) && exists(key_path(name, "publickey"));
  };
  if (both_exist()) return true;
  auto guard = key_generation_locks().lock(name);
  if (both_exist()) return true;
  try {
    nodes::WgKeyPair pair = nodes::wg_cluster_keypair(db, name);
    if (!pair.empty() && both_exist()) return true;
  } catch (...) {
  }
  try {
    generate_locally(name);
    return true;
  } catch (const std::invalid_argument&) {
    return false;  // a key command printed nothing
  } catch (const std::exception& e) {
    log::error("wg_instance_ensure_server_keys failed for {}: {}", log::shown(name), e.what());
    return false;
  }
}

std::optional<std::string> wg_instance_get_server_public_key(const std::string& name) {
  if (!wg_instance_name_ok(name)) return std::nullopt;
  try {
    std::optional<std::string> text = files::read(key_path(name, "publickey"));
    if (!text) return std::nullopt;
    return pytext::strip(pytext::decode_replace(*text));
  } catch (...) {
    return std::nullopt;
  }
}

std::string wg_instance_read_base_conf(const std::string& name) {
  if (!wg_instance_name_ok(name)) return WG_INSTANCE_DEFAULT_BASE;
  try {
    std::optional<std::string> text = files::read(wg_instance_base_conf_path(name));
    if (text) {
      std::string base = pytext::strip(pytext::decode_ignore(*text));
      if (!base.empty()) return base + "\n\n";
    }
  } catch (...) {
  }
  return WG_INSTANCE_DEFAULT_BASE;
}

bool wg_instance_update_listen_port(const std::string& name, int64_t port) {
  if (!wg_instance_name_ok(name)) return false;
  bool base = wg1_update_listen_port_in_file(wg_instance_base_conf_path(name), port);
  bool built = wg1_update_listen_port_in_file(wg_instance_conf_path(name), port);
  return base && built;
}

bool wg_instance_update_listen_port(const std::string& name, std::string_view port) {
  if (!wg_instance_name_ok(name)) return false;
  bool base = wg1_update_listen_port_in_file(wg_instance_base_conf_path(name), port);
  bool built = wg1_update_listen_port_in_file(wg_instance_conf_path(name), port);
  return base && built;
}

}  // namespace tarvo::wireguard
