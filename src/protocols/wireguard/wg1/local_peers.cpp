#include "protocols/wireguard/wg1/local_peers.hpp"

#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "core/model/users.hpp"
#include "protocols/wireguard/instances/files.hpp"
#include "protocols/wireguard/peer_ends.hpp"
#include "protocols/wireguard/wg1/install.hpp"
#include "protocols/wireguard/wg1/peer_batch.hpp"
#include "protocols/wireguard/wg1/peers_store.hpp"
#include "protocols/wireguard/wg1/sync_worker.hpp"

namespace tarvo::wireguard {
namespace {

bool is_add(const std::string& action) {
  return action == "add" || action == "update";
}
bool is_remove(const std::string& action) {
  return action == "delete" || action == "remove";
}

// Fills an empty key or address from the user's row (values given are never replaced).
void fill_from_user(db::Database& db, const std::string& name, std::string& key,
                    std::string& address) {
  if (!key.empty() && !address.empty()) return;
  db::UnitOfWork uow(db);
  std::optional<core::User> user = core::users().first(uow, "WHERE username = :u", {{"u", name}});
  if (!user) return;
  if (key.empty()) key = pytext::strip(user->wg1_public_key.value_or(""));
  if (address.empty()) address = pytext::strip(user->wg1_ip.value_or(""));
}

std::string member_text(const pyjson::Json& entry, const char* key) {
  if (!entry.is_object()) return "";
  auto it = entry.find(key);
  return it == entry.end() ? std::string() : pytext::strip(pytext::str(*it));
}

bool same_entry(const pyjson::Json& entry, const std::string& key, const std::string& address) {
  if (!entry.is_object() || entry.size() != 2) return false;
  auto k = entry.find("public_key");
  auto a = entry.find("allowed_ip");
  return k != entry.end() && a != entry.end() && *k == key && *a == address;
}

proc::Result live_command(const std::vector<std::string>& argv) {
  proc::Result r = proc::run(argv, {.timeout = WG1_RUNTIME_COMMAND_TIMEOUT});
  if (!r.started || r.timed_out) throw std::runtime_error(r.error);
  return r;
}

bool tools_present() {
  return proc::on_path("wg") && proc::on_path("wg-quick");
}

// A removal on a thread with an open batch: the peer leaves the batch's view and the running
// interface now, the store and wg1.conf when the batch is saved.
bool remove_in_batch(db::Database& db, Wg1PeerBatch& batch, const std::string& name,
                     std::string key, std::string address) {
  if (std::optional<pyjson::Json> old = batch.find(name)) {
    if (key.empty()) key = member_text(*old, "public_key");
    if (address.empty()) address = member_text(*old, "allowed_ip");
    batch.erase(name);
  }
  if (!key.empty()) wg1_apply_peer_runtime(db, name, key, address, "delete");
  return true;
}

bool change_locked(db::Database& db, const std::string& username, const std::string& public_key,
                   const std::string& allowed_ip, const std::string& action) {
  std::lock_guard lock(wg1_local_db_lock());
  if (!tools_present()) ensure_wireguard_main_installed(false);
  Wg1PeerBatch* batch = is_remove(action) ? active_wg1_peer_batch() : nullptr;
  // An add must come after every removal made before it, whichever batch still holds one.
  if (is_add(action)) save_open_wg1_peer_batches();
  pyjson::Json peers = batch ? pyjson::Json::object() : wg1_load_peers();
  std::string name = pytext::strip(username);
  std::string key = pytext::strip(public_key);
  std::string address = pytext::strip(allowed_ip);
  if (name.empty()) return false;
  if (batch) return remove_in_batch(db, *batch, name, std::move(key), std::move(address));

  if (is_add(action)) {
    fill_from_user(db, name, key, address);
    if (key.empty()) throw std::runtime_error("WireGuard public key is empty");
    if (address.empty()) throw std::runtime_error("WireGuard allowed ip is empty");
    address = wg_host_prefix(address);
    auto old = peers.find(name);
    if (old == peers.end() || !same_entry(*old, key, address)) {
      peers[name] = pyjson::Json{{"public_key", key}, {"allowed_ip", address}};
      wg1_save_peers(peers);
      if (!wg1_build_conf_from_db())
        throw std::runtime_error("Failed to rebuild wg1 config from peers DB");
      wg1_mark_config_dirty();
    }
    if (!wg1_apply_peer_runtime(db, name, key, address, "add"))
      throw std::runtime_error("WireGuard runtime peer add failed");
    return true;
  }

  if (is_remove(action)) {
    auto old = peers.find(name);
    if (old != peers.end()) {
      if (key.empty()) key = member_text(*old, "public_key");
      if (address.empty()) address = member_text(*old, "allowed_ip");
      peers.erase(old);
      wg1_save_peers(peers);
      wg1_build_conf_from_db();
      wg1_mark_config_dirty();
    }
    if (!key.empty()) wg1_apply_peer_runtime(db, name, key, address, "delete");
    return true;
  }
  return false;
}

}  // namespace

bool manage_wg1_user_local_single(db::Database& db, const std::string& username,
                                  const std::string& public_key, const std::string& allowed_ip,
                                  const std::string& action) {
  try {
    return change_locked(db, username, public_key, allowed_ip, action);
  } catch (const std::exception& e) {
    log::error("manage_wg1_user_local_single failed for {}: {}", log::shown(username), e.what());
    return false;
  }
}

bool wg1_apply_peer_runtime(db::Database& db, const std::string& username,
                            const std::string& public_key, const std::string& allowed_ip,
                            const std::string& action) {
  try {
    std::string name = pytext::strip(username);
    std::string key = pytext::strip(public_key);
    std::string address = pytext::strip(allowed_ip);
    if (name.empty()) return false;
    fill_from_user(db, name, key, address);
    if (key.empty()) return false;
    if (!tools_present() && !ensure_wireguard_main_installed(false)) return false;
    live_command({"systemctl", "start", std::string("wg-quick@") + WG1_IFACE});
    if (is_remove(action)) {
      // What the peer moved since the last traffic reading is counted as it goes.
      proc::Result r;
      const bool removed = run_counting_wg_peers(WG1_IFACE, {{key, name}}, [&] {
        r = live_command({"wg", "set", WG1_IFACE, "peer", key, "remove"});
        return r.exit_code == 0;
      });
      if (removed) return true;
      log::error("WG1 runtime peer remove failed for {}: {}", log::shown(name),
                 pytext::strip(r.err));
      return false;
    }
    if (address.empty()) return false;
    address = wg_host_prefix(address);
    proc::Result r = live_command({"wg", "set", WG1_IFACE, "peer", key, "allowed-ips", address});
    if (r.exit_code == 0) return true;
    log::error("WG1 runtime peer add failed for {}: {}", log::shown(name), pytext::strip(r.err));
    return false;
  } catch (const std::exception& e) {
    log::error("_wg1_apply_peer_runtime failed for {}: {}", log::shown(username), e.what());
    return false;
  }
}

}  // namespace tarvo::wireguard
