// A node whose agent takes the connection and never answers, met by user edits over the panel's
// real HTTP on both engines: the first edit waits once for it and names it, the later calls of
// that edit and a second edit within the minute do not wait at all, and once the node answers a
// status check again the change it missed reaches it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "base/timeutil.hpp"
#include "core/model/servers.hpp"
#include "nodes/agent_channel.hpp"
#include "nodes/cooldown.hpp"
#include "nodes/status_check.hpp"
#include "support/http_server.hpp"
#include "support/silent_listener.hpp"
#include "support/user_route_fixture.hpp"
#include "users/away_nodes.hpp"

namespace tarvo::app {
namespace silent_node_edit_pg {
namespace {

using tarvo::testing::HttpReply;
using tarvo::testing::HttpRequest;
using tarvo::testing::HttpServer;
using tarvo::testing::SilentListener;
using Clock = std::chrono::steady_clock;

class SilentNodeEditTest : public testing::UserRouteTest {
 protected:
  static constexpr auto kWait = std::chrono::seconds(2);

  void SetUp() override {
    UserRouteTest::SetUp();
    if (IsSkipped()) return;
    nodes::set_agent_wait_ceiling(kWait);
    users::forget_node_answers();
    nodes::set_node_answering_hook(
        [this](int64_t node_id) { users::catch_up_node_if_away(database(), client_, node_id); });
  }
  void before_stop() override {
    nodes::set_node_answering_hook(nullptr);
    settle();
    nodes::set_agent_wait_ceiling(std::nullopt);
    users::forget_node_answers();
  }
  static void settle() {
    EXPECT_TRUE(tarvo::testing::eventually([] { return users::node_catch_ups_in_flight() == 0; },
                                           std::chrono::seconds(60)));
  }
  // This case's agent address: `first` on SQLite, the next one on PostgreSQL.
  void block(int first) { first_ = first; }
  std::string address() const {
    return "127.0.77." + std::to_string(first_ + (engine() == db::Engine::sqlite ? 0 : 1));
  }
  int64_t add_node() {
    core::Node row;
    row.name = "n1";
    row.ip_address = address();
    row.status = "online";
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::nodes().insert(uow, row); }));
    return row.id;
  }
  // The edit form of `name` sent over HTTP with new notes and `form`, with how long it took.
  std::pair<testing::RouteReply, Clock::duration> edit_notes(const std::string& name,
                                                             const std::string& notes,
                                                             testing::Fields form) {
    form.emplace_back("notes", notes);
    const auto start = Clock::now();
    testing::RouteReply reply = call("POST", "/edit_user/" + name, admin(), form);
    return {reply, Clock::now() - start};
  }
  // The same for a user kept on node `id` with its OpenVPN on.
  std::pair<testing::RouteReply, Clock::duration> edit_notes(const std::string& name, int64_t id,
                                                             const std::string& notes) {
    return edit_notes(name, notes,
                      {{"enable_openvpn", "on"}, {"selected_nodes", std::to_string(id)}});
  }
  // An agent that answers every request.
  std::unique_ptr<HttpServer> answering_agent() {
    return std::make_unique<HttpServer>(
        [](const HttpRequest&) { return HttpReply::json(R"({"results": []})"); }, address(),
        nodes::AGENT_PORT);
  }
  int first_ = 11;

  // Whether the agent was told to enable the user.
  static bool enabled(const HttpServer& agent, const std::string& name) {
    for (const HttpRequest& request : agent.requests()) {
      if (request.body.find(R"("command": "enable_user", "username": ")" + name + "\"") !=
          std::string::npos) {
        return true;
      }
    }
    return false;
  }
};

TEST_P(SilentNodeEditTest, ASilentNodeCostsOneWaitThenNoneAndIsCaughtUpWhenItAnswers) {
  const int64_t id = add_node();
  user("ann", std::nullopt, [&](core::User& u) { u.allowed_nodes = std::to_string(id); });

  // Seen answering once: what it is sent later is what it missed, not a first catch-up.
  {
    std::unique_ptr<HttpServer> agent = answering_agent();
    EXPECT_EQ(nodes::probe_and_update_node_status(database(), id).status, "online");
    settle();
    EXPECT_TRUE(enabled(*agent, "ann"));
  }

  auto silent = std::make_unique<SilentListener>(address(), nodes::AGENT_PORT);
  auto [first, first_took] = edit_notes("ann", id, "one");
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string named = "Node n1 was not reached (";
  EXPECT_NE(first.json.dump().find(named), std::string::npos) << first.body;
  EXPECT_NE(first.json.dump().find("no data received"), std::string::npos) << first.body;
  EXPECT_EQ(reload("ann").notes, "one");
  // One call waited for it; every later call of the edit went past it at once.
  EXPECT_EQ(silent->connections(), 1);
  EXPECT_GE(first_took, kWait);

  timeutil::advance(30);
  auto [second, second_took] = edit_notes("ann", id, "two");
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_NE(second.json.dump().find(named), std::string::npos) << second.body;
  EXPECT_EQ(reload("ann").notes, "two");
  EXPECT_EQ(silent->connections(), 1);
  EXPECT_LT(second_took, kWait);

  // Back, and still within the cool-down: nothing is sent to it until the status check, which
  // asks it anyway, finds it answering; then the node is brought up to date.
  silent.reset();
  std::unique_ptr<HttpServer> back = answering_agent();
  EXPECT_EQ(edit_notes("ann", id, "three").first.status, 200);
  EXPECT_EQ(back->request_count(), 0u);
  EXPECT_EQ(nodes::probe_and_update_node_status(database(), id).status, "online");
  settle();
  EXPECT_TRUE(enabled(*back, "ann"));
}

TEST_P(SilentNodeEditTest, ANodeThatIsNotTheUsersIsNamedWhenTheKillToEveryNodeMissesIt) {
  block(13);
  add_node();
  user("bob");
  SilentListener silent(address(), nodes::AGENT_PORT);
  // Without OpenVPN the user's sessions are ended on every node.
  for (const char* notes : {"one", "two"}) {
    auto [reply, took] = edit_notes("bob", notes, {});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_NE(reply.json.dump().find("Node n1 was not reached ("), std::string::npos) << notes;
    EXPECT_EQ(reload("bob").notes, notes);
    EXPECT_EQ(silent.connections(), 1) << notes;
    if (notes == std::string("two")) {
      EXPECT_LT(took, kWait);
    }
  }
}

TEST_P(SilentNodeEditTest, AResellersRepliesNameOnlyTheNodesGivenToIt) {
  // Two nodes that do not answer (nothing listens at their addresses), one given to the seller.
  auto add = [&](const char* name, int at) {
    core::Node row;
    row.name = name;
    row.ip_address = "127.0.77." + std::to_string(at + (engine() == db::Engine::sqlite ? 0 : 1));
    row.status = "online";
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::nodes().insert(uow, row); }));
    return row.id;
  };
  const int64_t given = add("n-given", 21);
  add("n-other", 23);
  const int64_t shop = sub_admin([&](core::SubAdmin& s) {
    s.allowed_servers = "[\"node_config_" + std::to_string(given) + "\"]";
  });
  user("carl", shop, [&](core::User& u) { u.allowed_nodes = std::to_string(given); });
  const std::string key = sub_admin_key(shop);
  struct Case {
    const char* what;
    std::function<testing::RouteReply()> send;
    bool other_named;
  };
  const Case cases[] = {
      // Without OpenVPN the user's sessions are ended on every node: both miss it.
      {"the seller's edit",
       [&] {
         return call("POST", "/edit_user/carl", seller(shop), {{"notes", "one"}});
       },
       false},
      {"the seller's switch",
       [&] {
         return post_json("/toggle_user_status/carl", seller(shop), R"({"isActive": false})");
       },
       false},
      {"the seller's API switch",
       [&] {
         return send_with_key("/api/v1/users/carl/toggle", key, "POST", "{}", "application/json");
       },
       false},
      {"the seller's renewal",
       [&] { return post_json("/renew_user/carl", seller(shop), R"({"duration_months": 1})"); },
       false},
      {"the main admin's edit",
       [&] {
         return call("POST", "/edit_user/carl", admin(), {{"notes", "two"}});
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const testing::RouteReply reply = c.send();
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_NE(reply.body.find("Node n-given was not reached ("), std::string::npos) << reply.body;
    EXPECT_EQ(reply.body.find("n-other") != std::string::npos, c.other_named) << reply.body;
    timeutil::advance(120);  // past the nodes' cool-down: every call asks them again
  }
}

TARVO_ON_BOTH_ENGINES(SilentNodeEditTest);

}  // namespace
}  // namespace silent_node_edit_pg
}  // namespace tarvo::app
