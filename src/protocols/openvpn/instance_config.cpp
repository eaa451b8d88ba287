#include "protocols/openvpn/instance_config.hpp"

#include <exception>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/line_field.hpp"
#include "base/log.hpp"
#include "base/pytext.hpp"
#include "protocols/openvpn/disconnect_hook.hpp"
#include "protocols/openvpn/server_settings.hpp"

namespace tarvo::openvpn {
namespace {

constexpr const char* kMinimalConfig =
    "port {PUBLIC_PORT}\n"
    "proto {PROTOCOL}\n"
    "dev tun\n"
    "ca /etc/openvpn/server/easy-rsa/pki/ca.crt\n"
    "cert /etc/openvpn/server/easy-rsa/pki/issued/server.crt\n"
    "key /etc/openvpn/server/easy-rsa/pki/private/server.key\n"
    "dh /etc/openvpn/server/easy-rsa/pki/dh.pem\n"
    "auth SHA512\n"
    "tls-crypt /etc/openvpn/server/easy-rsa/pki/ta.key\n"
    "topology subnet\n"
    "server {SUBNET} 255.255.255.0\n"
    "server-ipv6 {SUBNET_IPV6}/64\n"
    "push \"redirect-gateway def1 ipv6 bypass-dhcp\"\n"
    "ifconfig-pool-persist ipp.txt\n"
    "push \"dhcp-option DNS 1.1.1.1\"\n"
    "push \"dhcp-option DNS 1.0.0.1\"\n"
    "keepalive 10 120\n"
    "cipher AES-256-GCM\n"
    "persist-key\n"
    "persist-tun\n"
    "status /var/log/openvpn-status.log\n"
    "status-version 2\n"
    "log /var/log/openvpn.log\n"
    "verb 3\n"
    "crl-verify /etc/openvpn/server/easy-rsa/pki/crl.pem\n"
    "client-config-dir /etc/openvpn/server/ccd\n"
    "ccd-exclusive\n"
    "duplicate-cn";

void replace_all(std::string& text, std::string_view from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string read_template() {
  try {
    std::string text = read_existing(INSTANCE_TEMPLATE);
    if (!pytext::is_utf8(text)) throw std::runtime_error("the template is not UTF-8 text");
    return text;
  } catch (const std::exception& e) {
    log::error(
        "CRITICAL: 'template.conf' not found. Cannot generate instance config: {}. Falling back "
        "to minimal config.",
        e.what());
    return kMinimalConfig;
  }
}

// The line without its end ("\n", "\r\n" or a lone "\r").
std::string_view without_end(std::string_view line) {
  if (line.ends_with("\r\n")) return line.substr(0, line.size() - 2);
  if (line.ends_with('\n') || line.ends_with('\r')) return line.substr(0, line.size() - 1);
  return line;
}

}  // namespace

int instance_subnet_number(const core::PortProtocol& instance) {
  int rest = instance.management_port % 254;
  if (rest < 0) rest += 254;  // Python's modulo of a negative number
  return rest + 1;
}

std::string generate_instance_config(const core::PortProtocol& instance) {
  line_text::require_on_line(
      line_text::row_name("OpenVPN port", instance.id, std::to_string(instance.public_port)),
      "protocol", instance.protocol, line_text::SERVER_CONFIGURATION);
  std::string text = read_template();
  int x = instance_subnet_number(instance);
  replace_all(text, "{PUBLIC_PORT}", std::to_string(instance.public_port));
  replace_all(text, "{PROTOCOL}", instance.protocol);
  replace_all(text, "{SUBNET}", fmt::format("10.8.{}.0", x));
  replace_all(text, "{SUBNET_IPV6}", fmt::format("fddd:1194:1194:{:x}::", x));

  // Every port records the final figures of the sessions that end on it.
  text = with_session_end_hook(text);
  std::vector<std::string> lines;
  for (std::string_view line : pytext::split_lines_keepends(text)) {
    std::string_view bare = without_end(line);
    if (stripped_starts_with(bare, "management ")) continue;
    lines.emplace_back(bare);
  }
  lines.push_back(fmt::format("management 127.0.0.1 {}", instance.management_port));
  if (pytext::lower(instance.protocol) == "udp") {
    bool mentioned = false;
    for (const std::string& line : lines) {
      if (line.find("explicit-exit-notify") != std::string::npos) mentioned = true;
    }
    if (!mentioned) {
      lines.insert(lines.end(), {"", "# Added by panel for UDP stability", "explicit-exit-notify"});
    }
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace tarvo::openvpn
