// The OpenVPN server files and a stored value that holds a character ending or rewriting its
// line: the main server's host for the remote lines (set by a form, or read back from
// client-common.txt) and an extra port's protocol for its configuration. Each is refused with
// words naming the row and the field, and no file changes.
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/line_field.hpp"
#include "core/model/servers.hpp"
#include "protocols/openvpn/endpoint_domain.hpp"
#include "protocols/openvpn/instance_config.hpp"
#include "protocols/openvpn/main_port.hpp"
#include "protocols/openvpn/server_settings.hpp"
#include "support/line_breakers.hpp"
#include "support/temp_root.hpp"

namespace tarvo::openvpn {
namespace {

class OpenvpnServerLinesTest : public testing::TempRootTest {
 protected:
  void SetUp() override {
    root_.write(SERVER_CONF, kServer);
    root_.write(CLIENT_COMMON, kClient);
    root_.write("/root/ovpnfiles/alice.ovpn", kClient);
  }
  void expect_untouched() {
    EXPECT_EQ(root_.read(SERVER_CONF), kServer);
    EXPECT_EQ(root_.read(CLIENT_COMMON), kClient);
    EXPECT_EQ(root_.read("/root/ovpnfiles/alice.ovpn"), kClient);
  }
  static constexpr const char* kServer = "local 10.0.0.5\nport 443\nproto udp\n";
  static constexpr const char* kClient = "client\nremote 198.51.100.4 443 udp\n";
};

TEST_F(OpenvpnServerLinesTest, AHostThatWouldBreakTheRemoteLinesChangesNoFile) {
  for (const auto& [breaker, named] : tarvo::testing::kLineBreakers) {
    SCOPED_TRACE(named);
    const std::string words = "the main server: domain holds " + std::string(named) +
                              ", which cannot stand on a line of a client profile";
    EXPECT_EQ(update_domain_in_files("vpn.example.test" + breaker + "up /bin/sh"),
              std::make_pair(false, "Error updating domain: " + words));
    expect_untouched();
  }
  // A host read back from client-common.txt (whitespace ends it, a NUL does not).
  root_.write(CLIENT_COMMON, std::string("client\nremote vpn\0x 443 udp\n", 28));
  const auto [done, words] = update_openvpn_port(1195);
  EXPECT_FALSE(done);
  EXPECT_EQ(words,
            "Error updating OpenVPN port: the main server: domain holds a NUL, which "
            "cannot stand on a line of a client profile");
  EXPECT_EQ(root_.read(SERVER_CONF), "local 0.0.0.0\nport 443\nproto udp\n");
}

TEST_F(OpenvpnServerLinesTest, APortProtocolThatWouldBreakItsLineMakesNoConfiguration) {
  for (const auto& [breaker, named] : tarvo::testing::kLineBreakers) {
    SCOPED_TRACE(named);
    const core::PortProtocol port{
        .id = 4, .public_port = 1195, .protocol = "udp" + breaker + "up x", .management_port = 1};
    try {
      generate_instance_config(port);
      ADD_FAILURE() << "no refusal";
    } catch (const line_text::FieldRefused& e) {
      EXPECT_EQ(std::string(e.what()), "OpenVPN port 4 (1195): protocol holds " +
                                           std::string(named) +
                                           ", which cannot stand on a line of a server "
                                           "configuration");
    }
  }
}

}  // namespace
}  // namespace tarvo::openvpn
