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

TEST_F(ServerSettingsTest, ListenAddressRewriteForms) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      // Every line end comes back as LF, also where no line changes.
      {"local 10.0.0.5\r\nport 1194\r\n", "local 0.0.0.0\nport 1194\n"},
      {"port 1194\r\nproto udp\r\n", "port 1194\nproto udp\n"},
      {"  local 10.0.0.5 # lan\rproto udp\rdev tun", "local 0.0.0.0\nproto udp\ndev tun"},
      // A commented-out line and a tab after the word are no local lines; no line is added.
      {"#local 10.0.0.5\nlocal\t10.0.0.6\nport 1194\n",
       "#local 10.0.0.5\nlocal\t10.0.0.6\nport 1194\n"},
  };
  root_.write(CLIENT_COMMON, "remote vpn.example.com 1194\n");
  for (const Case& c : cases) {
    root_.write(SERVER_CONF, c.in);
    EXPECT_EQ(get_current_domain(), "vpn.example.com");
    EXPECT_EQ(root_.read(SERVER_CONF), c.out) << c.in;
  }

  // Without a template the host is "localhost" and server.conf is still pinned.
  std::filesystem::remove(root_.path(CLIENT_COMMON));
  root_.write(SERVER_CONF, "local 10.0.0.5\r\n");
  std::string out = testing::printed([] { EXPECT_EQ(get_current_domain(), "localhost"); });
  EXPECT_THAT(out, HasSubstr("Error reading domain from client-common.txt: "));
  EXPECT_EQ(root_.read(SERVER_CONF), "local 0.0.0.0\n");
}

TEST_F(ServerSettingsTest, EndpointLineForms) {
  struct Case {
    const char* template_text;
    const char* domain;
  };
  const Case cases[] = {
      {"client\r\nremote 203.0.113.7 1194 udp\r\nremote 198.51.100.1 1195\r\n", "203.0.113.7"},
      {"remote\tvpn.example.com 1194\n", "localhost"},
      {"REMOTE vpn.example.com 1194\n", "localhost"},
      {"#remote vpn.example.com 1194\n", "localhost"},
      {"remote \n", "localhost"},
  };
  root_.write(SERVER_CONF, "port 1194\n");
  for (const Case& c : cases) {
    root_.write(CLIENT_COMMON, c.template_text);
    EXPECT_EQ(get_current_domain(), c.domain) << c.template_text;
  }
  // A missing server.conf stays missing.
  std::filesystem::remove(root_.path(SERVER_CONF));
  testing::printed([] { get_current_domain(); });
  EXPECT_FALSE(root_.exists(SERVER_CONF));
}

TEST(SplitWordsTest, SplitsAtUnicodeWhiteSpace) {
  EXPECT_EQ(split_words("  remote\thost\u00a0 1194\n"),
            (std::vector<std::string>{"remote", "host", "1194"}));
  EXPECT_EQ(split_words(""), std::vector<std::string>{});
  EXPECT_EQ(split_words("caf\u00e9 x"), (std::vector<std::string>{"caf\u00e9", "x"}));
}

}  // namespace
}  // namespace tarvo::openvpn
