#include "users/main_disconnect.hpp"

#include <exception>
#include <map>
#include <optional>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/pyjson.hpp"
#include "nodes/session_end.hpp"
#include "nodes/wg/keys.hpp"
#include "protocols/l2tp_cisco/disconnect.hpp"
#include "protocols/openvpn/mgmt_console_kill.hpp"
#include "protocols/openvpn/ports.hpp"
#include "protocols/wireguard/instances/credentials.hpp"
#include "protocols/wireguard/peer_ends.hpp"
#include "protocols/wireguard/wg1/peer_batch.hpp"
#include "protocols/wireguard/wg1/peers_store.hpp"

namespace tarvo::users {
namespace {

bool command_ok(const std::vector<std::string>& argv) {
  return proc::run(argv, {.timeout = DISCONNECT_COMMAND_TIMEOUT}).ok();
}

// The user's peer off the running wg1 interface; the peers file and wg1.conf stay.
bool remove_wg1_peer(const std::string& username) {
  std::optional<pyjson::Json> entry = wireguard::wg1_peer_entry(username);
  if (!entry || !entry->is_object()) return false;
  auto key = entry->find("public_key");
  if (key == entry->end() || !key->is_string() || key->get<std::string>().empty()) return false;
  const std::string peer = key->get<std::string>();
  // What the peer moved since the last traffic reading is counted as it goes.
  return wireguard::run_counting_wg_peers(wireguard::WG1_IFACE, {{peer, username}}, [&] {
    return command_ok({"wg", "set", wireguard::WG1_IFACE, "peer", peer, "remove"});
  });
}

template <typename F>
bool step(F&& fn) {
  try {
    return fn();
  } catch (const std::exception&) {
    return false;
  }
}

// The user's peers on the main server by interface: public key -> user.
void add_main_peers(const core::User& row, std::map<std::string, wireguard::WgPeerOwners>& out) {
  if (row.wg1_public_key && crypto::is_valid_wg_key(*row.wg1_public_key))
    out[wireguard::WG1_IFACE].emplace(*row.wg1_public_key, row.username);
  if (!row.allowed_wg_instances || row.allowed_wg_instances->empty()) return;
  pyjson::Json names;
  try {
    names = pyjson::loads(*row.allowed_wg_instances);
  } catch (const std::exception&) {
    return;
  }
  if (!names.is_array()) return;
  for (const pyjson::Json& name : names) {
    if (!name.is_string() || name == wireguard::WG1_IFACE) continue;
    const std::string& iface = name.get_ref<const std::string&>();
    if (auto credentials = wireguard::wg_instance_get_user_credentials(iface, row.username);
        credentials && crypto::is_valid_wg_key(credentials->public_key))
      out[iface].emplace(credentials->public_key, row.username);
  }
}

}  // namespace

void count_before_deletion(const std::vector<core::User>& rows, const std::string& what) {
  try {
    std::map<std::string, wireguard::WgPeerOwners> by_iface;
    for (const core::User& row : rows) add_main_peers(row, by_iface);
    for (const auto& [iface, peers] : by_iface) {
      if (!nodes::wg_iface_name_ok(iface)) continue;
      // At most WG_PEER_ENDS_PER_CALL peers a call.
      wireguard::WgPeerOwners part;
      auto take_off = [&] {
        wireguard::run_counting_wg_peers(iface, part, [&] {
          std::vector<std::string> argv{"wg", "set", iface};
          for (const auto& [key, user] : part) argv.insert(argv.end(), {"peer", key, "remove"});
          return command_ok(argv);
        });
        part.clear();
      };
      for (const auto& peer : peers) {
        part.insert(peer);
        if (part.size() == wireguard::WG_PEER_ENDS_PER_CALL) take_off();
      }
      if (!part.empty()) take_off();
    }
    nodes::read_before_sessions_end(what);
  } catch (const std::exception& e) {
    log::warning("The traffic could not be counted before {}: {}", what, e.what());
  }
}

bool disconnect_user(db::Database& db, const std::string& username) {
  int success_count = 0;
  for (int port : openvpn::main_management_ports(db)) {
    if (step([&] { return openvpn::openvpn_console_kill_user(port, username); })) ++success_count;
  }
  if (step([&] { return command_ok({"occtl", "disconnect", "user", username}); })) ++success_count;
  if (step([&] { return l2tp_cisco::kill_local_l2tp_session(username); })) ++success_count;
  if (step([&] { return remove_wg1_peer(username); })) ++success_count;
  return success_count > 0;
}

}  // namespace tarvo::users
