#include "protocols/openvpn/transport.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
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
using Outcome = std::pair<bool, std::string>;

TEST(TransportTest, ServerConfRewrites) {
  struct Case {
    const char* in;
    const char* transport;
    const char* out;
  };
  const Case cases[] = {
      // Every proto line is replaced whole: indentation, suffix and comment go.
      {"port 1194\n  proto udp6 # main\ndev tun\n", "tcp", "port 1194\nproto tcp\ndev tun\n"},
      {"proto udp\nproto tcp-server\n", "tcp", "proto tcp\nproto tcp\n"},
      // udp: a counted directive turns bare; a missing one is added as the last line.
      {"proto tcp\nexplicit-exit-notify 2\nverb 3\n", "udp",
       "proto udp\nexplicit-exit-notify\nverb 3\n"},
      {"proto tcp\nverb 3\n", "udp", "proto udp\nverb 3\nexplicit-exit-notify\n"},
      // ... on a line of its own after a last line without a line break.
      {"proto tcp\nverb 3", "udp", "proto udp\nverb 3\nexplicit-exit-notify\n"},
      // tcp: every directive goes, none is added.
      {"proto udp\nexplicit-exit-notify 1\n  explicit-exit-notify\nverb 3", "tcp",
       "proto tcp\nverb 3"},
      // Commented lines are no directives.
      {"#proto udp\n;explicit-exit-notify 1\n", "tcp", "#proto udp\n;explicit-exit-notify 1\n"},
      {"#proto tcp\n", "udp", "#proto tcp\nexplicit-exit-notify\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(switch_server_conf_transport(c.in, c.transport), c.out) << c.in;
  }
}

TEST(TransportTest, ClientRewritesOnlyProtoAtTheLineStart) {
  EXPECT_EQ(switch_client_transport("client\nproto tcp-client\n  proto tcp\nproto  tcp\n"
                                    "#proto tcp\nremote h 1194 tcp\nproto tcp",
                                    "udp"),
            "client\nproto udp-client\n  proto tcp\nproto  tcp\n#proto tcp\nremote h 1194 tcp\n"
            "proto udp");
}

class TransportFilesTest : public testing::TempRootTest {
 protected:
  static constexpr uid_t kOwner = 4321;

  void SetUp() override {
    root_.write(SERVER_CONF, "port 1194\n  proto udp # main\ndev tun\nexplicit-exit-notify 2",
                0640);
    // Owned by another account; the rewrite keeps it (the tests run as root).
    ASSERT_EQ(::chown(root_.path(SERVER_CONF).c_str(), kOwner, kOwner), 0);
    root_.write(CLIENT_COMMON, "client\nproto udp\nremote vpn.example.com 1194 udp\n", 0600);
    root_.write("/root/ovpnfiles/alice.ovpn", "client\nproto udp\n<ca>\n", 0600);
    root_.write("/root/ovpnfiles/bob.ovpn", "client\n  proto udp\n", 0644);
    for (const char* untouched : {"/root/ovpnfiles/carol.OVPN", "/root/ovpnfiles/sub/dave.ovpn",
                                  "/root/ovpnfiles/alice.zip"}) {
      root_.write(untouched, "proto udp\n");
    }
  }
  uid_t owner(const char* path) const {
    struct stat st {};
    return ::stat(root_.path(path).c_str(), &st) == 0 ? st.st_uid : 0;
  }
  testing::Standins standins_{{"systemctl"}};
};

TEST_F(TransportFilesTest, SwitchRewritesEveryFileKeepingOwnerAndModeThenRestarts) {
  EXPECT_EQ(update_openvpn_protocol("TCP"), Outcome(true, "OpenVPN protocol updated successfully"));
  EXPECT_EQ(root_.read(SERVER_CONF), "port 1194\nproto tcp\ndev tun\n");
  EXPECT_EQ(root_.read(CLIENT_COMMON), "client\nproto tcp\nremote vpn.example.com 1194 udp\n");
  EXPECT_EQ(root_.read("/root/ovpnfiles/alice.ovpn"), "client\nproto tcp\n<ca>\n");
  EXPECT_EQ(root_.read("/root/ovpnfiles/bob.ovpn"), "client\n  proto udp\n");
  for (const char* untouched : {"/root/ovpnfiles/carol.OVPN", "/root/ovpnfiles/sub/dave.ovpn",
                                "/root/ovpnfiles/alice.zip"}) {
    EXPECT_EQ(root_.read(untouched), "proto udp\n") << untouched;
  }
  EXPECT_EQ(root_.mode(SERVER_CONF), 0640);
  EXPECT_EQ(owner(SERVER_CONF), kOwner);
  EXPECT_EQ(root_.mode(CLIENT_COMMON), 0600);
  EXPECT_EQ(root_.mode("/root/ovpnfiles/bob.ovpn"), 0644);
  EXPECT_EQ(standins_.lines(),
            std::vector<std::string>{"systemctl restart openvpn-server@server.service"});
  EXPECT_EQ(get_current_protocol(), "tcp");

  // Back to udp: the directive comes back on its own line; the same transport again still
  // rewrites and restarts.
  EXPECT_TRUE(update_openvpn_protocol("udp").first);
  EXPECT_EQ(root_.read(SERVER_CONF), "port 1194\nproto udp\ndev tun\nexplicit-exit-notify\n");
  EXPECT_TRUE(update_openvpn_protocol("udp").first);
  EXPECT_EQ(root_.read(SERVER_CONF), "port 1194\nproto udp\ndev tun\nexplicit-exit-notify\n");
  EXPECT_EQ(standins_.calls("systemctl").size(), 3u);
}

TEST_F(TransportFilesTest, RefusedValuesTouchNothing) {
  for (const char* value : {" udp", "udp ", "", "tcp6", "ud p"}) {
    EXPECT_EQ(update_openvpn_protocol(value), Outcome(false, "Protocol must be either UDP or TCP"))
        << value;
  }
  EXPECT_THAT(root_.read(SERVER_CONF), HasSubstr("  proto udp # main"));
  EXPECT_TRUE(standins_.calls().empty());
}

TEST_F(TransportFilesTest, FailuresStopWhereTheyHappen) {
  standins_.reply("systemctl", {.status = 1});
  EXPECT_EQ(update_openvpn_protocol("tcp"),
            Outcome(false, std::string("Failed to restart OpenVPN service: ") + RESTART_WORDS));
  EXPECT_EQ(root_.read("/root/ovpnfiles/alice.ovpn"), "client\nproto tcp\n<ca>\n");

  // No profile folder: server.conf and the template switched, no restart.
  standins_.clear_calls();
  std::filesystem::remove_all(root_.path("/root/ovpnfiles"));
  auto [ok, message] = update_openvpn_protocol("udp");
  EXPECT_FALSE(ok);
  EXPECT_THAT(message, HasSubstr("Error updating OpenVPN protocol: "));
  EXPECT_THAT(message, HasSubstr("/root/ovpnfiles"));
  EXPECT_EQ(get_current_protocol(), "udp");
  EXPECT_EQ(root_.read(CLIENT_COMMON), "client\nproto udp\nremote vpn.example.com 1194 udp\n");

  // No template: only server.conf switched.
  std::filesystem::remove(root_.path(CLIENT_COMMON));
  std::tie(ok, message) = update_openvpn_protocol("tcp");
  EXPECT_FALSE(ok);
  EXPECT_THAT(message, HasSubstr("client-common.txt"));
  EXPECT_EQ(get_current_protocol(), "tcp");

  // No server.conf: nothing.
  std::filesystem::remove(root_.path(SERVER_CONF));
  std::tie(ok, message) = update_openvpn_protocol("udp");
  EXPECT_FALSE(ok);
  EXPECT_THAT(message, HasSubstr("server.conf"));
  EXPECT_TRUE(standins_.calls().empty());
}

TEST_F(TransportFilesTest, ReadsTheFirstProtoLineAsWritten) {
  struct Case {
    const char* conf;
    const char* transport;
  };
  const Case cases[] = {
      {"port 1194\n  proto udp # main\n", "udp"},
      {"#proto tcp\nproto tcp-server\nproto udp\n", "tcp-server"},
      {"proto UDP\n", "UDP"},
      {"port 1194\ndev tun\n", "udp"},
  };
  for (const Case& c : cases) {
    root_.write(SERVER_CONF, c.conf);
    EXPECT_EQ(get_current_protocol(), c.transport) << c.conf;
  }
  std::filesystem::remove(root_.path(SERVER_CONF));
  std::string transport;
  std::string out = testing::printed([&] { transport = get_current_protocol(); });
  EXPECT_EQ(transport, "udp");
  EXPECT_THAT(out, HasSubstr("Error reading OpenVPN protocol: "));
}

}  // namespace
}  // namespace tarvo::openvpn
