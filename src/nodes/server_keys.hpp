#pragma once
// The server keys that name a node in a sub-admin's permission list (allowed_servers, a JSON
// array of keys): "node_config_<node id>", the node itself, and "node_tunnel_<profile id>", one of
// its tunnel profiles. The other keys ("main_config_0", "main_tunnel_<id>", "multi_server_0")
// name no node.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/pyjson.hpp"
#include "db/database.hpp"

namespace tarvo::nodes {

inline constexpr std::string_view NODE_CONFIG_KEY_PREFIX = "node_config_";
inline constexpr std::string_view NODE_TUNNEL_KEY_PREFIX = "node_tunnel_";

std::string node_config_key(int64_t node_id);
std::string node_tunnel_key(int64_t profile_id);

// A stored permission list decoded; nothing for a null or empty text and for text that is not
// JSON.
std::optional<pyjson::Json> decoded_list(const std::optional<std::string>& allowed_servers);

// The entries of a decoded permission list, walked as Python walks a value: an array's items, an
// object's member names; a text can be walked too (by characters), but as no character names a
// node it gives no entries. A value that cannot be walked (a number, true, false, null) gives
// none either; the callers pass it over.
bool walkable(const pyjson::Json& list);
std::vector<pyjson::Json> list_entries(const pyjson::Json& list);

// What a walk does with an entry that is not text, met before a granting one.
enum class NonTextEntry { skip, fail };

// Whether a stored permission list grants the node: its entries are tested in stored order and
// the first entry that equals node_config_key(node_id), or that begins with "node_tunnel_"
// followed by a whole number (Python int(), blanks around it allowed) in `tunnel_ids`, grants it.
// No grant for a null or empty text, text that is not JSON, a value that cannot be walked, or
// when a "node_tunnel_" entry whose rest is not a whole number comes first. An entry that is not
// text is skipped, or with NonTextEntry::fail throws std::invalid_argument (as Python's
// startswith on it fails).
bool list_grants_node(const std::optional<std::string>& allowed_servers, int64_t node_id,
                      const std::set<int64_t>& tunnel_ids, NonTextEntry non_text);

// The ids of the node's tunnel profiles, as list_grants_node takes them.
std::set<int64_t> node_tunnel_ids(db::UnitOfWork& uow, int64_t node_id);

}  // namespace tarvo::nodes
