#include "protocols/wireguard/wg1/client_conf.hpp"

#include <stdexcept>

#include "base/files.hpp"
#include "base/line_field.hpp"
#include "base/paths.hpp"
#include "base/pytext.hpp"
#include "core/safe_names.hpp"
#include "core/settings.hpp"
#include "protocols/wireguard/wg1/peers_store.hpp"

namespace tarvo::wireguard {
namespace {

constexpr std::string_view SETTINGS_ROW = "the settings";

// A value given by the caller when it is not blank, else the setting (or its default); refused
// when it would break its line, as a field of `given_row` or of the settings.
std::string chosen(const pyjson::Json& given, const pyjson::Json& settings, const char* key,
                   const char* fallback, std::string_view given_row) {
  if (!given.is_null()) {
    std::string text = pytext::strip(pytext::str(given));
    if (!text.empty()) {
      line_text::require_on_line(given_row.empty() ? SETTINGS_ROW : given_row, key, text,
                                 line_text::CLIENT_PROFILE);
      return text;
    }
  }
  auto it = settings.find(key);
  std::string text = it == settings.end() ? std::string(fallback) : pytext::strip(pytext::str(*it));
  line_text::require_on_line(SETTINGS_ROW, key, text, line_text::CLIENT_PROFILE);
  return text;
}

// The integer text of a value made of decimal digits (of any script), else "".
std::string integer_text(const std::string& value) {
  if (!pytext::isdecimal(value)) return "";
  std::optional<int64_t> n = pytext::to_int(value);
  return n ? std::to_string(*n) : "";
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  size_t start = 0;
  for (size_t at; (at = text.find(from, start)) != std::string::npos; start = at + from.size()) {
    out.append(text, start, at - start);
    out += to;
  }
  out.append(text, start, std::string::npos);
  return out;
}

}  // namespace

std::string render_wg_client_conf(const WgClientConfValues& v) {
  std::string out = "[Interface]\n";
  out += "PrivateKey = " + v.private_key + "\n";
  out += "Address = " + v.address + "/32\n";
  if (!v.dns.empty()) out += "DNS = " + v.dns + "\n";
  if (std::string mtu = integer_text(v.mtu); !mtu.empty()) out += "MTU = " + mtu + "\n";
  out += "\n[Peer]\n";
  out += "PublicKey = " + v.server_public_key + "\n";
  out += "Endpoint = " + v.endpoint_host + ":" + std::to_string(v.endpoint_port) + "\n";
  if (!v.allowed_ips.empty()) out += "AllowedIPs = " + v.allowed_ips + "\n";
  if (std::string keepalive = integer_text(v.keepalive); !keepalive.empty())
    out += "PersistentKeepalive = " + keepalive + "\n";
  return out;
}

std::string build_wg1_client_conf(const core::User& user, const std::string& endpoint_host,
                                  int64_t endpoint_port, const std::string& server_public_key,
                                  const pyjson::Json& dns, const pyjson::Json& mtu,
                                  const pyjson::Json& allowed_ips, const WgEndpointRow& endpoint,
                                  std::string_view given_row) {
  const std::string user_row = line_text::row_name("user", user.username);
  const std::string private_key = user.wg1_private_key.value_or("None");
  const std::string address = user.wg1_ip.value_or("None");
  line_text::require_on_line(user_row, "wg1_private_key", private_key, line_text::CLIENT_PROFILE);
  line_text::require_on_line(user_row, "wg1_ip", address, line_text::CLIENT_PROFILE);
  line_text::require_on_line(endpoint.row, endpoint.host_field, endpoint_host,
                             line_text::CLIENT_PROFILE);
  line_text::require_on_line(endpoint.row, endpoint.key_field, server_public_key,
                             line_text::CLIENT_PROFILE);
  pyjson::Json settings = core::load_settings();
  return render_wg_client_conf({
      .private_key = private_key,
      .address = address,
      .dns = chosen(dns, settings, "wg1_dns", WG1_DEFAULT_DNS, given_row),
      .mtu = chosen(mtu, settings, "wg1_mtu", "", given_row),
      .server_public_key = server_public_key,
      .endpoint_host = endpoint_host,
      .endpoint_port = endpoint_port,
      .allowed_ips =
          chosen(allowed_ips, settings, "wg1_allowed_ips", WG1_DEFAULT_ALLOWED_IPS, given_row),
      .keepalive = chosen(nullptr, settings, "wg1_keepalive", WG1_DEFAULT_KEEPALIVE, given_row),
  });
}

std::string build_wg1_endpoint_conf(const core::User& user, const std::string& endpoint_host,
                                    int64_t endpoint_port, const std::string& server_public_key,
                                    const core::Node* node, const WgEndpointRow& endpoint) {
  pyjson::Json dns, mtu, allowed_ips;
  std::string node_row;
  if (node) {
    node_row = line_text::row_name("node", node->id, node->name);
    if (node->wg1_dns && !node->wg1_dns->empty()) dns = *node->wg1_dns;
    if (node->wg1_mtu && *node->wg1_mtu != 0) mtu = *node->wg1_mtu;
    if (node->wg1_allowed_ips && !node->wg1_allowed_ips->empty())
      allowed_ips = *node->wg1_allowed_ips;
  }
  return build_wg1_client_conf(user, endpoint_host, endpoint_port, server_public_key, dns, mtu,
                               allowed_ips, endpoint, node_row);
}

std::pair<std::string, int64_t> wg1_split_host_port(const std::optional<std::string>& addr,
                                                    int64_t default_port) {
  std::string s = pytext::strip(addr.value_or(""));
  if (s.empty()) return {"", default_port};
  size_t close = s.find(']');
  if (s.front() == '[' && close != std::string::npos) {
    std::string host = s.substr(0, close + 1);
    std::string rest = s.substr(close + 1);
    rest = rest.substr(0, rest.find(']'));
    if (!rest.starts_with(':')) return {host, default_port};
    std::optional<int64_t> port = pytext::to_int(std::string_view(rest).substr(1));
    if (!port) return {s, default_port};
    return {host, *port};
  }
  size_t colon = s.rfind(':');
  if (colon != std::string::npos) {
    std::string tail = s.substr(colon + 1);
    if (pytext::isdecimal(tail)) {
      if (std::optional<int64_t> port = pytext::to_int(tail)) return {s.substr(0, colon), *port};
    }
  }
  return {s, default_port};
}

void wg1_write_conf_file(const std::string& path, const std::string& content) {
  std::string folder = paths::parent(path);
  if (!folder.empty()) wg1_safe_mkdir(folder);
  files::replace(path, content, 0600);
}

std::string wg1_endpoint_filename(const std::string& username, const std::string& server_type,
                                  const std::string& endpoint_id) {
  if (!core::is_safe_username(username))
    throw std::invalid_argument("unsafe user name for a file name: " + pytext::repr_str(username));
  if (server_type == "main") return username + ".conf";
  std::string safe_id = replace_all(replace_all(endpoint_id, "/", "_"), "..", "_");
  return username + "_" + server_type + "_" + safe_id + ".conf";
}

}  // namespace tarvo::wireguard
