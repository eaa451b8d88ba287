#include "users/main_disconnect.hpp"

#include <exception>
#include <optional>

#include "base/proc.hpp"
#include "protocols/l2tp_cisco/disconnect.hpp"
#include "protocols/openvpn/mgmt_console_kill.hpp"
#include "protocols/openvpn/ports.hpp"
#include "protocols/wireguard/wg1/peer_batch.hpp"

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
  return command_ok({"wg", "set", "wg1", "peer", key->get<std::string>(), "remove"});
}

template <typename F>
bool step(F&& fn) {
  try {
    return fn();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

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
