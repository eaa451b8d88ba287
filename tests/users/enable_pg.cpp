// The enable operation end to end under a temporary root on both engines: the row and its
// audit, the OpenVPN per-client file, the L2TP and Cisco files, wg1 and instance peers (`wg set`
// of the stand-in), the node pushes to fake agents on loopback, and the background re-enable,
// once to fake agents and once to the real tarvo-agent program.
#include "users/enable.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/agent_program.hpp"
#include "base/timeutil.hpp"
#include "enable_fixture.hpp"
#include "protocols/l2tp_cisco/cisco_ocpasswd.hpp"
#include "protocols/l2tp_cisco/l2tp_secrets.hpp"
#include "protocols/wireguard/instances/peers_store.hpp"
#include "protocols/wireguard/wg1/peers_store.hpp"

namespace tarvo::users {
namespace enable_pg {
namespace {

using pyjson::Json;
using testing::UserEnableTest;

constexpr const char* kWg1Private = "YGoKDDLKQXlnWiiI+0IuhPg4enMbdIhwrhUCqYVBS2g=";
constexpr const char* kWg1Public = "gO6YZT2MmnAQWLW+fuueZXcIOUIbU9JYQwU7C/2AcjI=";
constexpr const char* kWg7Private = "qOhE7xViQSiQBH2gOsW/zfASvGjxJELo3Yd4EQRsh28=";
constexpr const char* kWg7Public = "5Dor+UQC9F+tUqdkwXqd4T2c6RhSHIxsvSpbdxlgmA8=";

// wg1 on, with a complete key pair and address.
void with_wg1(core::User& u) {
  u.enable_wg1 = true;
  u.wg1_private_key = kWg1Private;
  u.wg1_public_key = kWg1Public;
  u.wg1_ip = "10.201.0.5";
}

class EnableUserTest : public UserEnableTest {
 protected:
  bool enable(const std::string& name, const core::RequestSession* request = nullptr) {
    return enable_user(database(), client_, nullptr, name, 3, request);
  }
  bool ran(const std::string& line) {
    for (const tarvo::testing::Call& call : standins_->calls()) {
      if (call.line() == line) return true;
    }
    return false;
  }
  void add_inbound(const std::string& tag, const std::string& type, int64_t node_id) {
    ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
      core::SingboxInbound row;
      row.tag = tag;
      row.type = type;
      row.listen_port = 2000 + static_cast<int>(tag.size());
      core::singbox_inbounds().insert(uow, row);
      core::singbox_servers().add(uow, row.id, "node_" + std::to_string(node_id));
    }));
  }
};

TEST_P(EnableUserTest, UnknownUserChangesNothing) {
  block(238);
  node(0);
  EXPECT_FALSE(enable("ghost"));
  EXPECT_EQ(requests(0), 0u);
  EXPECT_TRUE(standins_->calls().empty());
  EXPECT_TRUE(audit().empty());
  EXPECT_FALSE(root().exists("/etc/openvpn/server/ccd"));
  EXPECT_EQ(panel_log().find("ghost"), std::string::npos);
}

TEST_P(EnableUserTest, EveryProtocolComesBackOnTheMainServerAndTheNodes) {
  block(239);
  int64_t allowed = node(0);
  int64_t other = node(1);
  node(2, "offline");
  add_instance("wg7", true, {allowed, other});
  add_instance("wg8", false, {allowed});
  add_inbound("vl", "vless", allowed);
  add_inbound("tr", "trojan", allowed);
  root().write("/etc/wireguard/wg7_peers.json",
               std::string(R"({"alice": {"private_key": ")") + kWg7Private +
                   R"(", "public_key": ")" + kWg7Public +
                   R"(", "allowed_ip": "10.77.0.5", "disabled": true}})");
  root().write("/etc/openvpn/server/ccd/alice", "disable\n");
  disabled_user("alice", "CONNECTION_LIMIT", 1800, std::to_string(allowed), [](core::User& u) {
    u.enable_l2tp = true;
    u.l2tp_password = "l2tp-pass";
    u.enable_cisco = true;
    u.cisco_password = "cisco-pass";
    with_wg1(u);
    u.allowed_wg_instances = R"(["wg1", "wg7", "wg8"])";
    u.enable_singbox = true;
    u.singbox_uuid = "0b5c6a1e-1111-4222-8333-944445555666";
    u.singbox_password = "sb-pass";
    u.allowed_singbox_inbounds = R"(["vl", "tr", "gone"])";
  });

  EXPECT_TRUE(enable("alice"));
  settle();

  core::User row = reload("alice");
  EXPECT_EQ(row.disable_reason, std::nullopt);
  EXPECT_EQ(row.disabled_until, std::nullopt);
  EXPECT_EQ(row.max_clients, 1);  // the second argument changes nothing
  std::vector<core::UserLog> logs = audit();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].action_type, "MANUAL_ENABLE");
  EXPECT_EQ(logs[0].details, "User manually enabled by System");
  EXPECT_EQ(logs[0].old_value, "CONNECTION_LIMIT");
  EXPECT_EQ(logs[0].new_value, std::nullopt);
  EXPECT_EQ(logs[0].performed_by, "System");

  EXPECT_TRUE(root().exists("/etc/openvpn/server/ccd/alice"));
  EXPECT_EQ(root().read("/etc/openvpn/server/ccd/alice"), "");
  EXPECT_NE(root().read(l2tp_cisco::L2TP_CHAP_SECRETS_PATH).find("\"alice\" l2tpd \"l2tp-pass\" *"),
            std::string::npos);
  EXPECT_EQ(root().read(l2tp_cisco::CISCO_OCPASSWD_PATH).rfind("alice:*:$6$", 0), 0u);
  EXPECT_TRUE(ran(std::string("wg set wg1 peer ") + kWg1Public + " allowed-ips 10.201.0.5/32"));
  EXPECT_TRUE(ran(std::string("wg set wg7 peer ") + kWg7Public + " allowed-ips 10.77.0.5/32"));
  for (const tarvo::testing::Call& call : standins_->calls("wg")) {
    EXPECT_EQ(call.line().find(" wg8 "), std::string::npos) << call.line();  // inactive
  }
  std::optional<Json> wg7 = wireguard::wg_instance_load_peers("wg7");
  ASSERT_TRUE(wg7);
  EXPECT_EQ((*wg7)["alice"]["disabled"], false);

  // The allowed node: credentials, the instance peer, both inbound users, then the background
  // re-enable; no per-client file drop while OpenVPN is on.
  EXPECT_EQ(command_names(0),
            (std::vector<std::string>{"l2tp_single_action cisco_single_action wg1_peer_action",
                                      "wg_instance_peer_action", "singbox_user_action",
                                      "singbox_user_action", "upload_ccd enable_user"}));
  ASSERT_FALSE(batches(0).empty());
  Json credentials = batches(0)[0];
  EXPECT_EQ(credentials[0]["password"], "l2tp-pass");
  EXPECT_EQ(credentials[1]["password"], "cisco-pass");
  EXPECT_EQ(credentials[2]["public_key"], kWg1Public);
  EXPECT_EQ(credentials[2]["action"], "add");
  std::vector<Json> singbox = commands(0, "singbox_user_action");
  ASSERT_EQ(singbox.size(), 2u);
  EXPECT_EQ(singbox[0]["inbound_tag"], "vl");
  EXPECT_EQ(singbox[0]["credential"], "0b5c6a1e-1111-4222-8333-944445555666");
  EXPECT_EQ(singbox[1]["inbound_tag"], "tr");
  EXPECT_EQ(singbox[1]["credential"], "sb-pass");
  EXPECT_EQ(commands(0, "wg_instance_peer_action").at(0)["instance"], "wg7");
  EXPECT_EQ(commands(0, "upload_ccd").at(0)["content"], "");
  // A node the user may not use is told to drop it; an offline node hears nothing.
  EXPECT_EQ(command_names(1),
            (std::vector<std::string>{"disable_user kill delete_ccd delete_user_completely"}));
  EXPECT_EQ(requests(2), 0u);
  EXPECT_NE(
      panel_log().find("Worker syncing 'enable' state for user 'alice' to all assigned nodes."),
      std::string::npos);
}

TEST_P(EnableUserTest, ProtocolsThatAreOffAreTakenAway) {
  block(242);
  int64_t allowed = node(0);
  node(1);
  node(2, "offline");
  ASSERT_TRUE(l2tp_cisco::manage_l2tp_user_local_single("bob", "bob-pass", "add"));
  root().write("/etc/openvpn/server/ccd/alice", "");
  // OpenVPN off, wg1 off with a stored key.
  disabled_user("alice", "EXPIRED", 60, std::to_string(allowed), [](core::User& u) {
    u.enable_openvpn = false;
    u.wg1_public_key = kWg1Public;
    u.wg1_ip = "10.201.0.5";
  });
  // wg1 off without a key: no credential push at all, L2TP included.
  user("carol", std::to_string(allowed), [](core::User& u) {
    u.enable_l2tp = true;
    u.l2tp_password = "carol-pass";
  });

  EXPECT_TRUE(enable("alice"));
  settle();
  EXPECT_FALSE(root().exists("/etc/openvpn/server/ccd/alice"));
  EXPECT_TRUE(ran(std::string("wg set wg1 peer ") + kWg1Public + " remove"));
  std::string secrets = root().read(l2tp_cisco::L2TP_CHAP_SECRETS_PATH);
  EXPECT_EQ(secrets.find("\"alice\""), std::string::npos);
  EXPECT_NE(secrets.find("\"bob\""), std::string::npos);
  EXPECT_EQ(command_names(0),
            (std::vector<std::string>{"wg1_peer_action", "delete_ccd", "enable_user"}));
  ASSERT_FALSE(batches(0).empty());
  EXPECT_EQ(batches(0)[0][0]["action"], "delete");
  EXPECT_EQ(command_names(1),
            (std::vector<std::string>{"delete_ccd",
                                      "disable_user kill delete_ccd delete_user_completely"}));
  EXPECT_EQ(requests(2), 0u);

  size_t before = batches(0).size();
  EXPECT_TRUE(enable("carol"));
  settle();
  std::vector<std::string> names = command_names(0);
  EXPECT_EQ(std::vector<std::string>(names.begin() + before, names.end()),
            (std::vector<std::string>{"upload_ccd enable_user"}));
  EXPECT_NE(root().read(l2tp_cisco::L2TP_CHAP_SECRETS_PATH).find("\"carol\" l2tpd \"carol-pass\""),
            std::string::npos);
  // An enabled user goes through again, audited with an empty old value.
  std::vector<core::UserLog> logs = audit();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[1].old_value, std::nullopt);
}

TEST_P(EnableUserTest, NoWg1AddressLeavesTheUserDisabled) {
  block(245);
  node(0);
  root().write("/root/settings.json", R"({"wg1_subnet": "not-a-network"})");
  core::User before = disabled_user("alice", "MANUAL_DISABLE", 600, "", [](core::User& u) {
    u.enable_wg1 = true;
    u.wg1_private_key = kWg1Private;
    u.wg1_public_key = kWg1Public;
  });
  EXPECT_FALSE(enable("alice"));
  core::User row = reload("alice");
  EXPECT_EQ(row.disable_reason, "MANUAL_DISABLE");
  EXPECT_EQ(row.disabled_until, before.disabled_until);
  EXPECT_TRUE(audit().empty());
  EXPECT_FALSE(root().exists("/etc/openvpn/server/ccd/alice"));
  EXPECT_EQ(requests(0), 0u);
}

TEST_P(EnableUserTest, AFailedWg1AddIsToldAndTheOtherStepsGoOn) {
  block(246);
  int64_t id = node(0);
  standins_->reply_to("wg", {"set"}, {.status = 1, .err = "Unable to modify interface"});
  struct Case {
    const char* name;
    bool wg1_set_up;
    const char* failure;
  };
  const std::vector<Case> cases = {
      {"alice", false,
       "WireGuard could not be updated: WireGuard is not set up on the main server."},
      {"bob", true,
       "WireGuard could not be updated: the main server's wg1 did not take the user's peer (the "
       "panel's log says why)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.wg1_set_up) {
      root().write("/etc/wireguard/wg1.conf", "[Interface]\n");
    } else {
      std::filesystem::remove(root().path("/etc/wireguard/wg1.conf"));
      std::filesystem::remove(root().path("/etc/wireguard/wg1_base.conf"));
    }
    disabled_user(c.name, "EXPIRED", 600, std::to_string(id), [](core::User& u) {
      u.enable_openvpn = false;
      u.enable_l2tp = true;
      u.l2tp_password = "l2tp-pass";
      with_wg1(u);
    });
    root().write(std::string("/etc/openvpn/server/ccd/") + c.name, "");
    const std::size_t before = requests(0);
    EnableOutcome outcome = enable_user_outcome(database(), client_, nullptr, c.name);
    settle();
    EXPECT_TRUE(outcome.stored);
    EXPECT_EQ(outcome.failures, std::vector<std::string>{c.failure});
    EXPECT_FALSE(outcome.complete());
    EXPECT_EQ(reload(c.name).disable_reason, std::nullopt);
    EXPECT_FALSE(root().exists(std::string("/etc/openvpn/server/ccd/") + c.name));
    EXPECT_NE(root().read(l2tp_cisco::L2TP_CHAP_SECRETS_PATH).find(std::string("\"") + c.name),
              std::string::npos);
    // The node is still brought in line: the credential push, delete_ccd and the re-enable.
    EXPECT_GT(requests(0), before);
  }
  EXPECT_NE(panel_log().find("manage_wg1_user_local_single failed for alice"), std::string::npos);

  // The boolean form, for callers that put the user back on a failure, says the enable was not
  // complete and stops there: the node is not told to serve the user.
  disabled_user("carl", "EXPIRED", 600, std::to_string(id), [](core::User& u) {
    u.enable_openvpn = false;
    with_wg1(u);
  });
  const std::size_t before = requests(0);
  EXPECT_FALSE(enable("carl"));
  settle();
  EXPECT_EQ(reload("carl").disable_reason, std::nullopt);
  EXPECT_EQ(requests(0), before);
}

// A name from an older database or a restore that holds a line break makes no line of its own.
TEST_P(EnableUserTest, ANameWithALineBreakStaysInsideTheLinesThatNameIt) {
  const int64_t id = node(0);
  const std::string name = "eve\nEnableUser: mallory: enabled";
  disabled_user(name, "EXPIRED", 600, std::to_string(id), [](core::User& u) {
    u.enable_openvpn = false;
    with_wg1(u);
  });

  EXPECT_FALSE(enable_user_outcome(database(), client_, nullptr, name).complete());
  settle();

  const std::string log = panel_log();
  EXPECT_NE(log.find("\nEnable of 'eve\\nEnableUser: mallory: enabled' partly failed: "),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("\nEnableUser: mallory"), std::string::npos) << log;
}

// Enabling lifts the manual hold and nothing more: a user whose time has run out or whose data
// is used up keeps the tick's reason and gets nothing back on the main server or its node, and
// what a tick had not yet taken away (a user never disabled) goes.
TEST_P(EnableUserTest, AUserWithoutTimeOrDataStaysOffEveryServer) {
  block_in(157, 1, 101);
  const int64_t id = node(0);
  const auto past = timeutil::add_days(timeutil::now_local(), -1);
  struct Case {
    const char* name;
    bool expired, used_up, left_on;  // left_on: never disabled, its access still in place
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"lapsed", true, false, false, "EXPIRED"},
      {"drained", false, true, false, "DATA_LIMIT_EXCEEDED"},
      {"both", true, true, false, "DATA_LIMIT_EXCEEDED"},
      {"leaked", true, false, true, "EXPIRED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ccd = std::string("/etc/openvpn/server/ccd/") + c.name;
    auto edit = [&](core::User& u) {
      u.enable_cisco = true;
      u.cisco_password = "cisco-pass";
      u.enable_l2tp = true;
      u.l2tp_password = "l2tp-pass";
      with_wg1(u);
      if (c.expired) u.expiry_date = past;
      if (c.used_up) {
        u.data_limit = 1;
        u.data_limit_unit = "MB";
        u.upload_bytes = 1048576;
      }
    };
    if (c.left_on) {
      user(c.name, std::to_string(id), edit);
      root().write(ccd, "");
      root().write(l2tp_cisco::CISCO_OCPASSWD_PATH, std::string(c.name) + ":*:$6$x\n");
      root().write(l2tp_cisco::L2TP_CHAP_SECRETS_PATH,
                   std::string("\"") + c.name + "\" l2tpd \"l2tp-pass\" *\n");
      wireguard::wg1_save_peers(
          Json{{c.name, {{"public_key", kWg1Public}, {"allowed_ip", "10.201.0.5/32"}}}});
    } else {
      disabled_user(c.name, "MANUAL_DISABLE", 600, std::to_string(id), edit);
    }
    const std::size_t sent = batches(0).size();
    standins_->clear_calls();

    EnableOutcome outcome = enable_user_outcome(database(), client_, nullptr, c.name);
    settle();
    EXPECT_TRUE(outcome.stored);
    EXPECT_TRUE(outcome.ran_to_end);
    EXPECT_EQ(outcome.hold.expired, c.expired);
    EXPECT_EQ(outcome.hold.data_used_up, c.used_up);
    core::User row = reload(c.name);
    EXPECT_EQ(row.disable_reason, std::optional<std::string>(c.reason));
    ASSERT_TRUE(row.disabled_until);
    EXPECT_GT(*row.disabled_until, timeutil::add_days(timeutil::now_local(), 3649));
    const core::UserLog line = audit("MANUAL_ENABLE").back();
    EXPECT_EQ(line.new_value, std::optional<std::string>(c.reason));

    // Nothing a client needs to connect is on the main server.
    EXPECT_FALSE(root().exists(ccd));
    EXPECT_EQ(root().read(l2tp_cisco::CISCO_OCPASSWD_PATH).find(c.name), std::string::npos);
    EXPECT_EQ(root().read(l2tp_cisco::L2TP_CHAP_SECRETS_PATH).find(c.name), std::string::npos);
    EXPECT_FALSE(wireguard::wg1_load_peers().contains(c.name));
    EXPECT_FALSE(ran(std::string("wg set wg1 peer ") + kWg1Public + " allowed-ips 10.201.0.5/32"));
    // Nor on its node: it is told to drop the user, never to serve it.
    const std::vector<Json> all = batches(0);
    ASSERT_GT(all.size(), sent);
    for (std::size_t b = sent; b < all.size(); ++b) {
      for (const Json& command : all[b]) {
        EXPECT_NE(command["command"], "enable_user");
        EXPECT_NE(command["command"], "upload_ccd");
        EXPECT_NE(command.value("action", ""), "add") << command.dump();
      }
    }
  }
}

TEST_P(EnableUserTest, ListsThatAreNotJsonHandleNothingAndTheEnableStands) {
  block(247);
  int64_t id = node(0);
  add_instance("wg7", true, {id});
  add_inbound("vl", "vless", id);
  user("alice", std::to_string(id), [](core::User& u) {
    u.allowed_wg_instances = "[wg7";
    u.enable_singbox = true;
    u.singbox_uuid = "0b5c6a1e-1111-4222-8333-944445555666";
    u.allowed_singbox_inbounds = "vl";
  });
  EXPECT_TRUE(enable("alice"));
  settle();
  EXPECT_EQ(command_names(0), (std::vector<std::string>{"upload_ccd enable_user"}));
  EXPECT_TRUE(standins_->calls("wg").empty());
  EXPECT_EQ(audit().size(), 1u);
}

TEST_P(EnableUserTest, ThePerformerIsTheRoleOfTheLoginSession) {
  block(248);
  struct Case {
    std::optional<core::RequestSession> request;
    std::string details;
    std::string performed_by;
  };
  const Case cases[] = {
      {std::nullopt, "User manually enabled by System", "System"},
      {core::RequestSession{true, "main_admin", std::nullopt},
       "User manually enabled by main_admin", "Main Admin"},
      {core::RequestSession{true, "", std::nullopt}, "User manually enabled by System", "System"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string name = "u" + std::to_string(n++);
    user(name);
    ASSERT_TRUE(enable(name, c.request ? &*c.request : nullptr));
    std::vector<core::UserLog> logs = audit();
    EXPECT_EQ(logs.back().username, name);
    EXPECT_EQ(logs.back().details, c.details);
    EXPECT_EQ(logs.back().performed_by, c.performed_by);
  }
}

// The background batch as the real agent carries it out: the profile pointed at the node and
// the empty per-client file stored on the node.
TEST_P(EnableUserTest, TheRealAgentTakesTheBackgroundBatch) {
  block(249);
  int64_t id = node(0, "online", /*listening=*/false, [](core::Node& n) {
    n.protocol = "tcp";
    n.openvpn_port = "1443";
  });
  // The agent's own root inside the panel's.
  root().write("/agent/tmp/agent.json", R"({"listen_address": ")" + address(0) +
                                            R"(", "port": 7506, "main_server": "127.0.0.1"})");
  root().write("/agent/root/.keep", "");
  agent::Program agent(root().path("/agent"), root().path("/agent/tmp/agent.json"));
  ASSERT_TRUE(agent.started());
  root().write("/root/ovpnfiles/alice.ovpn", "client\nproto udp\nremote 10.0.0.1 443\n");
  disabled_user("alice", "EXPIRED", 600, std::to_string(id));
  // The agent under the sanitizers needs a moment to start; until then the enable is repeated.
  ASSERT_TRUE(tarvo::testing::eventually(
      [&] {
        EXPECT_TRUE(enable("alice"));
        settle();
        return root().exists("/agent/etc/openvpn/server/ccd/alice");
      },
      std::chrono::seconds(60)))
      << root().read("/agent/tmp/agent.err");
  EXPECT_EQ(root().read("/agent/etc/openvpn/server/ccd/alice"), "");
  EXPECT_EQ(root().read("/agent/root/ovpnfiles/alice.ovpn"),
            "client\nproto tcp\nremote " + address(0) + " 1443\n");
}

TARVO_ON_BOTH_ENGINES(EnableUserTest);

}  // namespace
}  // namespace enable_pg
}  // namespace tarvo::users
