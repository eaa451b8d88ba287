#pragma once
// Which connection endpoints one user may be offered, shared by every per-user endpoint list
// (WireGuard, sing-box, OpenVPN, L2TP, Cisco). The walk offers, in this order: the main server's
// direct endpoint (settings show_mother_main_config, true when absent), the main server's
// tunnel profiles (settings tunnel_profiles, in stored order), then each online node that the
// user's allowed_nodes names, in ascending display_order, with its direct endpoint (the node's
// show_main_config) followed by its TunnelProfile rows. Every endpoint's server key must pass
// the owning sub-admin's allowed_servers; a tunnel profile must also pass the list's own
// protocol switch and the visibility rule. Each list turns the endpoints into entries of its
// own shape. Everything here only reads.
//
// Server keys: "main_config_0", "main_tunnel_<profile id>", "node_config_<node id>",
// "node_tunnel_<profile id>" (the profile id alone; profile ids are unique over all nodes).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/pyjson.hpp"
#include "core/model/servers.hpp"
#include "core/model/users.hpp"
#include "db/database.hpp"
#include "subscription/node_names.hpp"

namespace tarvo::subscription {

using pyjson::Json;

// A tunnel profile's visible flag for a user: a user with an owning sub-admin sees every
// profile (the sub-admin's server permissions alone decide); any other user loses a profile
// only when the flag is exactly the boolean false. `profile_visible` is the stored value, true
// when the profile has none.
bool tunnel_visible_to_user(const Json& profile_visible, const core::User& user);
bool tunnel_visible_to_user(const std::optional<bool>& profile_visible, const core::User& user);

// Whether a profile's allow-list (JSON text of instance names or inbound tags) names `name`,
// compared exactly. Null, empty or undecodable text, a decoded value that is not a list, and
// anything but a text allow nothing; members that are not texts are skipped.
bool tunnel_profile_allows_wg_instance(const Json& allowed_wg_instances_json,
                                       const std::string& instance_name);
bool tunnel_profile_allows_wg_instance(const std::optional<std::string>& allowed_wg_instances_json,
                                       const std::string& instance_name);
bool tunnel_profile_allows_singbox_inbound(const Json& allowed_singbox_inbounds_json,
                                           const std::string& inbound_tag);
bool tunnel_profile_allows_singbox_inbound(
    const std::optional<std::string>& allowed_singbox_inbounds_json,
    const std::string& inbound_tag);

// The owning sub-admin's server permissions for one user. No owner, or an owner whose
// allowed_servers is null or empty text: every key passes. Otherwise the text members of the
// stored JSON list pass; text that does not decode, or a value that is not a list, lets nothing
// pass.
class ServerPermissions {
 public:
  static ServerPermissions of_user(db::UnitOfWork& uow, const core::User& user);
  static ServerPermissions of_text(const std::optional<std::string>& allowed_servers);
  bool allows(const std::string& server_key) const;
  // No key passes: the owner's users are offered no server at all.
  bool allows_none() const { return allowed_ && allowed_->empty(); }

 private:
  std::optional<std::set<std::string>> allowed_;  // nullopt: no restriction
};

enum class EndpointKind { main, main_tunnel, node, node_tunnel };

// One endpoint the walk offers; the pointers lead into the EndpointWalk that made it.
struct Endpoint {
  EndpointKind kind = EndpointKind::main;
  std::string key;                                    // its server key
  const Json* main_profile = nullptr;                 // main_tunnel: the settings object
  const core::Node* node = nullptr;                   // node and node_tunnel: the node
  const core::TunnelProfile* node_profile = nullptr;  // node_tunnel: the row

  bool is_tunnel() const {
    return kind == EndpointKind::main_tunnel || kind == EndpointKind::node_tunnel;
  }
};

// "main", "main_tunnel", "node" or "node_tunnel".
const char* server_type_name(EndpointKind kind);

// What one list adds to the shared rules.
struct EndpointRule {
  // The list's protocol switch of a tunnel profile of the main server (a settings object) and of
  // a node (a TunnelProfile row).
  std::function<bool(const Json& profile)> main_profile_shown;
  std::function<bool(const core::TunnelProfile& profile)> node_profile_shown;
  // Whether the main server's direct endpoint is considered at all.
  bool main_direct = true;
  // Whether the main server runs the list's protocol: when it does not, neither its direct
  // endpoint nor its tunnel profiles (which lead to it) are offered.
  bool main_server = true;
  // Whether a node is considered at all (with its tunnel profiles); null: every node.
  std::function<bool(const core::Node& node)> node_considered = nullptr;
};

// A switch of a settings object: its member `key` when present (Python truthiness), else
// `absent`.
bool profile_switch(const Json& profile, const char* key, bool absent = true);

// The data of one walk, read once: the settings document (the shared snapshot, not a copy), the
// owner's permissions, the online
// nodes in display order that the user's allowed_nodes names, and their tunnel profiles (one
// query for the nodes, one for their profiles). A database error reaches the caller. `names`
// says for whom the lists built from the walk name its nodes (subscription/node_names.hpp).
class EndpointWalk {
 public:
  EndpointWalk(db::UnitOfWork& uow, const core::User& user, NodeNames names = NodeNames::stored);
  EndpointWalk(const EndpointWalk&) = delete;
  EndpointWalk& operator=(const EndpointWalk&) = delete;

  const Json& settings() const { return *settings_; }
  const ServerPermissions& permissions() const { return permissions_; }
  const core::User& user() const { return user_; }
  NodeNames names() const { return names_; }
  // The nodes the user may use, in display order.
  const std::vector<core::Node>& nodes() const { return nodes_; }

  // The endpoints the rule lets through, in the shared order. A main-server tunnel profile that
  // is not an object, or has no id, throws std::runtime_error.
  std::vector<Endpoint> select(const EndpointRule& rule) const;

 private:
  const core::User& user_;
  NodeNames names_;
  std::shared_ptr<const Json> settings_;
  ServerPermissions permissions_;
  std::vector<core::Node> nodes_;
  std::map<int64_t, std::vector<core::TunnelProfile>> profiles_;  // by node id, in id order
};

// ---- Helpers of the entry builders ----

// A setting as display text: absent gives `fallback`, a text itself, null "", anything else
// Python's str().
std::string setting_text(const Json& settings, const char* key, const std::string& fallback);
// A member of a settings profile as text by the same rules.
std::string member_text(const Json& object, const char* key, const std::string& fallback);
// A member that the list requires: throws std::runtime_error when the profile lacks it.
std::string required_member_text(const Json& object, const char* key);
// The main server's display name: settings mother_ovpn_name, "Main Server" when absent.
std::string main_server_name(const Json& settings);
// host + ":" + port, or the host unchanged when it holds ":" already.
std::string with_port(const std::string& host, const std::string& port);

}  // namespace tarvo::subscription
