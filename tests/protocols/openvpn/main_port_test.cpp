#include "protocols/openvpn/main_port.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "protocols/openvpn/server_settings.hpp"
#include "support/output.hpp"
#include "support/standins.hpp"
#include "support/temp_root.hpp"

namespace tarvo::openvpn {
namespace {

using ::testing::HasSubstr;

// A failed restart is told in plain words; the command and its status go to the log.
constexpr const char* RESTART_WORDS =
    "OpenVPN did not start again after the change (the panel log has systemctl's answer). Check "
    "the server configuration, then restart OpenVPN.";

TEST(MainPortTest, ServerConfRewrites) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      // Every port line goes, comment and all; port-share is no port line.
      {"port-share 127.0.0.1 443\n  port 1194 # main\nproto udp\nport 1195\n"
       "explicit-exit-notify 2\n",
       "port-share 127.0.0.1 443\nport 1300\nproto udp\nport 1300\nexplicit-exit-notify\n"},
      // Any transport but exactly udp drops the directive and adds none.
      {"proto tcp\nport 1194\nexplicit-exit-notify 1\n", "proto tcp\nport 1300\n"},
      {"proto udp6\nexplicit-exit-notify\n", "proto udp6\n"},
      {"proto TCP-server\n", "proto TCP-server\n"},
      // No proto line counts as udp; the added line stands on its own line.
      {"port 1194\nverb 3", "port 1300\nverb 3\nexplicit-exit-notify\n"},
      {"", "explicit-exit-notify\n"},
      // A directive before the proto line is judged by the transport in force there.
      {"explicit-exit-notify 3\nproto tcp\n", "explicit-exit-notify\nproto tcp\n"},
      {"proto tcp\nproto UDP\n", "proto tcp\nproto UDP\nexplicit-exit-notify\n"},
      // No port line: none is added.
      {"proto udp\ndev tun\n", "proto udp\ndev tun\nexplicit-exit-notify\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(rewrite_server_conf(c.in, 1300), c.out) << c.in;
}

TEST(MainPortTest, RemoteLineRewrites) {
  EXPECT_EQ(
      rewrite_remote_lines("client\nremote old-host.example 1194 udp\nremote-cert-tls server\n"
                           "remote-random\n#remote 10.0.0.1 1194\nremote 2001:db8::1 1194\n"
                           "remote a_b 1 tcp\n",
                           "vpn.example.com", 1300),
      "client\nremote vpn.example.com 1300 udp\nremote-cert-tls server\nremote-random\n"
      "#remote vpn.example.com 1300\nremote 2001:db8::1 1194\nremote vpn.example.com 1300 "
      "tcp\n");
  // The domain is literal text in the replacement.
  EXPECT_EQ(rewrite_remote_lines("remote h 1\n", R"(x\1\g<0>)", 2000), "remote x\\1\\g<0> 2000\n");
}

class MainPortFilesTest : public testing::TempRootTest {
 protected:
  void SetUp() override {
    root_.write(SERVER_CONF, "local 1.2.3.4\nport 1194\nproto udp\ndev tun\n");
    root_.write(CLIENT_COMMON, "client\nremote vpn.example.com 1194 udp\nremote-cert-tls server\n");
    root_.write("/root/ovpnfiles/alice.ovpn", "client\nremote old.example 1194 udp\n<ca>\n");
    root_.write("/root/ovpnfiles/bob.ovpn", "remote a.example 1194\nremote b.example 1194\n");
    root_.write("/root/ovpnfiles/alice.zip", "remote old.example 1194\n");
    root_.write("/root/ovpnfiles/carol.OVPN", "remote old.example 1194\n");
    root_.write("/root/ovpnfiles/sub/dave.ovpn", "remote old.example 1194\n");
  }
  testing::Standins standins_{{"systemctl"}};
};

TEST_F(MainPortFilesTest, ReadsTheFirstPortLine) {
  EXPECT_EQ(get_current_openvpn_port(), "1194");
  root_.write(SERVER_CONF, "port-share x 1\n  port 1195 # main\nport 1196\n");
  EXPECT_EQ(get_current_openvpn_port(), "1195");
  root_.write(SERVER_CONF, "proto udp\n");
  EXPECT_EQ(get_current_openvpn_port(), "1194");
  std::filesystem::remove(root_.path(SERVER_CONF));
  std::string port;
  std::string out = testing::printed([&] { port = get_current_openvpn_port(); });
  EXPECT_EQ(port, "1194");
  EXPECT_THAT(out, HasSubstr("Error reading OpenVPN port: "));
}

TEST_F(MainPortFilesTest, ChangeRewritesEveryFileThenRestarts) {
  auto [ok, message] = update_openvpn_port("01300");
  EXPECT_TRUE(ok) << message;
  EXPECT_EQ(message, "OpenVPN port and protocol options updated successfully");
  EXPECT_EQ(root_.read(SERVER_CONF),
            "local 0.0.0.0\nport 1300\nproto udp\ndev tun\nexplicit-exit-notify\n");
  EXPECT_EQ(root_.read(CLIENT_COMMON),
            "client\nremote vpn.example.com 1300 udp\nremote-cert-tls server\n");
  EXPECT_EQ(root_.read("/root/ovpnfiles/alice.ovpn"),
            "client\nremote vpn.example.com 1300 udp\n<ca>\n");
  EXPECT_EQ(root_.read("/root/ovpnfiles/bob.ovpn"),
            "remote vpn.example.com 1300\nremote vpn.example.com 1300\n");
  for (const char* untouched : {"/root/ovpnfiles/alice.zip", "/root/ovpnfiles/carol.OVPN",
                                "/root/ovpnfiles/sub/dave.ovpn"}) {
    EXPECT_EQ(root_.read(untouched), "remote old.example 1194\n") << untouched;
  }
  EXPECT_EQ(standins_.lines(),
            std::vector<std::string>{"systemctl restart openvpn-server@server.service"});
}

TEST_F(MainPortFilesTest, RangeIsCheckedBeforeAnyFile) {
  for (int64_t port : {1023, 65536, 0}) {
    EXPECT_EQ(update_openvpn_port(port),
              std::make_pair(false, std::string("Port must be between 1024 and 65535")));
  }
  for (const char* port : {"-5", "99999999999999999999999"}) {
    EXPECT_EQ(update_openvpn_port(port),
              std::make_pair(false, std::string("Port must be between 1024 and 65535")));
  }
  EXPECT_EQ(root_.read(SERVER_CONF), "local 1.2.3.4\nport 1194\nproto udp\ndev tun\n");
  EXPECT_TRUE(standins_.calls().empty());
  for (int64_t port : {1024, 65535}) {
    EXPECT_TRUE(update_openvpn_port(port).first) << port;
    EXPECT_EQ(get_current_openvpn_port(), std::to_string(port));
  }
}

TEST_F(MainPortFilesTest, FailuresAreReportedAndNothingIsUndone) {
  EXPECT_EQ(update_openvpn_port("12a"),
            std::make_pair(false, std::string("Error updating OpenVPN port: invalid literal for "
                                              "int() with base 10: '12a'")));

  standins_.reply("systemctl", {.status = 3});
  EXPECT_EQ(
      update_openvpn_port(1300),
      std::make_pair(false, std::string("Failed to restart OpenVPN service: ") + RESTART_WORDS));
  EXPECT_THAT(root_.read("/root/ovpnfiles/alice.ovpn"), HasSubstr("remote vpn.example.com 1300"));

  standins_.clear_calls();
  std::filesystem::remove(root_.path(CLIENT_COMMON));
  auto [ok, message] = update_openvpn_port(1400);
  EXPECT_FALSE(ok);
  EXPECT_THAT(message, HasSubstr("Error updating OpenVPN port: "));
  EXPECT_THAT(message, HasSubstr("client-common.txt"));
  EXPECT_EQ(get_current_openvpn_port(), "1400");  // server.conf stays rewritten
  EXPECT_THAT(root_.read("/root/ovpnfiles/alice.ovpn"), HasSubstr("remote vpn.example.com 1300"));
  EXPECT_TRUE(standins_.calls().empty());
}

}  // namespace
}  // namespace tarvo::openvpn
