// The node user reconcile run: which names each online node is meant to hold, the nodes passed
// over, the failures before any node is touched, and the pool of five node workers. Every node
// of a case reads the same node root; where several nodes run, the removal lines fail on it so
// that each node finds the same entries.
#include "users/node_user_reconcile.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/timeutil.hpp"
#include "node_reconcile_fixture.hpp"

namespace tarvo::users {
namespace node_user_reconcile_pg {
namespace {

using testing::HttpReply;
using testing::HttpRequest;
using testing::Json;
using Names = std::set<std::string>;

class NodeUserReconcileTest : public testing::NodeReconcileTest {
 protected:
  void run() { reconcile_node_users(database(), client_); }
  // "<command>:<username>" of the add records agent k received.
  Names added(int k) const {
    Names names;
    for (const char* command : {"l2tp_single_action", "cisco_single_action"}) {
      for (const Json& add : commands(k, command)) {
        names.insert(std::string(command).substr(0, 5) + ":" +
                     add.at("username").get<std::string>());
      }
    }
    return names;
  }
  void drop_users() {
    std::string sql =
        engine() == db::Engine::postgres ? "DROP TABLE \"user\" CASCADE" : "DROP TABLE \"user\"";
    ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) { db::execute(uow, sql); }));
  }
  static timeutil::DateTime in(double seconds) {
    return timeutil::add_seconds(timeutil::now_local(), seconds);
  }
};

TEST_P(NodeUserReconcileTest, WithoutAnOnlineNodeNothingIsReadOrLogged) {
  block_in(212, 30, 130);
  ssh_node(0, "offline");
  agent_ok(0);
  // A user query would fail now.
  drop_users();
  run();
  EXPECT_EQ(panel_log(), "");
  EXPECT_TRUE(ssh_->calls().empty());
  EXPECT_EQ(requests(0), 0u);
}

TEST_P(NodeUserReconcileTest, AFailedUserReadTouchesNoNode) {
  block_in(212, 32, 132);
  ssh_node(0);
  agent_ok(0);
  ccd_files({"z"});
  drop_users();
  run();
  std::vector<std::string> errors = log_lines("Reconcile Master Error: ");
  EXPECT_EQ(errors.size(), 1u) << panel_log();
  EXPECT_TRUE(ssh_->calls().empty());
  EXPECT_EQ(requests(0), 0u);
  EXPECT_EQ(ccd_names(), (Names{"z"}));
}

TEST_P(NodeUserReconcileTest, EachNodeIsMeantToHoldTheValidUsersThatNameIt) {
  block_in(212, 34, 134);
  int64_t a = ssh_node(0), b = ssh_node(1), c = ssh_node(2);
  ssh_node(3, "offline");
  for (int k : {0, 1, 2, 3}) agent_ok(k);
  const std::string on_a = std::to_string(a);
  auto l2tp = [](const char* password) {
    return [password](core::User& u) {
      u.enable_l2tp = true;
      u.l2tp_password = password;
    };
  };
  user("multi", on_a + ", " + std::to_string(b) + ",x", l2tp("pm"));
  user("none", "", l2tp("p"));
  user("nul", "", [](core::User& u) { u.allowed_nodes.reset(); });
  user("dis", on_a, [](core::User& u) { u.disabled_until = in(-3600); });
  user("exp", on_a, [](core::User& u) { u.expiry_date = timeutil::now_local(); });
  user("soon", on_a, [&](core::User& u) {
    l2tp("ps")(u);
    u.expiry_date = in(1);
  });
  user("l2", on_a, [&](core::User& u) {
    l2tp("pl")(u);
    u.enable_openvpn = false;
  });
  user("nopw", on_a, l2tp(""));
  user("UNDEF", on_a, l2tp("pu"));
  user("cis", std::to_string(c), [](core::User& u) {
    u.enable_openvpn = false;
    u.enable_cisco = true;
    u.cisco_password = "pc";
  });
  ccd_files({"UNDEF", "multi", "none", "nul", "dis", "exp", "soon", "l2", "nopw"});
  ssh_->write(kChap, "\"nopw\" l2tpd \"\" *\n");
  ssh_->write(kOcpasswd, "");
  removals_fail();

  run();

  EXPECT_EQ(added(0), (Names{"l2tp_:multi", "l2tp_:soon", "l2tp_:l2"}));
  EXPECT_EQ(killed(0), (Names{"none", "nul", "dis", "exp", "l2"}));
  EXPECT_EQ(added(1), (Names{"l2tp_:multi"}));
  EXPECT_EQ(killed(1), (Names{"none", "nul", "dis", "exp", "soon", "l2", "nopw"}));
  EXPECT_EQ(added(2), (Names{"cisco:cis"}));
  EXPECT_EQ(killed(2), (Names{"multi", "none", "nul", "dis", "exp", "soon", "l2", "nopw"}));
  EXPECT_EQ(requests(3), 0u);
  EXPECT_EQ(log_lines("Cleanup finished successfully").size(), 3u);
  EXPECT_TRUE(log_lines("Error").empty()) << panel_log();
}

TEST_P(NodeUserReconcileTest, ANodeWhoseAgentFailedUnderAMinuteAgoWaits) {
  block_in(212, 40, 140);
  ssh_node(0);
  ssh_node(1);
  agent_ok(0);
  agent_ok(1);
  ccd_files({"z"});
  ssh_->write(kOcpasswd, "");
  removals_fail();
  nodes::record_node_failure(address(0), timeutil::now() - 59);
  nodes::record_node_failure(address(1), timeutil::now() - 60);
  run();
  EXPECT_EQ(requests(0), 0u);
  EXPECT_EQ(ssh_->argv_log().find("root@" + address(0) + " "), std::string::npos);
  EXPECT_EQ(killed(1), (Names{"z"}));
}

TEST_P(NodeUserReconcileTest, FiveNodesAtATimeAndTheRunWaitsForAll) {
  block_in(212, 44, 144);
  // Each agent holds its kill request until a sixth is held, all eight came, or five have been
  // held for a second (a sixth worker would have come by then); from then on all go through.
  struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    int held = 0, most = 0, came = 0;
    bool open = false;
    std::chrono::steady_clock::time_point five{};
  };
  auto gate = std::make_shared<Gate>();
  for (int k = 0; k < 8; ++k) {
    ssh_node(k);
    listen(k, [gate](const HttpRequest&) {
      using Clock = std::chrono::steady_clock;
      std::unique_lock hold(gate->lock);
      ++gate->came;
      gate->most = std::max(gate->most, ++gate->held);
      if (gate->held == 5) gate->five = Clock::now();
      gate->changed.notify_all();
      const Clock::time_point limit = Clock::now() + std::chrono::seconds(10);
      auto done = [&] {
        if (gate->held >= 5 && Clock::now() - gate->five > std::chrono::seconds(1)) {
          gate->open = true;
        }
        return gate->open || gate->held >= 6 || gate->came >= 8 || Clock::now() > limit;
      };
      while (!done()) gate->changed.wait_for(hold, std::chrono::milliseconds(50));
      --gate->held;
      gate->changed.notify_all();
      return HttpReply::json(R"({"results": []})");
    });
  }
  ccd_files({"z"});
  ssh_->write(kOcpasswd, "");
  removals_fail();
  run();
  EXPECT_EQ(gate->most, 5);
  EXPECT_EQ(gate->came, 8);
  EXPECT_EQ(log_lines("Cleanup finished successfully").size(), 8u);
}

TARVO_ON_BOTH_ENGINES(NodeUserReconcileTest);

}  // namespace
}  // namespace node_user_reconcile_pg
}  // namespace tarvo::users
