#include "nodes/server_conf_patch.hpp"

#include "base/line_field.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"

namespace tarvo::nodes {
namespace {

const std::string kConf = NODE_SERVER_CONF;

// "sed -i '<expression>' <server.conf>".
std::string sed_edit(const std::string& expression) {
  return "sed -i " + proc::shell_quote(expression) + " " + kConf;
}

// The fixed line appended at the end unless a line exactly equal to it is there.
std::string append_unless_present(const std::string& line) {
  return "grep -qxF '" + line + "' " + kConf + " || sed -i '$a\\" + line + "' " + kConf;
}

const std::string kTcpRule = "sed -i '/^explicit-exit-notify/d' " + kConf;
const std::string kUdpRule = append_unless_present("explicit-exit-notify");

std::vector<std::string> first_ten(const core::Node& node) {
  // A line break escaped for sed is still a line break in the file: such a value is refused.
  const std::string row = line_text::row_name("node", node.id, node.name);
  line_text::require_on_line(row, "openvpn_port", node.openvpn_port,
                             line_text::SERVER_CONFIGURATION);
  line_text::require_on_line(row, "protocol", node.protocol, line_text::SERVER_CONFIGURATION);
  return {
      "sed -i 's/^local .*/local 0.0.0.0/' " + kConf,
      sed_edit("s/^port .*/port " + sed_replacement_text(node.openvpn_port) + "/"),
      sed_edit("s/^proto .*/proto " + sed_replacement_text(node.protocol) + "/"),
      "sed -i '/^management /d' " + kConf,
      "sed -i '$a\\management 127.0.0.1 7505' " + kConf,
      append_unless_present("client-config-dir /etc/openvpn/server/ccd/"),
      append_unless_present("ccd-exclusive"),
      append_unless_present("status /var/log/openvpn-status.log"),
      append_unless_present("status-version 2"),
      append_unless_present("duplicate-cn"),
  };
}

}  // namespace

std::string sed_replacement_text(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == '/' || c == '&' || c == '\n') out += '\\';
    out += c;
  }
  return out;
}

std::vector<std::string> server_conf_updates(const core::Node& node) {
  std::vector<std::string> commands = first_ten(node);
  const std::string protocol = pytext::lower(node.protocol);
  if (protocol == "tcp") commands.push_back(kTcpRule);
  if (protocol == "udp") commands.push_back(kUdpRule);
  return commands;
}

std::vector<std::string> copied_server_conf_updates(const core::Node& node) {
  std::vector<std::string> commands = first_ten(node);
  commands.push_back(pytext::lower(node.protocol) == "tcp" ? kTcpRule : kUdpRule);
  return commands;
}

}  // namespace tarvo::nodes
