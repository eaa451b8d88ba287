#include "agent/credential_commands.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "agent/command_reply.hpp"
#include "agent/status.hpp"
#include "agent/user_files.hpp"
#include "agent/wg_conf.hpp"
#include "agent/wg_user_peers.hpp"
#include "base/crypto.hpp"
#include "base/pytext.hpp"
#include "protocols/l2tp_cisco/cisco_ocpasswd.hpp"
#include "protocols/l2tp_cisco/credential_file.hpp"
#include "protocols/l2tp_cisco/l2tp_secrets.hpp"

namespace tarvo::agent {
namespace {

using pyjson::Json;

// "add", "update" or "delete" ("remove" is taken as "delete").
std::string action_field(const Json& command) {
  std::string action = text_field_of(command, "action");
  if (action == "remove") return "delete";
  if (action != "add" && action != "update" && action != "delete") {
    fail("Unknown action: " + action);
  }
  return action;
}

using Writer = bool (*)(const std::string&, const std::optional<std::string>&, const std::string&);

Json credential_action(const Json& command, const char* what, const char* path, Writer writer,
                       bool password_required) {
  std::string username = user_field(command);
  std::string action = action_field(command);
  std::optional<std::string> password = optional_text_field(command, "password");
  if (auto why = l2tp_cisco::change_refusal(username, password, action, password_required)) {
    fail(fmt::format("{} user {}: {}", what, username, *why));
  }
  if (!writer(username, password, action)) fail(fmt::format("Cannot write {}", path));
  return done(fmt::format("{} user {}: {} done", what, username, action));
}

Json l2tp_single_action(const Json& command) {
  return credential_action(command, "L2TP", l2tp_cisco::L2TP_CHAP_SECRETS_PATH,
                           l2tp_cisco::manage_l2tp_user_local_single, true);
}

Json cisco_single_action(const Json& command) {
  return credential_action(command, "Cisco", l2tp_cisco::CISCO_OCPASSWD_PATH,
                           l2tp_cisco::manage_cisco_user_local_single, false);
}

bool reset_first_field(const Json& command) {
  auto it = command.find("reset_first");
  if (it == command.end() || it->is_null()) return false;
  if (!it->is_boolean()) fail("\"reset_first\" must be true or false");
  return it->get<bool>();
}

Json wg1_peer_action(const Json& command) {
  std::string username = user_field(command);
  std::string action = action_field(command);
  std::string key = pytext::strip(optional_text_field(command, "public_key").value_or(""));
  if (!crypto::is_valid_wg_key(key) && !(action == "delete" && key.empty())) {
    fail("Invalid public key");
  }
  if (action == "delete") {
    size_t removed = wg_remove_user_peers(WG_PRIMARY_IFACE, username, key);
    return done(fmt::format("{}: {} peer(s) of {} removed", WG_PRIMARY_IFACE, removed, username));
  }
  auto allowed_ips = wg_parse_allowed_ips(optional_text_field(command, "allowed_ips").value_or(""));
  if (!allowed_ips) fail("Invalid allowed IPs");
  return done(
      wg_put_user_peer(WG_PRIMARY_IFACE, username, key, *allowed_ips, reset_first_field(command)));
}

}  // namespace

void add_credential_commands(CommandRegistry& registry) {
  registry.add("l2tp_single_action", l2tp_single_action);
  registry.add("cisco_single_action", cisco_single_action);
  registry.add("wg1_peer_action", wg1_peer_action);
}

}  // namespace tarvo::agent
