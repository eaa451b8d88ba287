#include "protocols/openvpn/server_settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/output.hpp"
#include "support/temp_root.hpp"

namespace tarvo::openvpn {
namespace {

using ::testing::HasSubstr;

class ServerSettingsTest : public testing::TempRootTest {};

TEST_F(ServerSettingsTest, DomainIsTheFirstRemoteLineAndLocalLinesArePinned) {
  root_.write(CLIENT_COMMON,
              "client\nremote-cert-tls server\n  remote vpn.example.com 1194 udp\n"
              "remote second.example.com 1195\n");
  root_.write(SERVER_CONF, "local 203.0.113.5\n  local ::1\nlocalhost-ish\nport 1194");
  std::string domain;
  std::string out = testing::printed([&] { domain = get_current_domain(); });
  EXPECT_EQ(domain, "vpn.example.com");
  EXPECT_EQ(out, "");
  EXPECT_EQ(root_.read(SERVER_CONF), "local 0.0.0.0\nlocal 0.0.0.0\nlocalhost-ish\nport 1194");
}

TEST_F(ServerSettingsTest, LocalhostWithoutARemoteLineOrWithoutTheFiles) {
  root_.write(CLIENT_COMMON, "client\nremote-random\n# remote\n");
  root_.write(SERVER_CONF, "port 1194\n");
  EXPECT_EQ(get_current_domain(), "localhost");
  EXPECT_EQ(root_.read(SERVER_CONF), "port 1194\n");  // no local line is added

  std::string domain;
  std::string out = testing::printed([&] { domain = get_current_domain(); });
  EXPECT_EQ(out, "");
  std::filesystem::remove(root_.path(CLIENT_COMMON));
  std::filesystem::remove(root_.path(SERVER_CONF));
  out = testing::printed([&] { domain = get_current_domain(); });
  EXPECT_EQ(domain, "localhost");
  EXPECT_THAT(out, HasSubstr("Error updating server.conf local line: "));
  EXPECT_THAT(out, HasSubstr("Error reading domain from client-common.txt: "));
  EXPECT_THAT(out, HasSubstr("client-common.txt: No such file or directory"));
}

TEST(SplitWordsTest, SplitsAtUnicodeWhiteSpace) {
  EXPECT_EQ(split_words("  remote\thost\u00a0 1194\n"),
            (std::vector<std::string>{"remote", "host", "1194"}));
  EXPECT_EQ(split_words(""), std::vector<std::string>{});
  EXPECT_EQ(split_words("caf\u00e9 x"), (std::vector<std::string>{"caf\u00e9", "x"}));
}

}  // namespace
}  // namespace tarvo::openvpn
