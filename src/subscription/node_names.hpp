#pragma once
// The names a node goes by. Its `name` is the operator's own: the node list, logs and the
// admin's dialogs call it so. Users are shown the display names the operator set for them: in
// WireGuard lists the node's WireGuard display name, everywhere else (OpenVPN, L2TP, Cisco,
// sing-box, the notices of a node that is away) its OpenVPN display name; each falls back to the
// other, and the node's name stands only where neither is set.
#include <optional>
#include <string>

#include "base/pyjson.hpp"
#include "core/model/servers.hpp"

namespace tarvo::subscription {

// For whom a list names its nodes' entries.
enum class NodeNames {
  stored,  // as the lists' stored forms have them (the REST API): the node's name, or the
           // display name of the list's own protocol where the list has one
  users,   // the names users are shown
  admin,   // the names users are shown, each with "node_name" (the node's own name) where it
           // differs
};

// The name users see for a node outside WireGuard lists, and in WireGuard lists.
std::string node_shown_name(const core::Node& node);
std::string node_wireguard_shown_name(const core::Node& node);

// The name of one entry of `node` for `names`: `stored_title` is the list's stored title of the
// node, `shown_title` the one users see, `suffix` what follows the title (" - <tunnel>").
struct EntryName {
  std::string name;
  std::optional<std::string> node_name;  // admin: the node's own name with the suffix
};
EntryName node_entry_name(NodeNames names, const core::Node& node, const std::string& stored_title,
                          const std::string& shown_title, const std::string& suffix = "");

// Sets the entry's "name" and, when there is one, its "node_name".
void put_entry_name(pyjson::Json& entry, const EntryName& name);

// A node in a list of nodes that are away: its name as text, or for the admin {name, and
// node_name where it differs}.
pyjson::Json away_node(NodeNames names, const core::Node& node);

}  // namespace tarvo::subscription
