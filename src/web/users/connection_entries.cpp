#include "web/users/connection_entries.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "base/pytext.hpp"
#include "base/regex.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

// The lines of a text split at "\n" (a last empty piece included, as str.split gives it).
template <class Visit>
void each_line(std::string_view text, Visit visit) {
  size_t start = 0;
  while (true) {
    size_t end = text.find('\n', start);
    visit(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

// The live sessions a node's statistics record counts; throws for a record that is not an
// object or a count that is not a whole number.
int64_t active_count(const Json& stats) {
  if (!stats.is_object()) throw std::runtime_error("node statistics record is not an object");
  auto active = stats.find("active");
  if (active == stats.end()) return 0;
  if (active->is_boolean()) return active->get<bool>() ? 1 : 0;
  if (!active->is_number_integer()) throw std::runtime_error("node active count is not a number");
  return active->get<int64_t>();
}

struct Classified {
  std::string protocol;
  std::string label;
  std::string name;
  Json transport_type = nullptr;
};

const regex::Regex& wireguard_key() {
  static const regex::Regex pattern(R"(^WireGuard\s*\(([^)]+)\)$)");
  return pattern;
}

std::optional<std::string> instance_display_name(const std::vector<WgInstanceMeta>& instances,
                                                 const std::string& name) {
  auto it = std::find_if(instances.begin(), instances.end(),
                         [&](const WgInstanceMeta& meta) { return meta.name == name; });
  return it == instances.end() ? std::nullopt : it->display_name;
}

Classified classify_node_key(const std::string& key, const NodeMeta& node,
                             const std::vector<WgInstanceMeta>& wg_instances,
                             const InboundLookup& inbound_of) {
  if (key == "L2TP/IPsec") return {"l2tp", "L2TP", node.name};
  if (key == "Cisco AnyConnect") return {"cisco", "Cisco", node.name};
  if (key == "sing-box" || key.starts_with("sing-box:")) {
    std::string tag;
    if (key.find(':') != std::string::npos) tag = key.substr(key.find("sing-box:") + 9);
    std::optional<core::SingboxInbound> inbound;
    if (!tag.empty()) inbound = inbound_of(tag);
    return {"singbox", "sing-box", singbox_entry_name(node.name, inbound),
            inbound ? Json(inbound->type) : Json()};
  }
  if (pytext::lower(key).starts_with("wireguard")) {
    std::optional<regex::Match> match = wireguard_key().match(key);
    std::string instance = match ? pytext::strip(match->group(1)) : "wg1";
    std::optional<std::string> display =
        instance == "wg1" ? node.wg1_display_name : instance_display_name(wg_instances, instance);
    return {instance, pytext::upper(instance), wireguard_entry_name(display, node.name)};
  }
  std::string ov_name = node.openvpn_display_name.value_or(node.name);
  size_t slash = key.find('/');
  if (slash != std::string::npos && key.find('/', slash + 1) == std::string::npos) {
    return {
        "openvpn", "OV",
        ov_name + " (" + pytext::upper(key.substr(slash + 1)) + ":" + key.substr(0, slash) + ")"};
  }
  return {"openvpn", "OV", ov_name + " (" + key + ")"};
}

}  // namespace

std::optional<std::string> display_name_of(const std::optional<std::string>& stored) {
  if (!stored) return std::nullopt;
  std::string trimmed = pytext::strip(*stored);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<std::string> display_name_of(const Json& stored) {
  if (!stored.is_string()) return std::nullopt;
  return display_name_of(std::optional<std::string>(stored.get<std::string>()));
}

Json connection_entry(std::string protocol, std::string label, std::string name,
                      const std::optional<Json>& transport_type) {
  Json entry = Json::object();
  entry["protocol"] = std::move(protocol);
  entry["protocol_label"] = std::move(label);
  entry["name"] = std::move(name);
  if (transport_type) entry["transport_type"] = *transport_type;
  return entry;
}

void add_console_entries(std::string_view status, const std::string& username,
                         const std::string& server_name, std::vector<Json>& out) {
  each_line(status, [&](std::string_view line) {
    if (!line.starts_with("CLIENT_LIST")) return;
    size_t first = line.find(',');
    if (first == std::string_view::npos) return;
    size_t second = line.find(',', first + 1);
    std::string_view name = line.substr(
        first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
    if (name == username) out.push_back(connection_entry("openvpn", "OV", server_name));
  });
}

std::vector<std::string> proc_net_dev_interfaces(std::string_view text) {
  std::vector<std::string> names;
  for (std::string_view line : pytext::split_lines_keepends(text)) {
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) names.push_back(pytext::strip(line.substr(0, colon)));
  }
  return names;
}

void add_l2tp_entries(std::string_view active_users, const std::string& username,
                      const std::vector<std::string>& live_interfaces,
                      const std::string& server_name, std::vector<Json>& out) {
  std::vector<std::string> seen;
  auto holds = [](const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  for (std::string_view line : pytext::split_lines_keepends(active_users)) {
    std::string trimmed = pytext::strip(line);
    size_t colon = trimmed.find(':');
    if (colon == std::string::npos || trimmed.find(':', colon + 1) != std::string::npos) continue;
    if (std::string_view(trimmed).substr(0, colon) != username) continue;
    std::string iface = pytext::strip(std::string_view(trimmed).substr(colon + 1));
    if (!holds(live_interfaces, iface) || holds(seen, iface)) continue;
    out.push_back(connection_entry("l2tp", "L2TP", server_name));
    seen.push_back(std::move(iface));
  }
}

std::string wireguard_entry_name(const std::optional<std::string>& display,
                                 const std::string& server_name) {
  return display ? *display + " (" + server_name + ")" : server_name;
}

std::string singbox_entry_name(const std::string& server_name,
                               const std::optional<core::SingboxInbound>& inbound) {
  if (inbound && inbound->display_name && !inbound->display_name->empty()) {
    return server_name + " (" + *inbound->display_name + ")";
  }
  return server_name;
}

void add_node_entries(const Json& user_stats, const NodeMeta& node,
                      const std::vector<WgInstanceMeta>& wg_instances,
                      const InboundLookup& inbound_of, std::vector<Json>& out) {
  if (!user_stats.is_object()) throw std::runtime_error("node user status is not an object");
  for (auto it = user_stats.begin(); it != user_stats.end(); ++it) {
    int64_t count = active_count(it.value());
    if (count <= 0) continue;
    Classified kind = classify_node_key(it.key(), node, wg_instances, inbound_of);
    Json entry = connection_entry(kind.protocol, kind.label, kind.name, kind.transport_type);
    for (int64_t i = 0; i < count; ++i) out.push_back(entry);
  }
}

}  // namespace tarvo::web
