/*
 * Chooses the names under which a node appears in lists. Each display name is trimmed before it is
 * tested, so one made of spaces counts as unset and the next choice is tried. The audience value
 * then selects the stored title, the shown title, or the shown title with the node's own name
 * beside it.
 */
#include "subscription/node_names.hpp"

#include "base/pytext.hpp"

namespace tarvo::subscription {
namespace {

std::string trimmed(const std::optional<std::string>& text) {
  return pytext::strip(text.value_or(""));
}

std::string first_set(const std::string& first, const std::string& second,
                      const std::string& fallback) {
  if (!first.empty()) return first;
  return second.empty() ? fallback : second;
}

}  // namespace

std::string node_shown_name(const core::Node& node) {
  return first_set(trimmed(node.openvpn_display_name), trimmed(node.wg1_display_name), node.name);
}

std::string node_wireguard_shown_name(const core::Node& node) {
  return first_set(trimmed(node.wg1_display_name), trimmed(node.openvpn_display_name), node.name);
}

EntryName node_entry_name(NodeNames names, const core::Node& node, const std::string& stored_title,
                          const std::string& shown_title, const std::string& suffix) {
  if (names == NodeNames::stored) return {stored_title + suffix, std::nullopt};
  EntryName out{shown_title + suffix, std::nullopt};
  // The titles are compared without the suffix: node "n1" shown as "Paris" with suffix " - t"
  // gives "Paris - t" and node_name "n1 - t".
  if (names == NodeNames::admin && node.name != shown_title) out.node_name = node.name + suffix;
  return out;
}

void put_entry_name(pyjson::Json& entry, const EntryName& name) {
  entry["name"] = name.name;
  // The key is left out, not set to null, when there is no second name.
  if (name.node_name) entry["node_name"] = *name.node_name;
}

pyjson::Json away_node(NodeNames names, const core::Node& node) {
  if (names == NodeNames::stored) return node.name;
  const std::string shown = node_shown_name(node);
  if (names == NodeNames::users) return shown;
  pyjson::Json away = {{"name", shown}};
  if (shown != node.name) away["node_name"] = node.name;
  return away;
}

}  // namespace tarvo::subscription
