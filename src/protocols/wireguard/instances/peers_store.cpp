#include "protocols/wireguard/instances/peers_store.hpp"

#include <stdexcept>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/own_files.hpp"
#include "base/pytext.hpp"
#include "nodes/wg/folder.hpp"
#include "protocols/wireguard/instances/files.hpp"

namespace tarvo::wireguard {
namespace {

exec::KeyLocks& store_locks() {
  static exec::KeyLocks locks;
  return locks;
}

// Keeps the damaged content for inspection; a copy that already holds it is left alone.
void keep_copy(const std::string& path, const std::string& content) {
  try {
    std::string copy = path + ".corrupt";
    std::optional<std::string> old = files::read_own(copy, files::OWN_STORE_LIMIT);
    if (!old || *old != content) nodes::replace_wg_file(copy, content, 0600);
  } catch (...) {
  }
}

}  // namespace

std::string wg_instance_peers_path(const std::string& name) {
  return std::string(WG_DIR) + "/" + name + "_peers.json";
}

std::optional<pyjson::Json> wg_instance_load_peers(const std::string& name) {
  if (!wg_instance_name_ok(name)) {
    log::error("wg_instance_load_peers: invalid instance name {}", pytext::repr_str(name));
    return std::nullopt;
  }
  std::string path = wg_instance_peers_path(name);
  std::optional<std::string> content;
  try {
    content = files::read_own(path, files::OWN_STORE_LIMIT);
  } catch (const std::exception& e) {
    log::error("Peers store {} cannot be read, it is left as it is: {}", log::shown(path),
               e.what());
    return std::nullopt;
  }
  if (!content) return pyjson::Json::object();
  try {
    pyjson::Json peers = pyjson::loads(*content);
    if (!peers.is_object()) throw std::runtime_error("the store does not hold a JSON object");
    return peers;
  } catch (const std::exception& e) {
    keep_copy(path, *content);
    log::error("Peers store {} cannot be parsed, it is left as it is (copy in {}.corrupt): {}",
               log::shown(path), log::shown(path), e.what());
    return std::nullopt;
  }
}

bool wg_instance_save_peers(const std::string& name, const pyjson::Json& peers) {
  if (!peers.is_object() || !wg_instance_name_ok(name)) return false;
  wg_instance_ensure_dirs(name);
  try {
    nodes::replace_wg_file(wg_instance_peers_path(name), pyjson::dumps(peers), 0600);
    return true;
  } catch (const std::exception& e) {
    log::error("wg_instance_save_peers failed for {}: {}", log::shown(name), e.what());
    return false;
  }
}

exec::KeyLocks::Guard wg_instance_store_lock(std::string_view name) {
  return store_locks().lock(name);
}

std::string wg_entry_text(const pyjson::Json& entry, const char* member) {
  if (!entry.is_object()) return "";
  auto it = entry.find(member);
  if (it == entry.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : pytext::str(*it);
}

std::string wg_entry_address(const pyjson::Json& entry) {
  std::string address = wg_entry_text(entry, "allowed_ip");
  return address.empty() ? wg_entry_text(entry, "allowed_ips") : address;
}

bool wg_entry_is_peer(const pyjson::Json& entry) {
  if (!entry.is_object()) return false;
  auto disabled = entry.find("disabled");
  if (disabled != entry.end() && pytext::truthy(*disabled)) return false;
  return !pytext::strip(wg_entry_text(entry, "public_key")).empty();
}

}  // namespace tarvo::wireguard
