#include "protocols/openvpn/endpoint_domain.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>

#include "protocols/openvpn/server_settings.hpp"
#include "support/output.hpp"
#include "support/temp_root.hpp"

namespace tarvo::openvpn {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Result = std::pair<bool, std::string>;

class EndpointDomainTest : public testing::TempRootTest {
 protected:
  void SetUp() override {
    root_.write(SERVER_CONF, "  local 10.0.0.5 # lan\r\nport 443\r\nproto udp\r\n");
    root_.write(CLIENT_COMMON,
                "client\r\nremote 198.51.100.4 1194 udp\r\nremote-cert-tls server\r\n"
                "remote-random\r\n#remote 198.51.100.4 1194\r\n");
    root_.write("/root/ovpnfiles/alice.ovpn",
                "client\nremote a.example 1194 udp\nremote\tb.example 1195 tcp\n<ca>\n");
    root_.write("/root/ovpnfiles/bob.ovpn", "remote 2001:db8::1 1194\nremote host-only\n");
    for (const char* other : {"/root/ovpnfiles/carol.OVPN", "/root/ovpnfiles/alice.zip",
                              "/root/ovpnfiles/alice.ovpn.bak", "/root/ovpnfiles/sub/dave.ovpn"}) {
      root_.write(other, kOther);
    }
  }
  ino_t inode(const char* system_path) {
    struct stat st {};
    ::stat(root_.path(system_path).c_str(), &st);
    return st.st_ino;
  }
  static constexpr const char* kOther = "remote old.example 1194\r\n";
  static inline const Result kDone{true, "Domain updated successfully"};
};

TEST_F(EndpointDomainTest, EveryEndpointGetsTheHostAndTheMainPort) {
  ino_t alice = inode("/root/ovpnfiles/alice.ovpn");
  EXPECT_EQ(update_domain_in_files("203.0.113.9"), kDone);
  EXPECT_EQ(root_.read(SERVER_CONF), "local 0.0.0.0\nport 443\nproto udp\n");
  EXPECT_EQ(root_.read(CLIENT_COMMON),
            "client\nremote 203.0.113.9 443 udp\nremote-cert-tls server\nremote-random\n"
            "#remote 203.0.113.9 443\n");
  EXPECT_EQ(root_.read("/root/ovpnfiles/alice.ovpn"),
            "client\nremote 203.0.113.9 443 udp\nremote 203.0.113.9 443 tcp\n<ca>\n");
  EXPECT_EQ(inode("/root/ovpnfiles/alice.ovpn"), alice);  // rewritten in place
  // An IPv6 host and a line without a port are no endpoint matches.
  EXPECT_EQ(root_.read("/root/ovpnfiles/bob.ovpn"), "remote 2001:db8::1 1194\nremote host-only\n");
  for (const char* other : {"/root/ovpnfiles/carol.OVPN", "/root/ovpnfiles/alice.zip",
                            "/root/ovpnfiles/alice.ovpn.bak", "/root/ovpnfiles/sub/dave.ovpn"}) {
    EXPECT_EQ(root_.read(other), kOther) << other;
  }
  EXPECT_EQ(get_current_domain(), "203.0.113.9");
}

TEST_F(EndpointDomainTest, HostAndPortAreInsertedAsTheyAre) {
  // Without a port line the port is 1194; a port line's word is used unchecked.
  root_.write(SERVER_CONF, "proto udp\n");
  EXPECT_EQ(update_domain_in_files("VPN.Example.com"), kDone);
  EXPECT_EQ(root_.read("/root/ovpnfiles/alice.ovpn"),
            "client\nremote VPN.Example.com 1194 udp\nremote VPN.Example.com 1194 tcp\n<ca>\n");
  root_.write(SERVER_CONF, "port 11\\g<0>$1\n");
  EXPECT_EQ(update_domain_in_files(R"(x\1\g<0>$&)"), kDone);
  EXPECT_THAT(root_.read(CLIENT_COMMON), HasSubstr("\nremote x\\1\\g<0>$& 11\\g<0>$1 udp\n"));

  // No endpoint line and no profile: still done.
  std::filesystem::remove_all(root_.path("/root/ovpnfiles"));
  std::filesystem::create_directory(root_.path("/root/ovpnfiles"));
  root_.write(CLIENT_COMMON, "client\nproto udp\n");
  EXPECT_EQ(update_domain_in_files("203.0.113.9"), kDone);
  EXPECT_EQ(root_.read(CLIENT_COMMON), "client\nproto udp\n");
}

TEST_F(EndpointDomainTest, TheFirstFailureEndsTheChangeAndNothingIsUndone) {
  const std::string conf = root_.read(SERVER_CONF);
  const std::string common = root_.read(CLIENT_COMMON);
  const std::string alice = root_.read("/root/ovpnfiles/alice.ovpn");
  auto failure = [](const char* file) {
    return ::testing::AllOf(StartsWith("Error updating domain: "), HasSubstr(file));
  };

  std::filesystem::remove(root_.path(SERVER_CONF));
  Result r = update_domain_in_files("203.0.113.9");
  EXPECT_FALSE(r.first);
  EXPECT_THAT(r.second, failure("server.conf: No such file or directory"));
  EXPECT_FALSE(root_.exists(SERVER_CONF));
  EXPECT_EQ(root_.read(CLIENT_COMMON), common);

  root_.write(SERVER_CONF, conf);
  std::filesystem::remove(root_.path(CLIENT_COMMON));
  r = update_domain_in_files("203.0.113.9");
  EXPECT_THAT(r.second, failure("client-common.txt: No such file or directory"));
  EXPECT_EQ(root_.read(SERVER_CONF), "local 0.0.0.0\nport 443\nproto udp\n");
  EXPECT_EQ(root_.read("/root/ovpnfiles/alice.ovpn"), alice);

  // A profile that is not text stops the loop: those before it stay rewritten, it and those
  // after it keep their bytes.
  root_.write(CLIENT_COMMON, common);
  root_.write("/root/ovpnfiles/bob.ovpn", "remote old.example 1194\n\xff\n");
  root_.write("/root/ovpnfiles/zed.ovpn", kOther);
  r = update_domain_in_files("203.0.113.9");
  EXPECT_THAT(r.second, failure("bob.ovpn"));
  EXPECT_THAT(root_.read(CLIENT_COMMON), HasSubstr("remote 203.0.113.9 443 udp"));
  EXPECT_THAT(root_.read("/root/ovpnfiles/alice.ovpn"), HasSubstr("remote 203.0.113.9 443 udp"));
  EXPECT_EQ(root_.read("/root/ovpnfiles/bob.ovpn"), "remote old.example 1194\n\xff\n");
  EXPECT_EQ(root_.read("/root/ovpnfiles/zed.ovpn"), kOther);

  std::filesystem::remove_all(root_.path("/root/ovpnfiles"));
  root_.write(CLIENT_COMMON, common);
  r = update_domain_in_files("203.0.113.10");
  EXPECT_THAT(r.second, failure("/root/ovpnfiles"));
  EXPECT_THAT(root_.read(CLIENT_COMMON), HasSubstr("remote 203.0.113.10 443 udp"));
}

}  // namespace
}  // namespace tarvo::openvpn
