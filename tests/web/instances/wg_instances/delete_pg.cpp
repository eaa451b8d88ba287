// Switching WireGuard instances off and on and deleting them, on both engines over loopback:
// the refusals, the flag alone changed by a toggle, and a deletion that takes the instance off
// every server (recording stand-ins, a fake agent) and then, in one commit, drops its server
// rows, its name in every place of the users' lists, the router's traffic rows of its range and
// its row.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/routing_traffic_rows.hpp"
#include "wg_instance_api_fixture.hpp"

namespace tarvo::app {
namespace {

using nlohmann::json;
using testing::FakeAgent;
using testing::RouteReply;

// Lets one test drive both routes against the same stored rows, so that a step on one can be
// followed by a step on the other.
class WgInstanceDeleteTest : public testing::WgInstanceApiTest {
 protected:
  // `twin` picks the credentials and the matching path together. It uses only the main key, so
  // checks with another key or none call with_key directly.
  RouteReply call_route(bool twin, const std::string& method, int64_t id,
                        const std::string& tail = "") {
    return twin ? with_key(method, public_path_of(id, tail), kMainKey)
                : as_admin(method, path_of(id, tail));
  }
};

TEST_P(WgInstanceDeleteTest, RefusalsOfToggleAndDeletion) {
  const core::WireGuardInstance wg1 = default_instance();
  const std::string shop_key = sub_admin_key(sub_admin());
  // Toggle and deletion share every refusal here except the last message, so they run through one
  // loop.
  for (const auto& [method, tail] :
       std::vector<std::pair<std::string, std::string>>{{"POST", "/toggle"}, {"DELETE", ""}}) {
    SCOPED_TRACE(method);
    // Id 999 does not exist, yet the answer is 403 and not 404: the permission is checked before
    // the instance is looked up.
    RouteReply refused = with_key(method, public_path_of(999, tail), shop_key);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.json, json({{"success", false}, {"message", "Permission denied"}}));
    EXPECT_EQ(with_key(method, public_path_of(wg1.id, tail), "").status, 403);  // CSRF
    EXPECT_EQ(send(method, path_of(wg1.id, tail), seller(1)).status, 302);
    for (bool twin : {false, true}) {
      RouteReply missing = call_route(twin, method, 999, tail);
      EXPECT_EQ(missing.status, 404);
      EXPECT_EQ(missing.json, json({{"success", false}, {"message", "Instance not found"}}));
      // wg1 exists, so the lookup passes and the refusal is 400, with a message that depends on
      // the action.
      RouteReply fixed = call_route(twin, method, wg1.id, tail);
      EXPECT_EQ(fixed.status, 400);
      EXPECT_EQ(fixed.json["message"], method == "POST"
                                           ? "Cannot toggle the default (wg1) instance"
                                           : "Cannot delete the default (wg1) instance");
    }
  }
  // By now both routes have tried to toggle and to delete wg1; its flag is unchanged and no
  // service command has run.
  EXPECT_EQ(stored(wg1.id)->is_active, true);
  EXPECT_TRUE(lines_of("systemctl").empty());
}

TEST_P(WgInstanceDeleteTest, ToggleFlipsTheFlagAlone) {
  FakeAgent agent(agent_address(6));
  const int64_t berlin = node("Berlin", agent_address(6));
  // Tied to the main server and to a node with a listening agent, so any provisioning or stopping
  // by a toggle would leave a trace in one of them.
  const core::WireGuardInstance wg2 = instance("wg2", 51822, {"main", node_key(berlin)});
  // The flag is null here. A toggle treats null as inactive, so the first one activates wg3.
  const core::WireGuardInstance wg3 =
      instance("wg3", 51823, {}, [](core::WireGuardInstance& w) { w.is_active.reset(); });
  struct Step {
    bool twin;
    int64_t id;
    std::string message;
    bool active;
  };
  // The order matters: wg2 starts active, the panel switches it off, and the twin then has to see
  // that change to switch it on again.
  const Step steps[] = {
      {false, wg2.id, "Instance wg2 deactivated", false},
      {true, wg2.id, "Instance wg2 activated", true},
      {true, wg3.id, "Instance wg3 activated", true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.message);
    RouteReply reply = call_route(s.twin, "POST", s.id, "/toggle");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json,
              json({{"success", true}, {"message", s.message}, {"is_active", s.active}}));
    EXPECT_EQ(stored(s.id)->is_active, s.active);
  }
  EXPECT_TRUE(standins_->calls().empty());
  EXPECT_TRUE(agent.commands().empty());
}

TEST_P(WgInstanceDeleteTest, DeletionCleansEveryServerListAndRecord) {
  FakeAgent agent(agent_address(7), agent_done);
  const int64_t berlin = node("Berlin", agent_address(7));
  // The four servers cover the main server, a live node, an id without a row and an id that is no
  // number. The subnet is set explicitly because the traffic rows below are found by it.
  const core::WireGuardInstance wg2 =
      instance("wg2", 51822, {"main", node_key(berlin), "node_99", "node_x"},
               [](core::WireGuardInstance& w) { w.subnet = "10.202.0.0/16"; });
  // The instance that must survive; its server row and its name in the users' lists show that only
  // wg2 is removed.
  const core::WireGuardInstance wg3 = instance("wg3", 51823, {"main"});
  // The row is inserted without provisioning, so the files that the deletion should remove are
  // written by hand.
  for (const char* file :
       {"wg2.conf", "wg2_base.conf", "wg2_privatekey", "wg2_publickey", "wg2_peers.json"}) {
    root().write(std::string("/etc/wireguard/") + file, "x", 0600);
  }
  root().write("/root/wg2files/alice.conf", "x");

  struct ListCase {
    const char* user;
    std::optional<std::string> before;
    std::optional<std::string> after;
  };
  // Every occurrence of the name goes, and a list left without entries becomes "[]" rather than
  // null. Null, empty text, broken JSON and an object are kept exactly as they were, even where
  // they contain "wg2".
  const ListCase lists[] = {
      {"two", R"(["wg2", "wg3"])", R"(["wg3"])"},
      {"alone", R"(["wg2"])", "[]"},
      {"twice", R"(["wg2", "wg3", "wg2"])", R"(["wg3"])"},
      {"none", std::nullopt, std::nullopt},
      {"empty", "", ""},
      {"broken", "[wg2", "[wg2"},
      {"object", R"({"wg2": 1})", R"({"wg2": 1})"},
      {"other", R"(["wg3"])", R"(["wg3"])"},
  };
  for (const ListCase& c : lists) {
    user(c.user, std::nullopt, [&](core::User& u) { u.allowed_wg_instances = c.before; });
  }
  // The sub-admin and the tunnel profile below name wg2 as well; their lists are expected to stay
  // unchanged, unlike those of the users.
  const int64_t shop = sub_admin([](core::SubAdmin& s) { s.allowed_wg_instances = R"(["wg2"])"; });
  core::TunnelProfile profile;
  profile.name = "Office";
  profile.address = "office.example";
  profile.allowed_wg_instances = R"(["wg2"])";
  // The source key is the prefix followed by the instance's subnet, so this one must equal the
  // subnet given to wg2. The other range belongs to neither instance and must keep its rows.
  const std::string key = "range:wireguard:10.202.0.0/16";
  const std::string other = "range:wireguard:10.23.0.0/16";
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
    core::tunnel_profiles().insert(uow, profile);
    for (const std::string& source : {key, other}) {
      tarvo::testing::store_traffic_source_rows(uow, source);
    }
  }));

  RouteReply reply = as_admin("DELETE", path_of(wg2.id));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json, json({{"success", true}, {"message", "Instance wg2 deleted"}}));
  EXPECT_FALSE(stored(wg2.id));
  EXPECT_TRUE(servers_of(wg2.id).empty());
  EXPECT_EQ(servers_of(wg3.id), (std::vector<std::string>{"main"}));
  for (const ListCase& c : lists) {
    EXPECT_EQ(reload(c.user).allowed_wg_instances, c.after) << c.user;
  }
  {
    // Opened after the reply so that it reads what the deletion committed, and scoped so that it
    // ends before the next request.
    db::UnitOfWork uow(database());
    EXPECT_EQ(core::sub_admins().get(uow, shop)->allowed_wg_instances, R"(["wg2"])");
    EXPECT_EQ(core::tunnel_profiles().get(uow, profile.id)->allowed_wg_instances, R"(["wg2"])");
    EXPECT_EQ(tarvo::testing::traffic_source_rows(uow, key), 0);
    EXPECT_EQ(tarvo::testing::traffic_source_rows(uow, other), 3);
  }
  // Every server was asked: the main server's unit and files (its peers store too), the node's
  // agent; the unknown node is passed over silently, the bad identifier logged.
  const std::vector<std::string> systemctl = lines_of("systemctl");
  for (const char* line : {"systemctl stop wg-quick@wg2", "systemctl disable wg-quick@wg2"}) {
    EXPECT_NE(std::find(systemctl.begin(), systemctl.end(), line), systemctl.end()) << line;
  }
  for (const char* file :
       {"wg2.conf", "wg2_base.conf", "wg2_privatekey", "wg2_publickey", "wg2_peers.json"}) {
    EXPECT_FALSE(root().exists(std::string("/etc/wireguard/") + file)) << file;
  }
  EXPECT_FALSE(root().exists("/root/wg2files"));
  // Exact equality: the agent received one request holding one command, so a repeated removal
  // would fail here.
  EXPECT_EQ(
      agent.commands(),
      json::array({{{"commands", {{{"command", "wg_instance_remove"}, {"instance", "wg2"}}}}}}));
  // A server that fails does not stop the deletion. Unlike creation, the reply carries no warning,
  // so the log is the only place where the failure shows.
  EXPECT_NE(panel_log().find(
                "Error removing wg2 from node_x: invalid literal for int() with base 10: 'x'"),
            std::string::npos);
  EXPECT_EQ(panel_log().find("node_99"), std::string::npos);

  // The twin does the same.
  RouteReply twin = with_key("DELETE", public_path_of(wg3.id), kMainKey);
  EXPECT_EQ(twin.json, json({{"success", true}, {"message", "Instance wg3 deleted"}}));
  EXPECT_FALSE(stored(wg3.id));
  // The first deletion left ["wg3"] in this list, so removing wg3 empties it.
  EXPECT_EQ(reload("two").allowed_wg_instances, "[]");
}

// Without this the parameterized tests above would be compiled but not run.
TARVO_ON_BOTH_ENGINES(WgInstanceDeleteTest);

}  // namespace
}  // namespace tarvo::app
