#include "protocols/singbox/kills.hpp"

#include <gtest/gtest.h>

#include "protocols/singbox/singbox_sessions_fixture.hpp"

namespace tarvo::singbox {
namespace {

using testing::conn;
using testing::inbound;
using testing::snapshot_of;
using Paths = std::vector<std::string>;

class KillsTest : public testing::LiveTest {
 protected:
  void SetUp() override {
    LiveTest::SetUp();
    write_config(testing::config_with({inbound("vless", "solo", {"alice"}, 443),
                                       inbound("vmess", "shared", {"alice", "bob"}, 8443)}));
  }
};

TEST_F(KillsTest, ClosesEveryConnectionOfTheUser) {
  auto& clash = start_clash("127.0.83.10");
  clash.set_snapshot(snapshot_of({
      conn("c1", "vless/solo", "10.0.0.1"),             // single-user inbound, no inboundUser
      conn("c2", "vmess/shared", "10.0.0.2", "alice"),  // reported user
      conn("c3", "vmess/shared", "10.0.0.1", "bob"),    // another user
      conn("c4", "vmess/shared", "10.0.0.3"),           // shared, unattributed
      conn("", "vmess/shared", "10.0.0.3", "alice"),    // no id: never sent
      conn("a/b c", "vless/solo", "10.0.0.4"),          // id made one path segment
  }));
  clash.set_delete_status("/connections/c2", 500);  // a failing close is skipped
  EXPECT_EQ(disconnect_singbox_user_local("alice"), 2);
  EXPECT_EQ(clash.deleted_paths(),
            (Paths{"/connections/c1", "/connections/c2", "/connections/a%2Fb%20c"}));
  for (auto& r : clash.requests("DELETE"))
    EXPECT_EQ(r.header("Authorization"), singbox_clash_authorization());
  EXPECT_EQ(disconnect_singbox_user_local("ALICE"), 0);  // names are case-sensitive
}

TEST_F(KillsTest, ByAddressClosesOnlyThatUsersConnectionsFromThere) {
  auto& clash = start_clash("127.0.83.11");
  clash.set_snapshot(snapshot_of({
      conn("c1", "vless/solo", "192.0.2.7"), conn("c2", "vmess/shared", "192.0.2.7", "bob"),
      conn("c3", "vmess/shared", "192.0.2.8", "alice"),
      conn("c4", "vmess/shared", "::ffff:192.0.2.7", "alice"),
      conn("c5", "vmess/shared", "2001:db8::1", "alice"),
      Json{{"id", "c6"}},  // no metadata: no address
  }));
  struct Case {
    std::string ip;
    int count;
    Paths closed;
  } cases[] = {
      {"192.0.2.7", 1, {"/connections/c1"}},
      {"192.0.2.7:51234", 1, {"/connections/c1"}},
      {"2001:db8::1", 1, {"/connections/c5"}},
      {"[2001:db8::1]:443", 1, {"/connections/c5"}},
      {"192.0.2.9", 0, {}},
      {"", 4, {"/connections/c1", "/connections/c3", "/connections/c4", "/connections/c5"}},
  };
  for (const auto& c : cases) {
    size_t before = clash.deleted_paths().size();
    EXPECT_EQ(disconnect_singbox_connections_by_ip("alice", c.ip), c.count) << c.ip;
    Paths all = clash.deleted_paths();
    EXPECT_EQ(Paths(all.begin() + static_cast<long>(before), all.end()), c.closed) << c.ip;
  }
  // Every call above used the one cached snapshot.
  EXPECT_EQ(clash.requests("GET").size(), 1u);
}

TEST_F(KillsTest, FailuresGiveZero) {
  set_singbox_clash_api_base("http://127.0.83.12:9");  // the API does not answer
  EXPECT_EQ(disconnect_singbox_user_local("alice"), 0);
  EXPECT_EQ(disconnect_singbox_connections_by_ip("alice", "10.0.0.1"), 0);

  auto& clash = start_clash("127.0.83.12");
  // A null metadata ends the address walk with 0, even after a close was sent.
  clash.set_snapshot(snapshot_of(
      {conn("c1", "vless/solo", "10.0.0.1"), Json{{"id", "c2"}, {"metadata", nullptr}}}));
  EXPECT_EQ(disconnect_singbox_connections_by_ip("alice", "10.0.0.1"), 0);
  EXPECT_EQ(clash.deleted_paths(), Paths{"/connections/c1"});
  // The user-wide kill reads a null metadata as empty.
  EXPECT_EQ(disconnect_singbox_user_local("alice"), 1);
}

TEST(StripPort, AddressForms) {
  struct Case {
    std::string in, out;
  } cases[] = {{"192.0.2.7", "192.0.2.7"},
               {"192.0.2.7:51234", "192.0.2.7"},
               {"2001:db8::1", "2001:db8::1"},
               {"[2001:db8::1]:443", "2001:db8::1"},
               {"::ffff:192.0.2.7", "::ffff:192.0.2.7"},
               {"host:80", "host"}};
  for (const auto& c : cases) EXPECT_EQ(singbox_strip_port(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tarvo::singbox
