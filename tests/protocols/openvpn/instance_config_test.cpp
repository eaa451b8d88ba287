#include "protocols/openvpn/instance_config.hpp"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/log.hpp"
#include "support/temp_root.hpp"

namespace tarvo::openvpn {
namespace {

using ::testing::HasSubstr;

// The lines of the session end hook, which every port's configuration gets before its console.
#define HOOK "script-security 2\nclient-disconnect /etc/openvpn/tarvo-session-end\n"

core::PortProtocol instance(const std::string& protocol, int management_port = 11195) {
  return core::PortProtocol{
      .public_port = 1195, .protocol = protocol, .management_port = management_port};
}

// Runs in the temporary root: template.conf is looked up in the working folder.
class InstanceConfigTest : public testing::TempRootTest {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(root_.dir());
    log::setup_panel_log(root_.path("/panel.log"));
  }
  void TearDown() override {
    log::reset_for_tests();
    std::filesystem::current_path(old_cwd_);
  }
  void write_template(const std::string& text) { std::ofstream(INSTANCE_TEMPLATE) << text; }

  std::filesystem::path old_cwd_;
};

TEST_F(InstanceConfigTest, SubnetsFollowTheManagementPort) {
  struct Case {
    int management_port;
    const char* subnet;
    const char* prefix;
  };
  const Case cases[] = {{11195, "10.8.20.0", "fddd:1194:1194:14::"},
                        {20443, "10.8.124.0", "fddd:1194:1194:7c::"},
                        {253, "10.8.254.0", "fddd:1194:1194:fe::"},
                        {254, "10.8.1.0", "fddd:1194:1194:1::"},
                        {508, "10.8.1.0", "fddd:1194:1194:1::"}};
  write_template("server {SUBNET} 255.255.255.0\nserver-ipv6 {SUBNET_IPV6}/64\n");
  for (const Case& c : cases) {
    EXPECT_EQ(generate_instance_config(instance("tcp", c.management_port)),
              std::string("server ") + c.subnet + " 255.255.255.0\nserver-ipv6 " + c.prefix +
                  "/64\n" HOOK "management 127.0.0.1 " + std::to_string(c.management_port))
        << c.management_port;
  }
}

TEST_F(InstanceConfigTest, TemplateIsFilledAndItsManagementLinesReplaced) {
  write_template(
      "port {PUBLIC_PORT}\r\nproto {PROTOCOL}\r\n  management 0.0.0.0 7000\r\n"
      "management-client-auth\nmanagement 10.0.0.1 7001\nserver {SUBNET} 255.255.255.0\n"
      "# {PUBLIC_PORT} again\n");
  EXPECT_EQ(generate_instance_config(instance("tcp")),
            "port 1195\nproto tcp\nmanagement-client-auth\nserver 10.8.20.0 255.255.255.0\n"
            "# 1195 again\n" HOOK "management 127.0.0.1 11195");
  EXPECT_EQ(generate_instance_config(instance("udp")),
            "port 1195\nproto udp\nmanagement-client-auth\nserver 10.8.20.0 255.255.255.0\n"
            "# 1195 again\n" HOOK
            "management 127.0.0.1 11195\n\n# Added by panel for UDP stability\n"
            "explicit-exit-notify");
}

TEST_F(InstanceConfigTest, UdpDirectiveIsAddedOnlyWhenNoLineMentionsIt) {
  write_template("proto {PROTOCOL}\n;explicit-exit-notify 1\n");
  EXPECT_EQ(generate_instance_config(instance("udp")),
            "proto udp\n;explicit-exit-notify 1\n" HOOK "management 127.0.0.1 11195");
  write_template("proto {PROTOCOL}\n");
  EXPECT_EQ(generate_instance_config(instance("UDP")),
            "proto UDP\n" HOOK
            "management 127.0.0.1 11195\n\n# Added by panel for UDP stability\n"
            "explicit-exit-notify");
  write_template("explicit-exit-notify 2\n");
  EXPECT_EQ(generate_instance_config(instance("tcp")),
            "explicit-exit-notify 2\n" HOOK "management 127.0.0.1 11195");
  write_template("");
  EXPECT_EQ(generate_instance_config(instance("tcp")), HOOK "management 127.0.0.1 11195");
  EXPECT_EQ(generate_instance_config(instance("udp")), HOOK
            "management 127.0.0.1 11195\n\n# Added by panel for UDP stability\n"
            "explicit-exit-notify");
  EXPECT_EQ(root_.read("/panel.log"), "");
}

TEST_F(InstanceConfigTest, MissingTemplateGivesTheMinimalConfigAndOneLogLine) {
  std::string text = generate_instance_config(instance("udp", 20443));
  EXPECT_THAT(text, ::testing::StartsWith("port 1195\nproto udp\ndev tun\n"));
  EXPECT_THAT(text, HasSubstr("\nserver 10.8.124.0 255.255.255.0\n"
                              "server-ipv6 fddd:1194:1194:7c::/64\n"
                              "push \"redirect-gateway def1 ipv6 bypass-dhcp\"\n"));
  EXPECT_THAT(text, ::testing::EndsWith(
                        "\nccd-exclusive\nduplicate-cn\n" HOOK "management 127.0.0.1 20443\n\n"
                        "# Added by panel for UDP stability\nexplicit-exit-notify"));
  EXPECT_THAT(generate_instance_config(instance("tcp", 20443)),
              ::testing::EndsWith("\nduplicate-cn\n" HOOK "management 127.0.0.1 20443"));
  std::string log = root_.read("/panel.log");
  EXPECT_THAT(log, HasSubstr("CRITICAL: 'template.conf' not found. Cannot generate instance "
                             "config: "));
  EXPECT_THAT(log, HasSubstr(". Falling back to minimal config."));
  std::size_t lines = 0;
  for (std::size_t at = log.find("CRITICAL"); at != std::string::npos;
       at = log.find("CRITICAL", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 2u);
}

}  // namespace
}  // namespace tarvo::openvpn

#undef HOOK
