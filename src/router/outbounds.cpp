#include "router/outbounds.hpp"

#include <exception>
#include <set>
#include <string_view>

#include "router/sources.hpp"

namespace tarvo::router {
namespace {

// The lists a caller left out, read as the builders read them.
struct RouterLists {
  std::vector<core::RoutingNode> nodes;
  std::vector<core::RoutingGroup> groups;
};

RouterLists read_missing(db::Database& db,
                         const std::optional<std::vector<core::RoutingNode>>& active_nodes,
                         const std::optional<std::vector<core::RoutingGroup>>& groups) {
  RouterLists out;
  if (active_nodes && groups) return out;
  db::UnitOfWork uow(db);
  if (!active_nodes)
    out.nodes = core::routing_nodes().select(uow, "WHERE is_active = :a", {{"a", true}});
  if (!groups) out.groups = core::routing_groups().select(uow);
  return out;
}

// The UTF-8 characters of a text, one text each.
std::vector<std::string> characters(const std::string& text) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size();) {
    size_t n = 1;
    while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
    out.push_back(text.substr(i, n));
    i += n;
  }
  return out;
}

// The stored member list as a loop over the parsed value sees it: a list's texts, an object's
// keys, a text's characters; nothing for a number, true, false, null or text that is not JSON.
std::vector<std::string> stored_members(const std::string& node_tags_json) {
  pyjson::Json parsed;
  try {
    parsed = pyjson::loads(node_tags_json);
  } catch (const std::exception&) {  // not JSON: no members
    return {};
  }
  std::vector<std::string> out;
  if (parsed.is_string()) return characters(parsed.get<std::string>());
  if (parsed.is_object()) {
    for (const auto& [key, value] : parsed.items()) out.push_back(key);
  } else if (parsed.is_array()) {
    for (const pyjson::Json& member : parsed)
      if (member.is_string()) out.push_back(member.get<std::string>());
  }
  return out;
}

std::vector<std::string> usable_members(const core::RoutingGroup& group,
                                        const std::set<std::string_view>& tags) {
  std::vector<std::string> out;
  for (std::string& member : stored_members(group.node_tags_json))
    if (tags.contains(member)) out.push_back(std::move(member));
  return out;
}

std::set<std::string_view> tags_of(const std::vector<core::RoutingNode>& nodes) {
  std::set<std::string_view> out;
  for (const core::RoutingNode& node : nodes) out.insert(node.tag);
  return out;
}

}  // namespace

pyjson::Json routing_build_outbounds(
    db::Database& db, const std::optional<std::vector<core::RoutingNode>>& active_nodes,
    const std::optional<std::vector<core::RoutingGroup>>& groups) {
  const RouterLists read = read_missing(db, active_nodes, groups);
  const std::vector<core::RoutingNode>& nodes = active_nodes ? *active_nodes : read.nodes;
  const std::set<std::string_view> tags = tags_of(nodes);
  pyjson::Json out = pyjson::Json::array();
  for (const core::RoutingNode& node : nodes) {
    try {
      out.push_back(pyjson::loads(node.config_json));
    } catch (const std::exception&) {  // not JSON: no outbound
    }
  }
  const std::string url = connectivity_check_url();
  for (const core::RoutingGroup& group : groups ? *groups : read.groups) {
    std::vector<std::string> members = usable_members(group, tags);
    if (members.empty()) continue;
    pyjson::Json balancer = pyjson::Json::object();
    balancer["type"] = "urltest";
    balancer["tag"] = group.name;
    balancer["outbounds"] = members;
    balancer["url"] = url;
    balancer["interval"] = "10s";
    balancer["tolerance"] = 50;
    out.push_back(std::move(balancer));
  }
  return out;
}

TargetSet routing_buildable_targets(
    db::Database& db, const std::optional<std::vector<core::RoutingNode>>& active_nodes,
    const std::optional<std::vector<core::RoutingGroup>>& groups) {
  const RouterLists read = read_missing(db, active_nodes, groups);
  const std::vector<core::RoutingNode>& nodes = active_nodes ? *active_nodes : read.nodes;
  const std::vector<core::RoutingGroup>& balancers = groups ? *groups : read.groups;
  TargetSet out = routing_valid_targets(db, nodes, balancers);
  const std::set<std::string_view> tags = tags_of(nodes);
  for (const core::RoutingGroup& group : balancers)
    if (usable_members(group, tags).empty() && !tags.contains(group.name) &&
        group.name != "direct" && group.name != "block")
      out.erase(group.name);
  return out;
}

}  // namespace tarvo::router
