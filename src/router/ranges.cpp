#include "router/ranges.hpp"

#include "base/files.hpp"
#include "base/ip_network.hpp"
#include "base/pytext.hpp"
#include "base/regex.hpp"
#include "core/settings.hpp"
#include "db/model.hpp"

namespace tarvo::router {
namespace {

constexpr const char* kOpenvpnServerDir = "/etc/openvpn/server/";
constexpr const char* kXl2tpdConf = "/etc/xl2tpd/xl2tpd.conf";
constexpr const char* kOcservConf = "/etc/ocserv/ocserv.conf";

// The whole file as text; nothing when it is missing, unreadable or not UTF-8.
std::optional<std::string> read_text(const std::string& path) {
  std::optional<std::string> text = files::read(path);
  if (!text || !pytext::is_utf8(*text)) return std::nullopt;
  return text;
}

// The first capture(s) of `pattern` (multi-line) in the file at `path`.
std::optional<regex::Match> first_match(const std::string& text, const char* pattern) {
  static thread_local std::vector<std::pair<const char*, regex::Regex>> compiled;
  for (auto& [p, re] : compiled) {
    if (p == pattern) return re.search(text);
  }
  compiled.emplace_back(pattern, regex::Regex(pattern, regex::MULTILINE));
  return compiled.back().second.search(text);
}

std::optional<std::string> canonical_network(const std::string& text) {
  std::optional<ipnet::Ipv4Network> net = ipnet::parse_ipv4_network(text);
  if (!net) return std::nullopt;
  return ipnet::ipv4_network_text(*net);
}

std::optional<std::string> server_directive_range(const std::string& path) {
  std::optional<std::string> text = read_text(path);
  if (!text) return std::nullopt;
  auto m = first_match(*text, R"(^\s*server\s+(\d+\.\d+\.\d+\.\d+)\s+(\d+\.\d+\.\d+\.\d+))");
  if (!m) return std::nullopt;
  return canonical_network(std::string(m->group(1)) + "/" + std::string(m->group(2)));
}

// A settings value as trimmed text: missing, null and empty count as empty.
std::string trimmed_setting(const pyjson::Json& settings, const char* key) {
  auto it = settings.find(key);
  if (it == settings.end() || it->is_null()) return "";
  return pytext::strip(it->is_string() ? it->get<std::string>() : pytext::str(*it));
}

std::string nonempty_or(const std::optional<std::string>& value, const std::string& fallback) {
  return value && !value->empty() ? *value : fallback;
}

}  // namespace

std::optional<std::string> routing_parse_openvpn_main_subnet() {
  return server_directive_range(std::string(kOpenvpnServerDir) + "server.conf");
}

std::optional<std::string> routing_parse_openvpn_tunnel_subnet(const core::PortProtocol& port) {
  const std::string name = core::config_file_name(port);
  if (name.find('/') != std::string::npos) return std::nullopt;
  return server_directive_range(kOpenvpnServerDir + name);
}

std::optional<std::string> routing_parse_l2tp_range() {
  std::optional<std::string> text = read_text(kXl2tpdConf);
  if (!text) return std::nullopt;
  auto m = first_match(*text, R"(^\s*local ip\s*=\s*([\d.]+))");
  if (!m) return std::nullopt;
  std::vector<std::string> parts;
  std::string value(m->group(1));
  size_t start = 0;
  for (;;) {
    size_t dot = value.find('.', start);
    parts.push_back(value.substr(start, dot == std::string::npos ? dot : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() < 3) return std::nullopt;
  return parts[0] + "." + parts[1] + "." + parts[2] + ".0/24";
}

std::optional<std::string> routing_parse_cisco_subnet() {
  std::optional<std::string> text = read_text(kOcservConf);
  if (!text) return std::nullopt;
  auto network = first_match(*text, R"(^\s*ipv4-network\s*=\s*([\d.]+))");
  if (!network) return std::nullopt;
  auto mask = first_match(*text, R"(^\s*ipv4-netmask\s*=\s*([\d.]+))");
  const std::string prefix = mask ? std::string(mask->group(1)) : "24";
  return canonical_network(std::string(network->group(1)) + "/" + prefix);
}

std::vector<ReferenceRange> routing_discover_reference_ranges(db::Database& db) {
  const pyjson::Json settings = core::load_settings();
  const std::string wg1_override = trimmed_setting(settings, "wg1_display_name");
  std::vector<core::WireGuardInstance> instances;
  std::vector<core::PortProtocol> ports;
  {
    db::UnitOfWork uow(db);
    instances = core::wireguard_instances().select(uow, "WHERE is_active = :a", {{"a", true}});
    ports = core::port_protocols().select(uow, "WHERE is_active = :a", {{"a", true}});
  }
  std::vector<ReferenceRange> out;
  for (const core::WireGuardInstance& row : instances) {
    std::string label = nonempty_or(row.display_name, row.name);
    if (row.name == "wg1" && !wg1_override.empty()) label = wg1_override;
    out.push_back({"wireguard", label, row.subnet, ""});
  }
  if (std::optional<std::string> range = routing_parse_openvpn_main_subnet()) {
    std::string label = trimmed_setting(settings, "main_openvpn_display_name");
    if (label.empty()) {
      auto it = settings.find("mother_ovpn_name");
      label = it == settings.end() ? "OpenVPN"
                                   : (it->is_string() ? it->get<std::string>() : pytext::str(*it));
    }
    out.push_back({"openvpn", label, *range, ""});
  }
  for (const core::PortProtocol& port : ports) {
    std::string range = routing_parse_openvpn_tunnel_subnet(port).value_or(
        "10.8." + std::to_string(port.management_port % 254 + 1) + ".0/24");
    std::string label =
        nonempty_or(port.display_name,
                    "OpenVPN (" + std::to_string(port.public_port) + "/" + port.protocol + ")");
    out.push_back({"openvpn_tunnel", label, range, ""});
  }
  if (std::optional<std::string> range = routing_parse_l2tp_range()) {
    out.push_back({"l2tp", "L2TP/IPsec", *range, ""});
  }
  if (std::optional<std::string> range = routing_parse_cisco_subnet()) {
    out.push_back({"cisco", "Cisco AnyConnect (ocserv)", *range, ""});
  }
  for (ReferenceRange& r : out) r.key = r.protocol + ":" + r.range;
  return out;
}

}  // namespace tarvo::router
