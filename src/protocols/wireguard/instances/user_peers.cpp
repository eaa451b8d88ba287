#include "protocols/wireguard/instances/user_peers.hpp"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/pytext.hpp"
#include "protocols/wireguard/instances/config.hpp"
#include "protocols/wireguard/instances/files.hpp"
#include "protocols/wireguard/instances/peers_store.hpp"

namespace tarvo::wireguard {
namespace {

// Equal as JSON values, whatever the order of the members.
bool same_value(const pyjson::Json& a, const pyjson::Json& b) {
  return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
}

pyjson::Json load_or_throw(const std::string& instance_name) {
  std::optional<pyjson::Json> peers = wg_instance_load_peers(instance_name);
  if (!peers) throw std::runtime_error("the peers store cannot be read");
  return std::move(*peers);
}

bool add(const std::string& instance_name, const std::string& user, std::string key,
         std::string address) {
  bool changed = false;
  std::string live;
  {
    auto guard = wg_instance_store_lock(instance_name);
    pyjson::Json peers = load_or_throw(instance_name);
    auto it = peers.find(user);
    pyjson::Json entry = it != peers.end() && it->is_object() ? *it : pyjson::Json::object();
    if (key.empty()) key = pytext::strip(wg_entry_text(entry, "public_key"));
    if (address.empty()) address = pytext::strip(wg_entry_address(entry));
    if (key.empty() || address.empty()) return false;
    std::string stored = pytext::strip(address.substr(0, address.find('/')));
    live = wg_host_prefix(address);
    entry["public_key"] = key;
    entry["allowed_ip"] = stored;
    entry["disabled"] = false;
    if (it == peers.end() || !same_value(*it, entry)) {
      peers[user] = std::move(entry);
      wg_instance_save_peers(instance_name, peers);
      changed = true;
    }
  }
  if (changed) wg_instance_build_conf_from_db(instance_name);
  wg_instance_set_peer(instance_name, key, live);
  return true;
}

bool remove(const std::string& instance_name, const std::string& user, bool purge) {
  std::string key;
  bool changed = false;
  {
    auto guard = wg_instance_store_lock(instance_name);
    pyjson::Json peers = load_or_throw(instance_name);
    auto it = peers.find(user);
    pyjson::Json entry = it != peers.end() && it->is_object() ? *it : pyjson::Json::object();
    key = pytext::strip(wg_entry_text(entry, "public_key"));
    if (it != peers.end()) {
      if (purge) {
        peers.erase(user);
      } else {
        entry["disabled"] = true;
        peers[user] = std::move(entry);
      }
      wg_instance_save_peers(instance_name, peers);
      changed = true;
    }
  }
  if (!changed) return true;
  wg_instance_build_conf_from_db(instance_name);
  if (!key.empty()) wg_instance_remove_peer(instance_name, key, user);
  return true;
}

}  // namespace

bool manage_wg_user_local(const std::string& instance_name, const std::string& username,
                          const std::string& public_key, const std::string& allowed_ip,
                          const std::string& action, bool purge) {
  try {
    std::string user = pytext::strip(username);
    if (user.empty()) return false;
    if (action == "add" || action == "update") {
      return add(instance_name, user, pytext::strip(public_key), pytext::strip(allowed_ip));
    }
    if (action == "delete" || action == "remove") return remove(instance_name, user, purge);
    return false;
  } catch (const std::exception& e) {
    log::error("manage_wg_user_local failed for {}/{}: {}", log::shown(instance_name),
               log::shown(username), e.what());
    return false;
  }
}

}  // namespace tarvo::wireguard
