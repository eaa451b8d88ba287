// The server.conf edits of a node: the fixed command lines, and what they do to a real file on a
// node root (real bash and sed) for ordinary and hostile stored values.
#include "nodes/server_conf_patch.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/line_field.hpp"
#include "nodes/ssh.hpp"
#include "support/sshpass_node.hpp"
#include "support/temp_root.hpp"

namespace tarvo::nodes {
namespace {

const std::string kConfPath = "/etc/openvpn/server/server.conf";

core::Node node_with(const std::string& port, const std::string& protocol) {
  core::Node node;
  node.id = 7;
  node.name = "edge";
  node.ip_address = "127.0.208.20";
  node.ssh_password = "pw";
  node.openvpn_port = port;
  node.protocol = protocol;
  return node;
}

TEST(ServerConfUpdates, AreTheFixedLinesWithTheStoredValues) {
  const std::string conf = " /etc/openvpn/server/server.conf";
  const std::vector<std::string> ten{
      "sed -i 's/^local .*/local 0.0.0.0/'" + conf,
      "sed -i 's/^port .*/port 1194/'" + conf,
      "sed -i 's/^proto .*/proto UDP/'" + conf,
      "sed -i '/^management /d'" + conf,
      "sed -i '$a\\management 127.0.0.1 7505'" + conf,
      "grep -qxF 'client-config-dir /etc/openvpn/server/ccd/'" + conf +
          " || sed -i '$a\\client-config-dir /etc/openvpn/server/ccd/'" + conf,
      "grep -qxF 'ccd-exclusive'" + conf + " || sed -i '$a\\ccd-exclusive'" + conf,
      "grep -qxF 'status /var/log/openvpn-status.log'" + conf +
          " || sed -i '$a\\status /var/log/openvpn-status.log'" + conf,
      "grep -qxF 'status-version 2'" + conf + " || sed -i '$a\\status-version 2'" + conf,
      "grep -qxF 'duplicate-cn'" + conf + " || sed -i '$a\\duplicate-cn'" + conf,
  };
  const std::string tcp = "sed -i '/^explicit-exit-notify/d'" + conf;
  const std::string udp =
      "grep -qxF 'explicit-exit-notify'" + conf + " || sed -i '$a\\explicit-exit-notify'" + conf;
  auto with = [&](const std::string& protocol, const std::vector<std::string>& tail) {
    std::vector<std::string> lines = ten;
    lines[2] = "sed -i 's/^proto .*/proto " + protocol + "/'" + conf;
    lines.insert(lines.end(), tail.begin(), tail.end());
    return lines;
  };
  struct Case {
    std::string protocol;
    std::vector<std::string> patch, after_copy;
  } cases[] = {
      {"UDP", with("UDP", {udp}), with("UDP", {udp})},
      {"udp", with("udp", {udp}), with("udp", {udp})},
      {"tcp", with("tcp", {tcp}), with("tcp", {tcp})},
      {"Tcp", with("Tcp", {tcp}), with("Tcp", {tcp})},
      {"", with("", {}), with("", {udp})},
      {"sctp", with("sctp", {}), with("sctp", {udp})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("protocol '" + c.protocol + "'");
    core::Node node = node_with("1194", c.protocol);
    EXPECT_EQ(server_conf_updates(node), c.patch);
    EXPECT_EQ(copied_server_conf_updates(node), c.after_copy);
  }
}

TEST(ServerConfUpdates, SedReplacementTextEscapesItsSpecialCharacters) {
  EXPECT_EQ(sed_replacement_text("1194"), "1194");
  EXPECT_EQ(sed_replacement_text("a\\b/c&d\ne"), "a\\\\b\\/c\\&d\\\ne");
}

class ServerConfOnNode : public testing::TempRootTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the node stand-in needs root";
    node_ = std::make_unique<testing::SshpassNode>("pw");
  }
  // Runs the patch's commands on the node as the route does and returns the file.
  std::string patch(const core::Node& node) {
    for (const std::string& command : server_conf_updates(node)) {
      SshResult result = run_ssh_command(node, command);
      EXPECT_TRUE(result.success) << command << ": " << result.error;
    }
    return node_->read(kConfPath).value_or("<none>");
  }
  std::unique_ptr<testing::SshpassNode> node_;
};

TEST_F(ServerConfOnNode, PatchesARealFileAndKeepsOneManagementLine) {
  node_->write(kConfPath,
               "local 10.1.2.3\nport 1194\nproto tcp\ndev tun\nmanagement 127.0.0.1 9999\n"
               "explicit-exit-notify 1\nmanagement 0.0.0.0 1\nduplicate-cn\n");
  const std::string after_first = patch(node_with("443", "udp"));
  EXPECT_EQ(after_first,
            "local 0.0.0.0\nport 443\nproto udp\ndev tun\nexplicit-exit-notify 1\n"
            "duplicate-cn\nmanagement 127.0.0.1 7505\n"
            "client-config-dir /etc/openvpn/server/ccd/\nccd-exclusive\n"
            "status /var/log/openvpn-status.log\nstatus-version 2\nexplicit-exit-notify\n");
  // A second run changes nothing but the place of the management line, now the last one.
  EXPECT_EQ(patch(node_with("443", "udp")),
            "local 0.0.0.0\nport 443\nproto udp\ndev tun\nexplicit-exit-notify 1\n"
            "duplicate-cn\nclient-config-dir /etc/openvpn/server/ccd/\nccd-exclusive\n"
            "status /var/log/openvpn-status.log\nstatus-version 2\nexplicit-exit-notify\n"
            "management 127.0.0.1 7505\n");
  // TCP drops every explicit-exit-notify line, with a value or without.
  const std::string tcp = patch(node_with("443", "TCP"));
  EXPECT_EQ(tcp.find("explicit-exit-notify"), std::string::npos) << tcp;
  EXPECT_NE(tcp.find("\nproto TCP\n"), std::string::npos) << tcp;
}

TEST_F(ServerConfOnNode, HostileStoredValuesStayTextInTheFile) {
  struct Case {
    const char* name;
    std::string port, protocol, port_line, proto_line;
  } cases[] = {
      {"a sed command after the replacement", "1/;e touch /tmp/pwned;#", "udp",
       "port 1/;e touch /tmp/pwned;#\n", "proto udp\n"},
      {"a shell quote", "1'; touch /tmp/pwned; echo '", "udp",
       "port 1'; touch /tmp/pwned; echo '\n", "proto udp\n"},
      {"backslash and ampersand", "a&b\\c", "udp/e", "port a&b\\c\n", "proto udp/e\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    node_->write(kConfPath, "port 1194\nproto udp\n");
    const std::string file = patch(node_with(c.port, c.protocol));
    EXPECT_EQ(file.substr(0, c.port_line.size() + c.proto_line.size()), c.port_line + c.proto_line);
    EXPECT_FALSE(node_->exists("/tmp/pwned"));
    EXPECT_FALSE(node_->exists("/etc/openvpn/server/pwned"));
  }
}

// A line break, escaped for sed or not, would still be a line of the file: such a value makes no
// command at all, and the refusal names the node and the field.
TEST(ServerConfUpdates, ALineBreakInAStoredValueMakesNoCommand) {
  struct Case {
    std::string port, protocol, words;
  } cases[] = {
      {"1\nw /tmp/pwned", "udp", "node 7 (edge): openvpn_port holds a line feed"},
      {"1194", "udp\rscript-security 2", "node 7 (edge): protocol holds a carriage return"},
      {"1194", std::string("udp\0x", 5), "node 7 (edge): protocol holds a NUL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    for (auto updates : {server_conf_updates, copied_server_conf_updates}) {
      try {
        updates(node_with(c.port, c.protocol));
        ADD_FAILURE() << "no refusal";
      } catch (const line_text::FieldRefused& e) {
        EXPECT_EQ(std::string(e.what()),
                  c.words + ", which cannot stand on a line of a server configuration");
      }
    }
  }
}

}  // namespace
}  // namespace tarvo::nodes
