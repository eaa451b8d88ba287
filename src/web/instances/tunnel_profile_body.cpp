#include "web/instances/tunnel_profile_body.hpp"

#include <cmath>
#include <stdexcept>
#include <vector>

#include "base/pytext.hpp"
#include "nodes/server_keys.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

const Json& member_or(const Json& body, const char* key, const Json& fallback) {
  auto it = body.find(key);
  return it == body.end() ? fallback : *it;
}

// The list of texts of a name list: each item's text form, trimmed; empty ones and `dropped`
// left out; order and repeats kept. A false value or one that is not a list gives "[]".
std::string cleaned_names(const Json& body, const char* key, std::string_view dropped) {
  static const Json none = nullptr;
  const Json& value = member_or(body, key, none);
  Json kept = Json::array();
  if (value.is_array()) {
    for (const Json& item : value) {
      std::string text = pytext::strip(pytext::str(item));
      if (text.empty() || (!dropped.empty() && text == dropped)) continue;
      kept.push_back(std::move(text));
    }
  }
  return pyjson::dumps(kept);
}

// The number of a text that passes Python's isdigit(); throws for a digit int() cannot read.
std::optional<int64_t> digits_value(const std::string& text) {
  if (!pytext::isdigit(text)) return std::nullopt;
  std::optional<int64_t> n = pytext::to_int(text);
  if (!n) throw std::invalid_argument("invalid literal for int() with base 10: " + text);
  return n;
}

// The characters of a text, each as its own text.
std::vector<std::string> characters(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    std::string one = pytext::head(text, 1);
    if (one.empty()) break;
    text.remove_prefix(one.size());
    out.push_back(std::move(one));
  }
  return out;
}

// The entries of sub_admin_ids walked as a sequence: a list's items, a text's characters, an
// object's member names.
std::vector<Json> walked_ids(const Json& body) {
  static const Json empty = Json::array();
  const Json& value = member_or(body, "sub_admin_ids", empty);
  std::vector<Json> out;
  if (value.is_array()) {
    out.assign(value.begin(), value.end());
  } else if (value.is_string()) {
    for (std::string& c : characters(value.get_ref<const std::string&>())) out.emplace_back(c);
  } else if (value.is_object()) {
    for (const auto& [name, _] : value.items()) out.emplace_back(name);
  } else {
    throw std::invalid_argument(std::string("'") + pytext::type_name(value) +
                                "' object is not iterable");
  }
  return out;
}

bool row_switch(const Json& value, const char* key) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) {
    const double d = value.get<double>();
    if (d == 0 || d == 1) return d == 1;
  }
  throw std::invalid_argument(std::string("Not a boolean value for ") + key + ": " +
                              pytext::repr(value));
}

std::string row_text(const Json& value, const char* key) {
  if (!value.is_string()) {
    throw std::invalid_argument(std::string(key) + " must be text, not " +
                                pytext::type_name(value));
  }
  return value.get<std::string>();
}

}  // namespace

std::string tunnel_server_key(std::string_view server_type, int64_t profile_id) {
  if (server_type == "main") return MAIN_TUNNEL_KEY_PREFIX + std::to_string(profile_id);
  if (server_type == "node") return nodes::node_tunnel_key(profile_id);
  return "";
}

bool TunnelFields::complete() const {
  return pytext::truthy(name) && pytext::truthy(address);
}

bool TunnelFields::has_control_character() const {
  for (const Json* value : {&name, &address}) {
    if (!value->is_string()) continue;
    for (unsigned char c : value->get_ref<const std::string&>()) {
      if (c < 0x20 || c == 0x7F) return true;
    }
  }
  return false;
}

void TunnelFields::write_entry(Json& entry, bool ports_always) const {
  entry["name"] = name;
  entry["address"] = address;
  entry["show_openvpn"] = show_openvpn;
  entry["show_cisco"] = show_cisco;
  entry["show_l2tp"] = show_l2tp;
  entry["show_wg1"] = show_wg1;
  entry["allowed_wg_instances"] = allowed_wg_instances;
  entry["show_singbox"] = show_singbox;
  entry["allowed_singbox_inbounds"] = allowed_singbox_inbounds;
  if (allowed_openvpn_ports) {
    entry["allowed_openvpn_ports"] = *allowed_openvpn_ports;
  } else if (ports_always) {
    entry["allowed_openvpn_ports"] = nullptr;
  }
  entry["visible"] = visible;
}

void TunnelFields::write_row(core::TunnelProfile& row, bool ports_always) const {
  row.name = row_text(name, "name");
  row.address = row_text(address, "address");
  row.show_openvpn = row_switch(show_openvpn, "show_openvpn");
  row.show_cisco = row_switch(show_cisco, "show_cisco");
  row.show_l2tp = row_switch(show_l2tp, "show_l2tp");
  row.show_wg1 = row_switch(show_wg1, "show_wg1");
  row.allowed_wg_instances = allowed_wg_instances;
  row.show_singbox = row_switch(show_singbox, "show_singbox");
  row.allowed_singbox_inbounds = allowed_singbox_inbounds;
  if (allowed_openvpn_ports || ports_always) row.allowed_openvpn_ports = allowed_openvpn_ports;
  row.visible = visible;
}

TunnelFields tunnel_fields(const Json& body) {
  if (!body.is_object()) {
    throw std::invalid_argument(std::string("'") + pytext::type_name(body) +
                                "' object has no attribute 'get'");
  }
  static const Json none = nullptr;
  static const Json yes = true;
  TunnelFields f;
  f.name = member_or(body, "name", none);
  f.address = member_or(body, "address", none);
  f.show_openvpn = member_or(body, "show_openvpn", yes);
  f.show_cisco = member_or(body, "show_cisco", yes);
  f.show_l2tp = member_or(body, "show_l2tp", yes);
  f.show_wg1 = member_or(body, "show_wg1", yes);
  f.show_singbox = member_or(body, "show_singbox", yes);
  f.allowed_wg_instances = cleaned_names(body, "allowed_wg_instances", "wg1");
  f.allowed_singbox_inbounds = cleaned_names(body, "allowed_singbox_inbounds", "");
  const Json& ports = member_or(body, "allowed_openvpn_ports", none);
  if (ports.is_array()) {
    Json kept = Json::array();
    for (const Json& item : ports) {
      if (std::optional<int64_t> n = digits_value(pytext::str(item))) kept.push_back(*n);
    }
    f.allowed_openvpn_ports = pyjson::dumps(kept);
  }
  f.visible = pytext::truthy(member_or(body, "visible", yes));
  return f;
}

std::set<int64_t> add_form_sub_admin_ids(const Json& body) {
  std::set<int64_t> ids;
  for (const Json& item : walked_ids(body)) {
    if (std::optional<int64_t> n = digits_value(pytext::str(item))) ids.insert(*n);
  }
  return ids;
}

std::set<int64_t> edit_form_sub_admin_ids(const Json& body) {
  std::set<int64_t> ids;
  for (const Json& item : walked_ids(body)) {
    if (item.is_array() || item.is_object()) {
      throw std::invalid_argument(std::string("unhashable type: '") + pytext::type_name(item) +
                                  "'");
    }
    if (item.is_number_integer()) {
      if (std::optional<int64_t> n = pytext::int_of(item)) ids.insert(*n);
    } else if (item.is_number_float()) {
      const double d = item.get<double>();
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
        ids.insert(static_cast<int64_t>(d));
      }
    }
  }
  return ids;
}

Json& settings_tunnel_list(Json& settings) {
  if (!settings.contains("tunnel_profiles")) settings["tunnel_profiles"] = Json::array();
  Json& list = settings["tunnel_profiles"];
  if (!list.is_array()) throw std::invalid_argument("tunnel_profiles is not a list");
  return list;
}

}  // namespace tarvo::web
