// A node's services through its agent, from the main admin's node pages, through the web
// application on both engines: fake agents on 127.0.210.x:7506 (x + 100 on PostgreSQL) record
// what they are sent and answer 200, 404, an empty body, a body that is not JSON or nothing at
// all; the replies of the three views over those answers, their input rules, the checks that
// keep a request from the agent, and the guard.
#include <gtest/gtest.h>

#include <chrono>

#include "core/model/servers.hpp"
#include "support/http_server.hpp"
#include "support/user_route_fixture.hpp"
#include "web/nodes/services.hpp"

namespace tarvo::app {
namespace {

using nlohmann::json;
using tarvo::testing::HttpReply;
using tarvo::testing::HttpRequest;
using tarvo::testing::HttpServer;
using testing::RouteReply;

// A node agent whose answer the test sets; every request is kept.
struct FakeAgent {
  // The handler reads `answer` through the captured `this` at the time of a request, so a test can
  // assign `answer` between two calls and the next request gets the new one. The object must stay
  // where it was built, since a copy's server would still read the first object's field.
  explicit FakeAgent(const std::string& address)
      : server([this](const HttpRequest&) { return answer; }, address, 7506) {}
  // The command objects of the POSTs received so far.
  json commands() const {
    // The target is checked on every request, but requests other than POST are then skipped, so
    // status GETs leave no entry in the list. A POST must carry exactly one command, which is why
    // taking element 0 loses nothing. The checks are EXPECTs because the method returns a value,
    // where an ASSERT does not compile.
    json out = json::array();
    for (const HttpRequest& r : server.requests()) {
      EXPECT_EQ(r.target, "/");
      if (r.method != "POST") continue;
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      json body = json::parse(r.body);
      EXPECT_EQ(body.size(), 1u);
      EXPECT_EQ(body["commands"].size(), 1u);
      out.push_back(body["commands"][0]);
    }
    return out;
  }
  // Declared before the server that reads it: members are built in this order and destroyed in
  // reverse, so the answer exists for as long as the server can ask for it. The default is an
  // empty JSON object.
  HttpReply answer = HttpReply::json("{}");
  HttpServer server;
};

class NodeServicesTest : public testing::UserRouteTest {
 protected:
  std::string at(int n) const {
    return "127.0.210." + std::to_string(n + (engine() == db::Engine::postgres ? 100 : 0));
  }
  // The lambda holds `n` by reference, so the id that the insert sets is there to return. An empty
  // address is accepted here, which the tests use to get a node that has no target to ask.
  int64_t node(const std::string& address) {
    core::Node n;
    n.name = "edge";
    n.ip_address = address;
    n.ssh_password = "pw";
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::nodes().insert(uow, n); }));
    return n.id;
  }
  std::string path(int64_t id, const std::string& rest) {
    return "/api/v1/nodes/" + std::to_string(id) + "/" + rest;
  }
  RouteReply status(int64_t id) { return call("GET", path(id, "services_status"), admin()); }
  RouteReply control(int64_t id, const std::string& body,
                     const std::string& type = "application/json") {
    return send("POST", path(id, "service_control"), admin(), body, type);
  }
  RouteReply logs(int64_t id, const std::string& query) {
    return call("GET", path(id, "service_logs") + query, admin());
  }
};

TEST_P(NodeServicesTest, StatusPassesTheAgentsValuesOn) {
  FakeAgent agent(at(1));
  const int64_t id = node(at(1));
  struct Case {
    const char* name;
    HttpReply answer;
    int status;
    json reply;
  };
  // The reply expected when the agent gives nothing usable: the three measures are null and the
  // three collections are empty objects, so the page finds the same keys whatever the agent said.
  const json empty = {{"success", true},
                      {"node_id", id},
                      {"node_name", "edge"},
                      {"cpu", nullptr},
                      {"ram", nullptr},
                      {"disk", nullptr},
                      {"services", json::object()},
                      {"openvpn_ports", json::object()},
                      {"wireguard", json::object()}};
  // Starts from `empty` and leaves "services" as it is, because the agent's empty list [] must
  // come out as {}. Values that are not empty pass in whatever type they came: "disk" stays text
  // and "wireguard" stays a list. The agent's "other" key must not show up, as the replies are
  // compared whole.
  json listed = empty;
  listed["cpu"] = 12.5;
  listed["ram"] = {{"used", 1}};
  listed["disk"] = "x";
  listed["openvpn_ports"] = {{"1194", "up"}};
  listed["wireguard"] = json::array({1});
  const Case cases[] = {
      {"values", HttpReply::json(R"({"cpu": 12.5, "ram": {"used": 1}, "disk": "x",
          "services": [], "openvpn_ports": {"1194": "up"}, "wireguard": [1], "other": 1})"),
       200, listed},
      {"empty body", HttpReply::json(""), 200, empty},
      {"false values",
       HttpReply::json(R"({"services": 0, "wireguard": false, "openvpn_ports": null})"), 200,
       empty},
      {"404",
       HttpReply::json("no such page", 404),
       502,
       {{"success", false}, {"message", "Agent HTTP 404"}, {"details", "no such page"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent.answer = c.answer;
    RouteReply reply = status(id);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.json, c.reply);
  }
  // Text that is not JSON, JSON that is no object and a dropped connection all end in the same 502
  // and message, unlike the empty body above, which counts as an answer without values. The
  // details vary with the cause, so they are checked just for not being the empty text.
  for (HttpReply unreadable : {HttpReply::json("not json"), HttpReply::json("[1]"),
                               HttpReply{.close_without_answer = true}}) {
    agent.answer = unreadable;
    RouteReply reply = status(id);
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(reply.json["message"], "Failed to fetch agent status.");
    EXPECT_NE(reply.json["details"], "");
  }
  for (const HttpRequest& r : agent.server.requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.body, "");
  }
  // Nobody listens at the next address.
  RouteReply refused = status(node(at(2)));
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.json["message"], "Failed to fetch agent status.");
}

TEST_P(NodeServicesTest, ControlChecksItsInputBeforeAskingTheAgent) {
  FakeAgent agent(at(3));
  const int64_t id = node(at(3));
  // A node that exists but has no address, so a request with a good unit passes the earlier checks
  // and is stopped by the address check.
  const int64_t nowhere = node("");
  struct Case {
    int64_t node;
    std::string body, type;
    int status;
    const char* message;
  };
  const char* kJson = "application/json";
  // The rows also fix the order of the checks. Node 99 with the body [1] gives 404, so the node is
  // looked up before the body is judged, and a bogus action without a unit reports the unit, so
  // the unit comes before the action. An empty body, unreadable JSON, a form and the empty list []
  // all count as having no fields, while the non-empty list [1] is refused below as no object.
  const Case cases[] = {
      {99, R"({"unit": "x"})", kJson, 404, "Node not found."},
      {99, "[1]", kJson, 404, "Node not found."},
      {id, "{}", kJson, 400, "Missing unit."},
      {id, "", "", 400, "Missing unit."},
      {id, "not json", kJson, 400, "Missing unit."},
      {id, "[]", kJson, 400, "Missing unit."},
      {id, "unit=nginx&action=stop", kForm, 400, "Missing unit."},
      {id, R"({"unit": "   ", "action": "stop"})", kJson, 400, "Missing unit."},
      {id, R"({"action": "bogus"})", kJson, 400, "Missing unit."},
      {id, R"({"unit": "nginx", "action": "  "})", kJson, 400, "Invalid action."},
      {id, R"({"unit": "nginx", "action": "reload"})", kJson, 400, "Invalid action."},
      {nowhere, R"({"unit": "nginx"})", kJson, 400, "Target IP is missing."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    RouteReply reply = control(c.node, c.body, c.type);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.json, json({{"success", false}, {"message", c.message}}));
  }
  // A body that is no object, or a field of another type: the client's error, named.
  const std::pair<const char*, const char*> mistyped[] = {
      {"[1]", "the body must be a JSON object"},
      {"\"nginx\"", "the body must be a JSON object"},
      {"7", "the body must be a JSON object"},
      {"true", "the body must be a JSON object"},
      {R"({"unit": 5})", "unit must be text"},
      {R"({"unit": "nginx", "action": ["stop"]})", "action must be text"},
  };
  for (const auto& [odd, message] : mistyped) {
    SCOPED_TRACE(odd);
    RouteReply reply = control(id, odd);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.json, json({{"success", false}, {"message", message}}));
  }
  // The agent was up and listening through all the cases, so a count of zero shows that the
  // refusals came from the view itself, before anything was sent.
  EXPECT_EQ(agent.server.request_count(), 0u);
}

TEST_P(NodeServicesTest, ControlSendsOneCommandAndReadsItsFirstResult) {
  FakeAgent agent(at(4));
  const int64_t id = node(at(4));
  // Two results for one command: the reply must follow the first, and its success of 1 must come
  // out as the boolean true.
  agent.answer = HttpReply::json(
      R"({"results": [{"success": 1, "message": "stopped", "details": "ok"}, {"success": false}]})");
  // Both fields are trimmed, but only the action is put in small letters: " STOP " becomes "stop",
  // while "  Nginx.service " keeps its capital N, since unit names are case-sensitive.
  RouteReply reply = control(id, R"({"unit": "  Nginx.service ", "action": " STOP "})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json, json::parse(R"({"success": true, "message": "stopped",
      "unit": "Nginx.service", "action": "stop", "details": "ok"})"));
  // A missing, null or empty action means restart. An action of blanks is not the same as an empty
  // one: the test above expects it to be refused as invalid.
  for (const char* body :
       {R"({"unit": "a"})", R"({"unit": "a", "action": null})", R"({"unit": "a", "action": ""})"}) {
    EXPECT_EQ(control(id, body).json["action"], "restart") << body;
  }
  // Compares the four POSTs so far in order, one stop and three restarts, so it has to stand
  // before the loops below send more.
  EXPECT_EQ(agent.commands(), json::parse(R"([
      {"command": "service_control", "unit": "Nginx.service", "action": "stop"},
      {"command": "service_control", "unit": "a", "action": "restart"},
      {"command": "service_control", "unit": "a", "action": "restart"},
      {"command": "service_control", "unit": "a", "action": "restart"}])"));

  // An agent that answered but gave no result is not an error of the view: the status stays 200,
  // success is false, the texts are empty, and the unit and action still tell what was asked.
  const json nothing = {
      {"success", false}, {"message", ""}, {"unit", "a"}, {"action", "restart"}, {"details", ""}};
  for (const char* answer : {"", "{}", R"({"results": []})", R"({"results": [{}]})",
                             R"({"results": [{"success": false, "message": null}]})"}) {
    SCOPED_TRACE(answer);
    agent.answer = HttpReply::json(answer);
    RouteReply empty = control(id, R"({"unit": "a"})");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.json, nothing);
  }
  agent.answer = HttpReply::json(R"({"results": [{"success": false, "message": "no such unit",
      "details": "exit 5"}]})");
  EXPECT_EQ(control(id, R"({"unit": "a"})").json, json({{"success", false},
                                                        {"message", "no such unit"},
                                                        {"unit", "a"},
                                                        {"action", "restart"},
                                                        {"details", "exit 5"}}));
  // An HTTP error from the agent has another shape than a failed command: the unit and action are
  // left out, and the agent's body goes into the details as it came, even when it is HTML.
  agent.answer = HttpReply::json("<html>", 500);
  EXPECT_EQ(control(id, R"({"unit": "a"})").json,
            json({{"success", false}, {"message", "Agent HTTP 500"}, {"details", "<html>"}}));
  // A result that is a number, or results given as an object, count as unreadable and give 502.
  // Compare [{}] above, whose first result has the right type but no fields, and which gives 200.
  for (HttpReply unreadable :
       {HttpReply::json("not json"), HttpReply::json("[1]"), HttpReply::json(R"({"results": [5]})"),
        HttpReply::json(R"({"results": {"a": 1}})"), HttpReply{.close_without_answer = true}}) {
    agent.answer = unreadable;
    RouteReply failed = control(id, R"({"unit": "a"})");
    EXPECT_EQ(failed.status, 502) << unreadable.body;
    EXPECT_EQ(failed.json["message"], "Failed to control service.");
    EXPECT_NE(failed.json["details"], "");
  }
}

TEST_P(NodeServicesTest, LogsBoundTheirLineCountAndPickTheirText) {
  FakeAgent agent(at(5));
  const int64_t id = node(at(5));
  agent.answer = HttpReply::json(R"({"results": [{"success": true, "output": "l1\nl2"}]})");
  struct Case {
    const char* query;
    int lines;
  };
  json sent = json::array();
  // The count is kept within 10 to 500: 5, 0 and -3 become 10, and 9999 becomes 500. What is no
  // whole number, such as "abc" or 12.5, is not clamped but replaced by the default of 200, as is
  // a missing or empty value.
  for (const Case& c : {Case{"", 200}, Case{"&lines=", 200}, Case{"&lines=abc", 200},
                        Case{"&lines=12.5", 200}, Case{"&lines=5", 10}, Case{"&lines=0", 10},
                        Case{"&lines=-3", 10}, Case{"&lines=9999", 500}, Case{"&lines=+42", 42}}) {
    SCOPED_TRACE(c.query);
    RouteReply reply = logs(id, std::string("?unit=%20Ssh%20") + c.query);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json, json({{"success", true},
                                {"unit", "Ssh"},
                                {"lines", c.lines},
                                {"logs", "l1\nl2"},
                                {"message", ""},
                                {"details", ""}}));
    // Builds the expected commands alongside the replies, so the comparison after the loop shows
    // that the agent was sent the bounded count and the trimmed unit, not the raw query values.
    sent.push_back({{"command", "service_logs"}, {"unit", "Ssh"}, {"lines", c.lines}});
  }
  EXPECT_EQ(agent.commands(), sent);

  struct Text {
    const char* answer;
    const char* logs;
  };
  // The output wins whenever it is text, even empty text: "" with the message "m" gives "". An
  // output of another type, such as a list, falls back to the message. No answer here carries a
  // success field, so success is false throughout.
  for (const Text& t : {Text{R"({"results": [{"output": "", "message": "m"}]})", ""},
                        Text{R"({"results": [{"output": ["l1"], "message": "m"}]})", "m"},
                        Text{R"({"results": [{"output": null, "message": ""}]})", ""},
                        Text{R"({"results": []})", ""}, Text{"", ""}}) {
    SCOPED_TRACE(t.answer);
    agent.answer = HttpReply::json(t.answer);
    RouteReply reply = logs(id, "?unit=ssh");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json["logs"], t.logs);
    EXPECT_EQ(reply.json["success"], false);
  }
  agent.answer = HttpReply::json("gone", 404);
  EXPECT_EQ(logs(id, "?unit=ssh").json,
            json({{"success", false}, {"message", "Agent HTTP 404"}, {"details", "gone"}}));
  agent.answer = HttpReply::json("not json");
  EXPECT_EQ(logs(id, "?unit=ssh").json["message"], "Failed to fetch service logs.");

  // Taken after the requests that did reach the agent, so that the equal count at the end of the
  // test shows that the refusals in between sent nothing.
  const std::size_t asked = agent.server.request_count();
  for (const std::string& query : {std::string(""), std::string("?unit=%20%20&lines=20")}) {
    EXPECT_EQ(logs(id, query).json, json({{"success", false}, {"message", "Missing unit."}}));
  }
  // Both the node and the unit are wrong here, and the node's error must win. The next request
  // gives a unit for the opposite reason: without one it would stop at "Missing unit." before the
  // address is looked at.
  EXPECT_EQ(logs(99, "").json, json({{"success", false}, {"message", "Node not found."}}));
  EXPECT_EQ(logs(node(""), "?unit=ssh").json,
            json({{"success", false}, {"message", "Target IP is missing."}}));
  EXPECT_EQ(agent.server.request_count(), asked);
}

TEST_P(NodeServicesTest, SilentAgentEndsEachViewAtItsLimit) {
  FakeAgent agent(at(6));
  agent.answer.delay = std::chrono::seconds(1);
  const int64_t id = node(at(6));
  // Both limits lie well below the agent's delay of one second, so the wait has to be ended by a
  // limit and not by the answer.
  const web::NodeServiceLimits limits{std::chrono::milliseconds(300),
                                      std::chrono::milliseconds(300)};
  struct View {
    // The views are called as plain functions because the limits are an argument, which a request
    // through the routes has no way to set.
    http::Response (*view)(http::Request&, db::Database&, const web::NodeServiceLimits&);
    const char* method;
    const char* message;
  };
  for (const View& v : {View{web::api_node_services_status, "GET", "Failed to fetch agent status."},
                        View{web::api_node_service_control, "POST", "Failed to control service."},
                        View{web::api_node_service_logs, "GET", "Failed to fetch service logs."}}) {
    SCOPED_TRACE(v.message);
    http::Request request;
    // One request is filled for all three views: the logs take the unit from the query, the
    // control takes it from the JSON body, and the node's id is set by hand because no route is
    // matched here.
    request.method = v.method;
    request.set_target("/?unit=ssh");
    request.headers.add("Content-Type", "application/json");
    request.body.assign(R"({"unit": "ssh"})");
    request.view_args.set("node_id", std::to_string(id));
    const auto started = std::chrono::steady_clock::now();
    http::Response reply = v.view(request, database(), limits);
    // The time bound alone would also let an answer after one second pass. The 502 below settles
    // it, because the agent's late "{}" would have been read as a valid reply with status 200.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(json::parse(reply.body)["message"], v.message);
  }
}

TEST_P(NodeServicesTest, OnlyTheMainAdminReachesTheViews) {
  FakeAgent agent(at(7));
  const int64_t id = node(at(7));
  // A null session stands for no login and the other for a sub-admin. Both are redirected from the
  // GET views, and the agent's count at the end shows that neither got a request through.
  for (const pyjson::Json& session : {pyjson::Json(nullptr), seller(1)}) {
    EXPECT_EQ(call("GET", path(id, "services_status"), session).status, 302);
    EXPECT_EQ(call("GET", path(id, "service_logs?unit=ssh"), session).status, 302);
    EXPECT_EQ(
        send("POST", path(id, "service_control"), session, R"({"unit": "ssh"})", "application/json")
            .status,
        session.is_null() ? 403 : 302);  // without a session the CSRF refusal comes first
  }
  // An API key is no way in either.
  EXPECT_EQ(send_with_key(path(id, "services_status"), "main-key").status, 302);
  EXPECT_EQ(agent.server.request_count(), 0u);
}

TARVO_ON_BOTH_ENGINES(NodeServicesTest);

}  // namespace
}  // namespace tarvo::app
