// The node page's restart, sync and status check of one node, and the display order, through
// the web application on both engines over loopback: recording sshpass for every remote command,
// fake node agents on 127.0.209.x:7506 (x + 120 on PostgreSQL) for the status probe, the node's
// lock held by the restart across its remote commands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>

#include "base/timeutil.hpp"
#include "core/model/servers.hpp"
#include "nodes/locks.hpp"
#include "nodes/status_cache.hpp"
#include "protocols/openvpn/node_restart.hpp"
#include "protocols/openvpn/node_restart_task.hpp"
#include "support/http_server.hpp"
#include "support/user_route_fixture.hpp"
#include "web/request/csrf.hpp"

namespace tarvo::app {
namespace {

using nlohmann::json;
using tarvo::testing::HttpReply;
using tarvo::testing::HttpRequest;
using tarvo::testing::HttpServer;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RouteReply;

constexpr const char* kRestartSent =
    "Restart command sent. Please wait a few moments for status update.";

class NodeServiceRoutesTest : public testing::UserRouteTest {
 protected:
  void before_start() override { nodes::clear_node_status_cache(); }
  void before_stop() override {
    EXPECT_TRUE(tarvo::testing::eventually(
        [] { return openvpn::background_restarts_in_flight() == 0; }, std::chrono::seconds(60)));
    nodes::clear_node_status_cache();
  }

  // A loopback address of this case alone, for its node and the node's fake agent.
  std::string address(int k = 0) const {
    std::string a = case_address(209, 209, k, 2);
    int host = std::stoi(a.substr(a.rfind('.') + 1));
    return "127.0.209." + std::to_string(host + (engine() == db::Engine::postgres ? 120 : 0));
  }
  int64_t node(const std::string& status, const std::function<void(core::Node&)>& edit = {}) {
    core::Node n;
    n.name = "edge";
    n.ip_address = address();
    n.ssh_password = "root-pw";
    n.status = status;
    if (edit) edit(n);
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::nodes().insert(uow, n); }));
    return n.id;
  }
  core::Node row(int64_t id) {
    db::UnitOfWork uow(database());
    return core::nodes().get(uow, id).value();
  }
  // The remote command lines sshpass was given (the last argument of each call).
  std::vector<std::string> remote_commands() const {
    std::vector<std::string> out;
    for (const auto& call : standins_->calls("sshpass")) out.push_back(call.argv.back());
    return out;
  }
  void wait_for_restarts() {
    ASSERT_TRUE(tarvo::testing::eventually(
        [] { return openvpn::background_restarts_in_flight() == 0; }, std::chrono::seconds(60)));
  }
  std::string now_text() const {
    return timeutil::strftime(timeutil::now_local(), "%Y-%m-%d %H:%M:%S");
  }
};

TEST_P(NodeServiceRoutesTest, OnlyTheMainAdminIsServedAndTheRestartNeedsTheToken) {
  const int64_t id = node("online");
  const std::string n = std::to_string(id);
  const json unauthorized = {{"success", false}, {"message", "Unauthorized"}};
  for (const std::string& path :
       {"/restart_node_service/" + n, "/sync_node/" + n, "/check_node_status/" + n}) {
    SCOPED_TRACE(path);
    for (const pyjson::Json& session : {pyjson::Json(), seller(sub_admin())}) {
      RouteReply reply = send("GET", path, session);
      EXPECT_EQ(reply.status, 401);
      EXPECT_EQ(reply.json, unauthorized);
    }
  }
  // The restart runs remote work as root: a link or an embedded element cannot start it.
  // The panel's CSRF refusal: back with the flash for a page, JSON for a script.
  RouteReply tokenless = send("GET", "/restart_node_service/" + n, admin(), "", "", false);
  EXPECT_EQ(tokenless.status, 302);
  EXPECT_EQ(tokenless.session["_flashes"][0][1], web::CSRF_FORM_MESSAGE);
  RouteReply script =
      send("GET", "/restart_node_service/" + n, admin(), "", "application/json", false);
  EXPECT_EQ(script.status, 403);
  EXPECT_EQ(script.json["message"], web::CSRF_SCRIPT_MESSAGE);
  // The order is behind the panel's guard: the login page.
  RouteReply order = post_json("/update_node_order", seller(sub_admin()), R"({"order": [1]})");
  EXPECT_EQ(order.status, 302);

  EXPECT_EQ(openvpn::background_restarts_in_flight(), 0);
  EXPECT_TRUE(standins_->calls("sshpass").empty());
  EXPECT_EQ(row(id).status, "online");
  EXPECT_EQ(row(id).last_checked, std::nullopt);
}

TEST_P(NodeServiceRoutesTest, AnUnknownNodeIsNotFound) {
  const json not_found = {{"success", false}, {"message", "Node not found"}};
  for (const char* path : {"/restart_node_service/99", "/sync_node/99", "/check_node_status/99"}) {
    SCOPED_TRACE(path);
    RouteReply reply = send("GET", path, admin());
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.json, not_found);
  }
  EXPECT_EQ(send("GET", "/sync_node/-1", admin()).status, 404);
  EXPECT_EQ(openvpn::background_restarts_in_flight(), 0);
}

TEST_P(NodeServiceRoutesTest, SyncStoresTheTimeOfAnOnlineNodeOnly) {
  HttpServer agent([](const HttpRequest&) { return HttpReply{200, {}, "ok"}; }, address(), 7506);
  for (const char* status : {"offline", "error", "configuring", "Online"}) {
    SCOPED_TRACE(status);
    const int64_t id = node(status);
    RouteReply reply = send("GET", "/sync_node/" + std::to_string(id), admin());
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.json, json({{"success", false}, {"message", "Node is not active"}}));
    EXPECT_EQ(row(id).status, status);
    EXPECT_EQ(row(id).last_checked, std::nullopt);
  }
  const int64_t id = node("online");
  RouteReply reply = send("GET", "/sync_node/" + std::to_string(id), admin());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json, json({{"success", true}, {"message", "Node synchronized successfully"}}));
  EXPECT_EQ(row(id).status, "online");
  EXPECT_EQ(row(id).last_checked, timeutil::now_local());
  EXPECT_TRUE(standins_->calls("sshpass").empty());
}

// The agent is asked anew, past any cached answer: a silent one is told and the node left offline
// with the reason in its status record.
TEST_P(NodeServiceRoutesTest, SyncOfANodeWhoseAgentIsSilentLeavesItOffline) {
  const int64_t id = node("online");
  nodes::update_node_status(id, [](pyjson::Json& record) {
    record = {{"status", "online"}, {"last_checked", timeutil::isoformat(timeutil::now_local())}};
    return 0;
  });
  RouteReply reply = send("GET", "/sync_node/" + std::to_string(id), admin());
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(reply.json["success"], false);
  EXPECT_THAT(reply.json.value("message", ""),
              ::testing::StartsWith("Node agent did not answer: "));
  EXPECT_EQ(row(id).status, "offline");
  const pyjson::Json record = nodes::node_status(id).value_or(pyjson::Json::object());
  EXPECT_EQ(record.value("status", ""), "offline");
  EXPECT_THAT(reply.json.value("message", ""), HasSubstr(record.value("error", "?")));
}

TEST_P(NodeServiceRoutesTest, AFailedSyncIsRolledBackBeforeTheErrorIsStored) {
  HttpServer agent([](const HttpRequest&) { return HttpReply{200, {}, "ok"}; }, address(), 7506);
  const int64_t id = node("online");
  // The database refuses to keep a node "online" with a new check time.
  db::UnitOfWork uow(database());
  if (engine() == db::Engine::sqlite) {
    db::execute(uow,
                "CREATE TRIGGER refuse_sync BEFORE UPDATE ON node WHEN NEW.status = 'online' "
                "BEGIN SELECT RAISE(ABORT, 'sync refused'); END");
  } else {
    db::execute(uow,
                "CREATE FUNCTION refuse_sync() RETURNS trigger AS $$ BEGIN "
                "RAISE EXCEPTION 'sync refused'; END $$ LANGUAGE plpgsql");
    db::execute(uow,
                "CREATE TRIGGER refuse_sync BEFORE UPDATE ON node FOR EACH ROW "
                "WHEN (NEW.status = 'online') EXECUTE FUNCTION refuse_sync()");
  }
  uow.commit();

  RouteReply reply = send("GET", "/sync_node/" + std::to_string(id), admin());
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.json["success"], false);
  EXPECT_THAT(
      reply.json.value("message", ""),
      ::testing::AllOf(::testing::StartsWith("Error syncing node: "), HasSubstr("sync refused")));
  EXPECT_EQ(row(id).status, "error");
  EXPECT_EQ(row(id).last_checked, timeutil::now_local());
}

TEST_P(NodeServiceRoutesTest, CheckAnswersTheStatusOfTheCheckAndTheTimeOfTheReply) {
  HttpServer agent([](const HttpRequest&) { return HttpReply{200, {}, "ok"}; }, address(), 7506);
  const int64_t id = node("offline");
  const std::string path = "/check_node_status/" + std::to_string(id);

  RouteReply reply = send("GET", path, admin());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json,
            json({{"success", true}, {"status", "online"}, {"last_checked", now_text()}}));
  EXPECT_EQ(row(id).status, "online");
  EXPECT_EQ(agent.request_count(), 1u);

  // Within 30 s the check answers from its cache, with the time of this reply.
  agent.stop();
  timeutil::advance(20);
  reply = send("GET", path, admin());
  EXPECT_EQ(reply.json,
            json({{"success", true}, {"status", "online"}, {"last_checked", now_text()}}));
  EXPECT_TRUE(standins_->calls("sshpass").empty());

  // Later the silent agent makes it offline (and the agent unit is restarted over SSH): not a 500.
  timeutil::advance(20);
  reply = send("GET", path, admin());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json["status"], "offline");
  EXPECT_EQ(row(id).status, "offline");
  EXPECT_THAT(remote_commands(),
              ::testing::ElementsAre("systemctl restart openvpn-status-server.service"));
}

TEST_P(NodeServiceRoutesTest, CheckLeavesARecentTaskStatusUnprobed) {
  HttpServer agent([](const HttpRequest&) { return HttpReply{200, {}, "ok"}; }, address(), 7506);
  const int64_t id = node("configuring", [](core::Node& n) {
    n.last_checked = timeutil::from_epoch(timeutil::now() - 14 * 60);
  });
  RouteReply reply = send("GET", "/check_node_status/" + std::to_string(id), admin());
  EXPECT_EQ(reply.json,
            json({{"success", true}, {"status", "configuring"}, {"last_checked", now_text()}}));
  EXPECT_EQ(agent.request_count(), 0u);
  EXPECT_EQ(row(id).status, "configuring");
}

TEST_P(NodeServiceRoutesTest, RestartGoesOnWhenTheAgentSetUpFailsAndStoresTheCheck) {
  HttpServer agent([](const HttpRequest&) { return HttpReply{200, {}, "ok"}; }, address(), 7506);
  // No agent program here and no download address: the set-up fails.
  const int64_t id = node("offline");
  RouteReply reply = send("GET", "/restart_node_service/" + std::to_string(id), admin());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json, json({{"success", true}, {"message", kRestartSent}}));
  wait_for_restarts();

  EXPECT_THAT(remote_commands(),
              ::testing::ElementsAre(openvpn::NODE_KILL_COMMAND, openvpn::NODE_START_COMMAND));
  EXPECT_EQ(agent.request_count(), 1u);
  EXPECT_EQ(row(id).status, "online");
  const std::string log = panel_log();
  EXPECT_THAT(log, HasSubstr("BG: Installing Agent on edge..."));
  EXPECT_THAT(log, HasSubstr("openvpn_status.py service setup failed on node edge: no download"));
  EXPECT_THAT(log, HasSubstr("BG: Restarting services on edge..."));
  EXPECT_THAT(log, Not(HasSubstr("BG Restart Error")));
}

TEST_P(NodeServiceRoutesTest, RestartSetsUpTheAgentAndHoldsTheNodeLockThroughout) {
  HttpServer agent([](const HttpRequest&) { return HttpReply{200, {}, "ok"}; }, address(), 7506);
  root().write("/root/tarvo-agent", "agent program");
  const int64_t id = node("online");
  // The copy of the program takes a moment; meanwhile the node's lock is the task's.
  standins_->queue("sshpass", {0, "", "", 1.0});
  ASSERT_EQ(send("GET", "/restart_node_service/" + std::to_string(id), admin()).status, 200);
  ASSERT_TRUE(tarvo::testing::eventually([&] { return !standins_->calls("sshpass").empty(); },
                                         std::chrono::seconds(30)));
  bool free_meanwhile = std::async(std::launch::async, [id] {
                          std::unique_lock lock(nodes::node_lock(id), std::try_to_lock);
                          return lock.owns_lock();
                        }).get();
  EXPECT_FALSE(free_meanwhile);
  wait_for_restarts();

  std::vector<tarvo::testing::Call> calls = standins_->calls("sshpass");
  ASSERT_GE(calls.size(), 3u);
  EXPECT_THAT(calls.front().line(), HasSubstr(" scp "));
  EXPECT_EQ(calls.front().env.at("SSHPASS"), "root-pw");
  std::vector<std::string> commands = remote_commands();
  EXPECT_THAT(commands, ::testing::Contains("systemctl restart openvpn-status-server.service"));
  EXPECT_EQ(commands[commands.size() - 2], openvpn::NODE_KILL_COMMAND);
  EXPECT_EQ(commands.back(), openvpn::NODE_START_COMMAND);
  EXPECT_THAT(panel_log(),
              HasSubstr("openvpn_status.py service setup completed successfully on node edge."));
  EXPECT_EQ(row(id).status, "online");
}

TEST_P(NodeServiceRoutesTest, RestartOfANodeDeletedBeforeTheTaskLoadsItDoesNothing) {
  const int64_t id = node("online");
  {
    // The task waits for the lock, which the deletion holds here.
    std::lock_guard lock(nodes::node_lock(id));
    ASSERT_EQ(send("GET", "/restart_node_service/" + std::to_string(id), admin()).status, 200);
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::nodes().remove(uow, id); }));
  }
  wait_for_restarts();
  EXPECT_TRUE(standins_->calls("sshpass").empty());
  EXPECT_THAT(panel_log(), Not(HasSubstr("BG")));
}

TEST_P(NodeServiceRoutesTest, TheOrderStoresEachPositionOfTheSequence) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 6; ++i)
    ids.push_back(node("online", [](core::Node& n) { n.display_order = 7; }));
  auto id = [&](int i) { return std::to_string(ids[i]); };
  auto orders = [&] {
    std::vector<int> out;
    for (int64_t n : ids) out.push_back(row(n).display_order);
    return out;
  };
  struct Case {
    std::string body;
    std::vector<int> orders;  // of the six nodes afterwards
  };
  const Case cases[] = {
      {R"({"order": [)" + id(4) + ", " + id(2) + ", " + id(5) + "]}", {7, 7, 1, 7, 0, 2}},
      // Texts of digits (with a sign and blanks), fractions cut, repeats: the last position.
      {R"({"order": [")" + id(0) + R"(", " +)" + id(1) + R"( ", )" + id(3) + ".9, " + id(0) + "]}",
       {3, 1, 1, 2, 0, 2}},
      // Unknown ids and entries that are no whole number still use up their index.
      {R"({"order": [999, "abc", null, [1], {"a": 1}, )" + id(1) + "]}", {3, 5, 1, 2, 0, 2}},
      {"{}", {3, 5, 1, 2, 0, 2}},
      {R"({"order": []})", {3, 5, 1, 2, 0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    RouteReply reply = post_json("/update_node_order", admin(), c.body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json,
              json({{"success", true}, {"message", "Node order updated successfully!"}}));
    EXPECT_EQ(orders(), c.orders);
  }
  const std::string log = panel_log();
  EXPECT_THAT(log, HasSubstr("Invalid node_id abc received in update_node_order"));
  EXPECT_THAT(log, HasSubstr("Invalid node_id None received in update_node_order"));
  EXPECT_THAT(log, Not(HasSubstr("Invalid node_id 999")));

  // Nothing of a request that fails is kept.
  for (const char* body : {R"({"order": null})", R"({"order": 5})", "[1, 2]", "{"}) {
    SCOPED_TRACE(body);
    RouteReply reply = post_json("/update_node_order", admin(), body);
    EXPECT_EQ(reply.status, 500);
    EXPECT_THAT(reply.json["message"].get<std::string>(),
                ::testing::StartsWith("An error occurred: "));
    EXPECT_EQ(orders(), (std::vector<int>{3, 5, 1, 2, 0, 2}));
  }
}

TARVO_ON_BOTH_ENGINES(NodeServiceRoutesTest);

}  // namespace
}  // namespace tarvo::app
