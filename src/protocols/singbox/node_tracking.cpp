#include "protocols/singbox/node_tracking.hpp"

#include <mutex>
#include <stdexcept>
#include <string_view>

#include "base/pytext.hpp"
#include "nodes/agent_channel.hpp"
#include "nodes/ssh.hpp"

namespace tarvo::singbox {
namespace {

constexpr std::string_view kPrefix = "singbox_";

// SINGBOX_NODE_USERS_LOCK guards both maps; it is never held across a request.
std::recursive_mutex g_lock;
std::map<SingboxTrackKey, int64_t> g_seq;
std::map<SingboxTrackKey, SingboxKnownUsers> g_state;

void forget_all() {
  std::lock_guard lock(g_lock);
  g_state.clear();
}

std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return pytext::str(value);
}

std::string command_name(const Json& command) {
  auto it = command.find("command");
  return it == command.end() ? std::string() : text_of(*it);
}

const Json& member(const Json& object, const char* key) {
  static const Json null;
  auto it = object.find(key);
  return it == object.end() ? null : *it;
}

// The tag part of a key: the JSON text of a scalar tag. A list or an object cannot name an
// inbound.
std::string tag_key(const Json& tag) {
  if (tag.is_structured() || tag.is_binary())
    throw std::invalid_argument("inbound tag cannot serve as a key");
  return pyjson::dumps(tag);
}

const Json& command_tag(const std::string& name, const Json& command) {
  static const Json null;
  if (name == "singbox_inbound_provision") {
    const Json& definition = member(command, "inbound_definition");
    return definition.is_object() ? member(definition, "tag") : null;
  }
  return member(command, "inbound_tag");
}

Json address_json(const std::optional<std::string>& address) {
  return address ? Json(*address) : Json(nullptr);
}

std::optional<std::string> address_of(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return text_of(value);
}

bool is_users_command(const std::string& name) {
  for (const char* known : SINGBOX_NODE_USERS_COMMANDS)
    if (name == known) return true;
  return false;
}

// Applies one delivered, current user action to the known list; false when it cannot be
// applied (the key is then forgotten).
bool apply_user_action(SingboxKnownUsers& known, const Json& command) {
  std::string user = pytext::strip(text_of(member(command, "username")));
  const Json& action = member(command, "action");
  if (action == "delete" && !user.empty()) {
    known.erase(user);
    return true;
  }
  const Json& credential = member(command, "credential");
  if ((action == "add" || action == "update") && !user.empty() && pytext::truthy(credential)) {
    const Json& flow = member(command, "flow");
    known[user] = {credential, pytext::truthy(flow) ? flow : Json(nullptr)};
    return true;
  }
  return false;
}

}  // namespace

SingboxTrackKey singbox_track_key(const std::optional<std::string>& address,
                                  const std::string& inbound_tag) {
  return {address, tag_key(Json(inbound_tag))};
}

std::optional<std::string> singbox_node_agent_address(const core::Node& node) {
  return nodes::get_node_agent_ip(node);
}

std::optional<std::string> singbox_node_agent_address(const Json& node) {
  if (!node.is_object()) throw std::invalid_argument("node record is not a mapping");
  return address_of(member(node, "ip"));
}

SingboxKnownUsers singbox_node_users_state(const Json& users) {
  SingboxKnownUsers state;
  if (!users.is_array()) {
    // Empty values, and texts and mappings (whose items are never entries), hold no entry.
    if (!pytext::truthy(users) || users.is_string() || users.is_object()) return state;
    throw std::invalid_argument("user list is not a list");
  }
  for (const auto& entry : users) {
    if (!entry.is_object()) continue;
    const Json& name = member(entry, "name");
    if (!pytext::truthy(name)) continue;
    const Json& uuid = member(entry, "uuid");
    Json credential = pytext::truthy(uuid) ? uuid : member(entry, "password");
    const Json& flow = member(entry, "flow");
    state[text_of(name)] = {credential, pytext::truthy(flow) ? flow : Json(nullptr)};
  }
  return state;
}

Json singbox_node_track_begin(const std::optional<std::string>& address, const Json& commands) {
  try {
    if (!commands.is_array()) return nullptr;
    std::vector<std::pair<std::string, const Json*>> relevant;
    for (const auto& command : commands) {
      if (!command.is_object()) continue;
      std::string name = command_name(command);
      if (name.rfind(kPrefix, 0) != 0 || name == "singbox_kill_user") continue;
      relevant.emplace_back(std::move(name), &command);
    }
    if (relevant.empty()) return nullptr;
    Json tracked = Json::array();
    Json address_value = address_json(address);
    std::lock_guard lock(g_lock);
    for (const auto& [name, command] : relevant) {
      const Json& tag = command_tag(name, *command);
      SingboxTrackKey key{address, tag_key(tag)};
      int64_t ticket = ++g_seq[key];
      tracked.push_back(Json::array({address_value, key.tag, ticket, *command}));
    }
    return tracked;
  } catch (...) {
    forget_all();
    return nullptr;
  }
}

void singbox_node_track_end(const Json& tracked, bool delivered) {
  if (!tracked.is_array() || tracked.empty()) return;
  try {
    std::lock_guard lock(g_lock);
    for (const auto& entry : tracked) {
      if (!entry.is_array() || entry.size() != 4)
        throw std::invalid_argument("tracked entry has no three parts");
      SingboxTrackKey key{address_of(entry[0]), entry[1].get<std::string>()};
      int64_t ticket = entry[2].get<int64_t>();
      const Json& command = entry[3];
      std::string name = command_name(command);
      auto seq = g_seq.find(key);
      bool current = delivered && seq != g_seq.end() && seq->second == ticket;
      if (name == "singbox_sync_inbound_users" && current) {
        g_state[key] = singbox_node_users_state(member(command, "users"));
      } else if (name == "singbox_user_action" && current) {
        auto known = g_state.find(key);
        if (known == g_state.end()) continue;
        if (!apply_user_action(known->second, command)) g_state.erase(known);
      } else if (is_users_command(name)) {
        g_state.erase(key);
      } else {
        std::erase_if(g_state, [&](const auto& item) { return item.first.address == key.address; });
      }
    }
  } catch (...) {
    forget_all();
  }
}

SingboxSeqSnapshot singbox_node_users_seq_snapshot() {
  std::lock_guard lock(g_lock);
  return g_seq;
}

bool singbox_node_users_need_sync(const core::Node& node, const std::string& inbound_tag,
                                  const Json& users, const SingboxSeqSnapshot& snapshot) {
  return singbox_node_users_need_sync(singbox_node_agent_address(node), inbound_tag, users,
                                      snapshot);
}

bool singbox_node_users_need_sync(const std::optional<std::string>& address,
                                  const std::string& inbound_tag, const Json& users,
                                  const SingboxSeqSnapshot& snapshot) {
  SingboxTrackKey key = singbox_track_key(address, inbound_tag);
  std::lock_guard lock(g_lock);
  auto now = g_seq.find(key);
  auto then = snapshot.find(key);
  int64_t count_now = now == g_seq.end() ? 0 : now->second;
  int64_t count_then = then == snapshot.end() ? 0 : then->second;
  if (count_now != count_then) return false;
  auto known = g_state.find(key);
  if (known == g_state.end()) return true;
  return known->second != singbox_node_users_state(users);
}

std::optional<SingboxKnownUsers> singbox_node_users_known(const SingboxTrackKey& key) {
  std::lock_guard lock(g_lock);
  auto it = g_state.find(key);
  if (it == g_state.end()) return std::nullopt;
  return it->second;
}

void install_singbox_node_tracking_hooks() {
  nodes::set_agent_send_hooks({
      .begin = [](const std::string& address,
                  const Json& commands) { return singbox_node_track_begin(address, commands); },
      .end = [](const Json& tracked,
                bool delivered) { singbox_node_track_end(tracked, delivered); },
  });
}

void reset_singbox_node_tracking() {
  std::lock_guard lock(g_lock);
  g_seq.clear();
  g_state.clear();
}

}  // namespace tarvo::singbox
