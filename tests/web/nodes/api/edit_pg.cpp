// The REST edit of a node through the web application on both engines, over loopback, with the
// main admin's key from the settings and a sub-admin's key: the stored values of the body rules,
// the agent port commands caught by fake agents on 127.0.206.x:7506, x + 100 on PostgreSQL
// (which are sent, to which address, with which port, and where a failure ends them), the error
// replies, and the node's lock (two edits of one node one after the other, of two nodes side by
// side).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "core/model/servers.hpp"
#include "support/fake_agent.hpp"
#include "support/user_route_fixture.hpp"

namespace tarvo::app {
namespace {

using nlohmann::json;
using tarvo::testing::HttpReply;
using tarvo::testing::HttpRequest;
using tarvo::testing::HttpServer;
using testing::FakeAgent;
using testing::RouteReply;

constexpr const char* kUpdated = "Node updated. Sync triggered only for changed services.";
const std::string kMainKeySettings = R"({"api_keys": [{"key": "main-key", "is_active": true}]})";

class ApiNodeEditTest : public testing::UserRouteTest {
 protected:
  void before_start() override { root().write("/root/settings.json", kMainKeySettings); }

  RouteReply put(int64_t id, const std::string& body, const std::string& key = "main-key",
                 const std::string& type = "application/json") {
    httpclient::Request request;
    request.method = "PUT";
    request.url = base() + "/api/v1/nodes/" + std::to_string(id);
    request.body = body;
    if (!type.empty()) request.headers.add("Content-Type", type);
    if (!key.empty()) request.headers.add("X-API-KEY", key);
    httpclient::Response response = client_.send(request);
    RouteReply out{response.status, "", nullptr, response.body, nullptr};
    if (auto parsed = response.json()) out.json = json(*parsed);
    return out;
  }
  int64_t node(const std::string& address, const std::function<void(core::Node&)>& edit = {}) {
    core::Node n;
    n.name = "edge";
    n.ip_address = address;
    n.ssh_password = "root-pw";
    n.cisco_port = 443;
    n.wg1_port = 51822;
    n.status = "online";
    if (edit) edit(n);
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::nodes().insert(uow, n); }));
    return n.id;
  }
  core::Node stored(int64_t id) {
    db::UnitOfWork uow(database());
    return core::nodes().get(uow, id).value();
  }
  static json ok() { return {{"success", true}, {"message", kUpdated}}; }
  // The agent address n of this engine's run (the two runs may go at the same time).
  std::string at(int n) const {
    return "127.0.206." + std::to_string(n + (engine() == db::Engine::postgres ? 100 : 0));
  }
};

TEST_P(ApiNodeEditTest, PortChangesReachTheAgent) {
  FakeAgent agent(at(1));
  FakeAgent moved(at(2));
  struct Case {
    const char* name;
    std::function<void(core::Node&)> stored;
    std::string body;
    std::function<void(const core::Node&)> check;
    json commands;  // to at(1)
  };
  const json cisco_default = {{"command", "update_cisco_port"}, {"port", 4443}};
  const std::vector<Case> cases = {
      {"an empty object only tidies the texts",
       [](core::Node& n) {
         n.protocol = "UDP";
         n.wg1_dns = "  1.1.1.1 ";
         n.wg1_allowed_ips = " 0.0.0.0/0\n";
       },
       "{}",
       [](const core::Node& n) {
         EXPECT_EQ(n.protocol, "udp");
         EXPECT_EQ(n.wg1_dns, "1.1.1.1");
         EXPECT_EQ(n.wg1_allowed_ips, "0.0.0.0/0");
         EXPECT_EQ(n.cisco_port, 443);
         EXPECT_EQ(n.openvpn_port, "1194");
         EXPECT_EQ(n.ssh_password, "root-pw");
       },
       json::array()},
      {"the stored port as digits",
       {},
       R"({"cisco_port": "443"})",
       [](const core::Node& n) { EXPECT_EQ(n.cisco_port, 443); },
       json::array()},
      {"cisco 0 is stored and sends the default",
       {},
       R"({"cisco_port": 0})",
       [](const core::Node& n) { EXPECT_EQ(n.cisco_port, 0); },
       json::array({cisco_default})},
      {"cisco 443.0 is 443, an empty wg1 port none", [](core::Node& n) { n.wg1_port = 51822; },
       R"({"cisco_port": 443.0, "wg1_port": ""})",
       [](const core::Node& n) {
         EXPECT_EQ(n.cisco_port, 443);
         EXPECT_EQ(n.wg1_port, std::nullopt);
       },
       json::array({{{"command", "update_wg1_port"}, {"port", 51821}}})},
      {"Persian digits",
       {},
       R"({"cisco_port": "۴۴۴"})",
       [](const core::Node& n) { EXPECT_EQ(n.cisco_port, 444); },
       json::array({{{"command", "update_cisco_port"}, {"port", 444}}})},
      {"wg1 null sends the default",
       {},
       R"({"wg1_port": null})",
       [](const core::Node& n) { EXPECT_EQ(n.wg1_port, std::nullopt); },
       json::array({{{"command", "update_wg1_port"}, {"port", 51821}}})},
      {"wg1 0 and an MTU beyond the port range are stored",
       {},
       R"({"wg1_port": 0, "wg1_mtu": 70000})",
       [](const core::Node& n) {
         EXPECT_EQ(n.wg1_port, 0);
         EXPECT_EQ(n.wg1_mtu, 70000);
       },
       json::array({{{"command", "update_wg1_port"}, {"port", 51821}}})},
      {"an OpenVPN port number is sent as text",
       {},
       R"({"openvpn_port": 1195})",
       [](const core::Node& n) { EXPECT_EQ(n.openvpn_port, "1195"); },
       json::array({{{"command", "update_openvpn_port"}, {"port", "1195"}}})},
      {"1194 as a number is no change",
       {},
       R"({"openvpn_port": 1194})",
       [](const core::Node& n) { EXPECT_EQ(n.openvpn_port, "1194"); },
       json::array()},
      {"an OpenVPN port of null keeps the port",
       {},
       R"({"openvpn_port": null})",
       [](const core::Node& n) { EXPECT_EQ(n.openvpn_port, "1194"); },
       json::array()},
      {"the transport alone sends nothing",
       {},
       R"({"openvpn_port": "1194", "protocol": "TCP"})",
       [](const core::Node& n) { EXPECT_EQ(n.protocol, "tcp"); },
       json::array()},
      {"every port in the order cisco, openvpn, wg1",
       {},
       R"({"wg1_port": 51830, "openvpn_port": "1300", "cisco_port": 8443, "name": "renamed"})",
       [](const core::Node& n) {
         EXPECT_EQ(n.name, "renamed");
         EXPECT_EQ(n.cisco_port, 8443);
         EXPECT_EQ(n.wg1_port, 51830);
       },
       json::array({{{"command", "update_cisco_port"}, {"port", 8443}},
                    {{"command", "update_openvpn_port"}, {"port", "1300"}},
                    {{"command", "update_wg1_port"}, {"port", 51830}}})},
      {"an empty password is stored, DNS 0 and blank AllowedIPs are null",
       [](core::Node& n) {
         n.wg1_dns = "8.8.8.8";
         n.wg1_allowed_ips = "10.0.0.0/8";
       },
       R"({"ssh_password": "", "wg1_dns": 0, "wg1_allowed_ips": "   "})",
       [](const core::Node& n) {
         EXPECT_EQ(n.ssh_password, "");
         EXPECT_EQ(n.wg1_dns, std::nullopt);
         EXPECT_EQ(n.wg1_allowed_ips, std::nullopt);
       },
       json::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t id = node(at(1), c.stored);
    const std::size_t before = agent.server.request_count();
    RouteReply reply = put(id, c.body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json, ok());
    c.check(stored(id));
    EXPECT_EQ(agent.commands(before), c.commands);
  }

  // Null clears the port: a change.
  for (const char* value : {"null"}) {
    SCOPED_TRACE(value);
    const int64_t id = node(at(1));
    const std::size_t before = agent.server.request_count();
    EXPECT_EQ(put(id, std::string(R"({"cisco_port": )") + value + "}").json, ok());
    EXPECT_EQ(stored(id).cisco_port, std::nullopt);
    EXPECT_EQ(agent.commands(before), json::array({cisco_default}));
  }

  // The settings' defaults as they hold them, read at the moment of the command.
  root().write("/root/settings.json",
               R"({"api_keys": [{"key": "main-key", "is_active": true}],
                   "cisco_default_port": "5555", "wg1_default_port": 51900})");
  const int64_t id = node(at(1));
  const std::size_t before = agent.server.request_count();
  EXPECT_EQ(put(id, R"({"cisco_port": null, "wg1_port": null})").json, ok());
  EXPECT_EQ(agent.commands(before),
            json::array({{{"command", "update_cisco_port"}, {"port", "5555"}},
                         {{"command", "update_wg1_port"}, {"port", 51900}}}));

  // A new address with a new port: the command goes to the new address.
  EXPECT_EQ(put(id, R"({"ip_address": ")" + at(2) + R"(", "openvpn_port": "1201"})").json, ok());
  EXPECT_EQ(moved.commands(),
            json::array({{{"command", "update_openvpn_port"}, {"port", "1201"}}}));
  EXPECT_EQ(stored(id).ip_address, at(2));
}

TEST_P(ApiNodeEditTest, TheFirstFailedCommandEndsTheSends) {
  // Nothing listens: the reply is the same, both ports are saved.
  const int64_t refused = node(at(3));
  RouteReply reply = put(refused, R"({"cisco_port": 1000, "wg1_port": 1001})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json, ok());
  EXPECT_EQ(stored(refused).cisco_port, 1000);
  EXPECT_EQ(stored(refused).wg1_port, 1001);

  // The agent drops the Cisco command: the OpenVPN and wg1 commands are not sent.
  FakeAgent dropping(at(4), [](const HttpRequest&) {
    HttpReply r;
    r.close_without_answer = true;
    return r;
  });
  const int64_t id = node(at(4));
  EXPECT_EQ(put(id, R"({"cisco_port": 1000, "openvpn_port": "2000", "wg1_port": 1001})").json,
            ok());
  EXPECT_EQ(dropping.server.request_count(), 1u);
  EXPECT_EQ(stored(id).openvpn_port, "2000");

  // An agent answering 500 counts as reached: the next command goes.
  FakeAgent failing(at(5), [](const HttpRequest&) { return HttpReply{500}; });
  const int64_t other = node(at(5));
  EXPECT_EQ(put(other, R"({"cisco_port": 1000, "wg1_port": 1001})").json, ok());
  EXPECT_EQ(failing.server.request_count(), 2u);
}

TEST_P(ApiNodeEditTest, RefusalsAndErrors) {
  FakeAgent agent(at(6));
  const int64_t id = node(at(6));
  const std::string key = sub_admin_key(sub_admin("shop"));
  const json denied = {{"success", false},
                       {"message", "Permission denied: Main admin API key required."}};
  EXPECT_EQ(put(id, "not json", key).status, 403);
  EXPECT_EQ(put(id, "not json", key).json, denied);
  // Without a key the CSRF refusal comes before the key guard; an unknown key is the guard's.
  RouteReply keyless = put(id, R"({"cisco_port": 1})", "");
  EXPECT_EQ(keyless.status, 403);
  EXPECT_EQ(keyless.json["message"], "CSRF token missing or invalid. Please refresh the page.");
  RouteReply unknown = put(id, R"({"cisco_port": 1})", "bad-key");
  EXPECT_EQ(unknown.status, 403);
  EXPECT_EQ(unknown.json["message"], "Invalid or inactive API key");
  // A missing node before the body is read.
  RouteReply missing = put(id + 100, "not json");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json, json({{"success", false}, {"message", "Node not found"}}));
  EXPECT_EQ(put(id, "{", "main-key").status, 400);
  EXPECT_EQ(put(id, "{", "main-key").json,
            json({{"success", false}, {"message", "Request body must be JSON"}}));
  EXPECT_EQ(put(id, R"({"cisco_port": 1})", "main-key", "text/plain").status, 415);

  // A value of the wrong type, or a body that is no object: the client's error, named.
  const std::pair<const char*, const char*> mistyped[] = {
      {R"({"name": null, "cisco_port": 1})", "name must be text"},
      {R"({"protocol": 5})", "protocol must be text"},
      {R"({"ssh_password": null})", "ssh_password must be text"},
      {"[1]", "the body must be a JSON object"},
      {R"({"wg1_mtu": 99999999999})",
       "wg1_mtu must be a whole number from 0 to 2147483647, or empty"},
  };
  for (const auto& [body, message] : mistyped) {
    SCOPED_TRACE(body);
    RouteReply reply = put(id, body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.json, json({{"success", false}, {"message", message}}));
  }
  core::Node after = stored(id);
  EXPECT_EQ(after.name, "edge");
  EXPECT_EQ(after.cisco_port, 443);
  EXPECT_EQ(after.ssh_password, "root-pw");
  EXPECT_EQ(agent.server.request_count(), 0u);

  // The lock was released: the next edit proceeds at once.
  EXPECT_EQ(put(id, R"({"name": "next"})").json, ok());
  EXPECT_EQ(stored(id).name, "next");

  // Too long for the column where the engine enforces widths; the password never in the reply.
  if (engine() == db::Engine::postgres) {
    RouteReply reply =
        put(id, R"({"name": ")" + std::string(81, 'n') + R"(", "ssh_password": "secret-pw-77"})");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body.find("secret-pw-77"), std::string::npos) << reply.body;
    EXPECT_EQ(stored(id).ssh_password, "root-pw");
  }
}

// A value of a type its field does not take is refused, naming the field, before anything of the
// body is stored: no str() of a list or an object lands in a column.
TEST_P(ApiNodeEditTest, MistypedValuesAreRefusedAndNothingOfTheBodyIsStored) {
  FakeAgent agent(at(10));
  const int64_t id = node(at(10), [](core::Node& n) { n.wg1_dns = "1.1.1.1"; });
  const std::vector<std::optional<std::string>> before = row_values("node", id);
  const std::string port = "a port number (a whole number from 0 to 2147483647)";
  const std::string column = "a whole number from 0 to 2147483647, or empty";
  const std::pair<const char*, std::string> cases[] = {
      {R"({"name": ["x"]})", "name must be text"},
      {R"({"cisco_port": 1000, "ip_address": ["a"]})", "ip_address must be text"},
      {R"({"ip_address": 5})", "ip_address must be text"},
      {R"({"ssh_password": {"p": 1}})", "ssh_password must be text"},
      {R"({"openvpn_port": {"a": 1}})", "openvpn_port must be " + port},
      {R"({"openvpn_port": true})", "openvpn_port must be " + port},
      {R"({"openvpn_port": 1.5})", "openvpn_port must be " + port},
      {R"({"openvpn_port": "1194/udp"})", "openvpn_port must be " + port},
      {R"({"openvpn_port": ""})", "openvpn_port must be " + port},
      // Junk in a port is refused, not stored as the settings' default.
      {R"({"cisco_port": "abc"})", "cisco_port must be " + column},
      {R"({"cisco_port": -1})", "cisco_port must be " + column},
      {R"({"cisco_port": 443.5})", "cisco_port must be " + column},
      {R"({"cisco_port": " 443"})", "cisco_port must be " + column},
      {R"({"wg1_port": true})", "wg1_port must be " + column},
      {R"({"wg1_mtu": [1400]})", "wg1_mtu must be " + column},
      {R"({"wg1_dns": ["8.8.8.8"], "name": "renamed"})", "wg1_dns must be text"},
      {R"({"wg1_dns": true})", "wg1_dns must be text"},
      {R"({"wg1_allowed_ips": {"0.0.0.0/0": 1}})", "wg1_allowed_ips must be text"},
  };
  for (const auto& [body, message] : cases) {
    SCOPED_TRACE(body);
    RouteReply reply = put(id, body);
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_EQ(reply.json, json({{"success", false}, {"message", message}}));
    EXPECT_EQ(row_values("node", id), before);
  }
  EXPECT_EQ(agent.server.request_count(), 0u);
  // The types the fields take still pass: a port as a number, a DNS server given by digits.
  EXPECT_EQ(put(id, R"({"openvpn_port": "01300", "wg1_dns": 7})").json, ok());
  EXPECT_EQ(stored(id).openvpn_port, "1300") << "the port's digits";
  EXPECT_EQ(stored(id).wg1_dns, "7");
}

TEST_P(ApiNodeEditTest, EditsOfOneNodeWaitForEachOther) {
  // The first command is held until the test lets it go.
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  FakeAgent agent(at(7), [&](const HttpRequest&) {
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::milliseconds(2500), [&] { return release; });
    return HttpReply{};
  });
  const int64_t id = node(at(7));
  auto first = std::async(std::launch::async, [&] { return put(id, R"({"cisco_port": 1000})"); });
  ASSERT_TRUE(tarvo::testing::eventually([&] { return agent.server.request_count() == 1; }));
  auto second = std::async(std::launch::async, [&] { return put(id, R"({"cisco_port": 2000})"); });
  // While the first holds the lock the second saves nothing.
  EXPECT_FALSE(tarvo::testing::eventually([&] { return stored(id).cisco_port == 2000; },
                                          std::chrono::milliseconds(700)));
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(first.get().json, ok());
  EXPECT_EQ(second.get().json, ok());
  EXPECT_EQ(stored(id).cisco_port, 2000);
  EXPECT_EQ(agent.commands(), json::array({{{"command", "update_cisco_port"}, {"port", 1000}},
                                           {{"command", "update_cisco_port"}, {"port", 2000}}}));
}

TEST_P(ApiNodeEditTest, EditsOfTwoNodesRunSideBySide) {
  FakeAgent other(at(9));
  bool met = false;
  FakeAgent waiting(at(8), [&](const HttpRequest&) {
    met = tarvo::testing::eventually([&] { return other.server.request_count() == 1; },
                                     std::chrono::milliseconds(2500));
    return HttpReply{};
  });
  const int64_t a = node(at(8));
  const int64_t b = node(at(9));
  auto first = std::async(std::launch::async, [&] { return put(a, R"({"cisco_port": 1000})"); });
  ASSERT_TRUE(tarvo::testing::eventually([&] { return waiting.server.request_count() == 1; }));
  EXPECT_EQ(put(b, R"({"cisco_port": 1000})").json, ok());
  EXPECT_EQ(first.get().json, ok());
  EXPECT_TRUE(met) << "the second node's edit waited for the first node's";
}

TARVO_ON_BOTH_ENGINES(ApiNodeEditTest);

}  // namespace
}  // namespace tarvo::app
