// The panel's node edit through the web application on both engines, over loopback, with the
// main admin's session: what each form field stores and which agent port commands it sends to
// fake agents on 127.0.207.x:7506 (x + 100 on PostgreSQL), agents that answer 404, an empty or a
// non-JSON body (synced), drop the connection or stay silent (the later commands not sent), the
// refusals that leave the node as it was, and the node's lock.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "core/model/servers.hpp"
#include "node_route_fixture.hpp"
#include "support/fake_agent.hpp"

namespace tarvo::app {
namespace update_pg {
namespace {

using nlohmann::json;
using tarvo::testing::HttpReply;
using tarvo::testing::HttpRequest;
using testing::FakeAgent;
using testing::Fields;
using testing::RouteReply;

constexpr const char* kApplied = "Changes applied and synced where needed.";
constexpr const char* kUnchanged = "No changes detected.";
// Sent with success true, because the row is stored before the agent is asked and is kept when the
// agent fails.
constexpr const char* kAgentFailed = "Saved in DB, but Agent sync failed.";

class NodeUpdateTest : public testing::NodeRouteTest {
 protected:
  std::string at(int n) const {
    return "127.0.207." + std::to_string(n + 40 + (engine() == db::Engine::postgres ? 100 : 0));
  }
  // "edge" with the Cisco port 443, the wg1 port 51822 and the password "root-pw".
  int64_t edge(const std::string& address, const std::function<void(core::Node&)>& edit = {}) {
    // The edit runs after the defaults are set, so a case can override any of them, the password
    // and ports included.
    return node("edge", address, [&](core::Node& n) {
      n.ssh_password = "root-pw";
      n.cisco_port = 443;
      n.wg1_port = 51822;
      if (edit) edit(n);
    });
  }
  core::Node saved(int64_t id) { return stored(id).value(); }
  // The stored values of edge(address) as the edit form shows them, with `changes` over them
  // (an empty value drops the field).
  static Fields form(const std::string& address, const Fields& changes = {}) {
    Fields out = {{"name", "edge"},          {"ip_address", address}, {"openvpn_port", "1194"},
                  {"protocol", "udp"},       {"cisco_port", "443"},   {"wg1_port", "51822"},
                  {"show_main_config", "on"}};
    // The field is first removed and then added at the end, so a change replaces the stored value
    // and the form does not carry the field twice.
    for (const auto& [key, value] : changes) {
      std::erase_if(out, [&](const auto& field) { return field.first == key; });
      // The marker is the same text as kDrop below, spelled out because that constant is declared
      // after the class; the two must stay equal. An empty value is not dropped but sent as an
      // empty field, which the cases rely on to clear a port or keep a password.
      if (value != "\x7f") out.emplace_back(key, value);
    }
    return out;
  }
  RouteReply update(int64_t id, const Fields& fields) {
    return call("POST", "/update_node/" + std::to_string(id), admin(), fields);
  }
  static json said(bool success, const std::string& message) {
    return {{"success", success}, {"message", message}};
  }
};

const char* const kDrop = "\x7f";  // a change that leaves the field out of the form

TEST_P(NodeUpdateTest, FieldsStoredAndPortCommandsSent) {
  // Both agents listen from the start, but the second is addressed just in the last step, where
  // the node moves to its address.
  FakeAgent agent(at(1));
  FakeAgent moved(at(2));
  // What the agent is told when the Cisco port is empty, unreadable or 0 and the settings name no
  // default of their own.
  const json cisco_default = {{"command", "update_cisco_port"}, {"port", 4443}};
  struct Case {
    const char* name;
    std::function<void(core::Node&)> before;
    Fields changes;
    const char* message;
    std::function<void(const core::Node&)> check;
    // The commands are compared in order and with their types: the Cisco and wg1 ports go out as
    // numbers, the OpenVPN port as text. An empty array means the edit must send nothing, as for a
    // changed name, password, protocol or flag.
    json commands;  // to at(1)
  };
  const std::vector<Case> cases = {
      {"the stored values again", {}, {}, kUnchanged, [](const core::Node&) {}, json::array()},
      {"blanks around the name and port are no change; the name is stored as sent, the port "
       "trimmed",
       {},
       {{"name", " edge "}, {"openvpn_port", " 1194 "}},
       kUnchanged,
       [](const core::Node& n) {
         // The name is compared trimmed but stored as sent, so the row changes although the reply
         // says that nothing did. The OpenVPN port is trimmed before it is stored.
         EXPECT_EQ(n.name, " edge ");
         EXPECT_EQ(n.openvpn_port, "1194");
       },
       json::array()},
      {"a blank OpenVPN port keeps the stored one",
       {},
       {{"openvpn_port", "  "}},
       kUnchanged,
       [](const core::Node& n) { EXPECT_EQ(n.openvpn_port, "1194"); },
       json::array()},

      {"an empty Cisco port sends the default",
       {},
       {{"cisco_port", ""}},
       kApplied,
       [](const core::Node& n) { EXPECT_EQ(n.cisco_port, std::nullopt); },
       json::array({cisco_default})},
      {"a Cisco port with a leading blank clears it",
       {},
       {{"cisco_port", " 443"}},
       kApplied,
       [](const core::Node& n) { EXPECT_EQ(n.cisco_port, std::nullopt); },
       json::array({cisco_default})},
      {"Cisco 0 is stored and sends the default",
       {},
       {{"cisco_port", "0"}},
       kApplied,
       [](const core::Node& n) { EXPECT_EQ(n.cisco_port, 0); },
       json::array({cisco_default})},

      {"Persian digits",
       {},
       {{"cisco_port", "۴۴۴"}},
       kApplied,
       [](const core::Node& n) { EXPECT_EQ(n.cisco_port, 444); },
       json::array({{{"command", "update_cisco_port"}, {"port", 444}}})},
      {"a wg1 port with blanks around it",
       {},
       {{"wg1_port", " 51830 "}},
       kApplied,
       [](const core::Node& n) { EXPECT_EQ(n.wg1_port, 51830); },
       json::array({{{"command", "update_wg1_port"}, {"port", 51830}}})},
      {"an empty wg1 port sends the default",
       {},
       {{"wg1_port", ""}},
       kApplied,
       [](const core::Node& n) { EXPECT_EQ(n.wg1_port, std::nullopt); },
       json::array({{{"command", "update_wg1_port"}, {"port", 51821}}})},
      {"template fields without the switch are ignored",
       [](core::Node& n) { n.wg1_dns = "9.9.9.9"; },
       {{"wg1_allowed_ips", "#bad"}, {"wg1_dns", ""}, {"wg1_template_touched", "maybe"}},
       kUnchanged,
       [](const core::Node& n) { EXPECT_EQ(n.wg1_dns, "9.9.9.9"); },
       json::array()},
      {"the switch as YES with blanks clears the template and sends the wg1 port",
       [](core::Node& n) {
         // A stored template is needed here, since clearing one that was null from the start would
         // show nothing.
         n.wg1_dns = "9.9.9.9";
         n.wg1_mtu = 1380;
       },
       {{"wg1_template_touched", " YES "}, {"wg1_dns", " "}, {"wg1_mtu", "13.5"}},
       kApplied,
       [](const core::Node& n) {
         // With the switch on, the whole template is taken from the form: the blank DNS, the MTU
         // "13.5", which is no whole number, and the AllowedIPs the form did not send all end as
         // null. The wg1 port is sent although it is still 51822, as a changed template counts as
         // a change of wg1.
         EXPECT_EQ(n.wg1_dns, std::nullopt);
         EXPECT_EQ(n.wg1_mtu, std::nullopt);
         EXPECT_EQ(n.wg1_allowed_ips, std::nullopt);
       },
       json::array({{{"command", "update_wg1_port"}, {"port", 51822}}})},
      {"the template stored trimmed",
       {},
       {{"wg1_template_touched", "1"},
        {"wg1_dns", " 8.8.8.8 "},
        {"wg1_mtu", " 1420 "},
        {"wg1_allowed_ips", " 0.0.0.0/0, ::/0 "}},
       kApplied,
       [](const core::Node& n) {
         // The texts lose just their outer blanks: the one after the comma in the AllowedIPs
         // stays. The MTU is stored as a number.
         EXPECT_EQ(n.wg1_dns, "8.8.8.8");
         EXPECT_EQ(n.wg1_mtu, 1420);
         EXPECT_EQ(n.wg1_allowed_ips, "0.0.0.0/0, ::/0");
       },
       json::array({{{"command", "update_wg1_port"}, {"port", 51822}}})},
      {"show_main_config ON counts as off",
       {},
       {{"show_main_config", "ON"}},
       kApplied,
       [](const core::Node& n) { EXPECT_FALSE(n.show_main_config); },
       json::array()},
      {"a post without the flag switches it off",
       {},
       {{"show_main_config", kDrop}},
       kApplied,
       [](const core::Node& n) { EXPECT_FALSE(n.show_main_config); },
       json::array()},
      {"the stored password again counts as a change",
       {},
       {{"ssh_password", "root-pw"}},
       kApplied,
       [](const core::Node& n) { EXPECT_EQ(n.ssh_password, "root-pw"); },
       json::array()},
      {"an empty password keeps the stored one",
       {},
       {{"ssh_password", ""}},
       kUnchanged,
       [](const core::Node& n) { EXPECT_EQ(n.ssh_password, "root-pw"); },
       json::array()},
      {"a stored protocol in capitals counts as changed",
       [](core::Node& n) { n.protocol = "UDP"; },
       {{"protocol", "UDP"}},
       kApplied,
       [](const core::Node& n) { EXPECT_EQ(n.protocol, "udp"); },
       json::array()},
      {"display names, empty ones as null",
       [](core::Node& n) { n.wg1_display_name = "old"; },
       {{"openvpn_display_name", " Edge "}, {"wg1_display_name", "  "}},
       kApplied,
       [](const core::Node& n) {
         // Display names are trimmed, unlike the node's own name, and one that is blank after
         // trimming is stored as null, not as an empty text.
         EXPECT_EQ(n.openvpn_display_name, "Edge");
         EXPECT_EQ(n.wg1_display_name, std::nullopt);
       },
       json::array()},
      {"every port in the order cisco, openvpn, wg1",
       {},
       {{"wg1_port", "51830"}, {"openvpn_port", "1300"}, {"cisco_port", "8443"}},
       kApplied,
       [](const core::Node& n) { EXPECT_EQ(n.openvpn_port, "1300"); },
       json::array({{{"command", "update_cisco_port"}, {"port", 8443}},
                    {{"command", "update_openvpn_port"}, {"port", "1300"}},
                    {{"command", "update_wg1_port"}, {"port", 51830}}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a node of its own, so no case sees the edits of the one before. They share
    // the address and the agent, which is why the request count is taken first and
    // commands(before) reads from there on.
    const int64_t id = edge(at(1), c.before);
    const std::size_t before = agent.server.request_count();
    RouteReply reply = update(id, form(at(1), c.changes));
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json, said(true, c.message));
    c.check(saved(id));
    EXPECT_EQ(agent.commands(before), c.commands);
  }
  // A port that is no port, by the columns' rules (as the REST API and the restore take them):
  // refused, nothing stored or sent.
  for (const auto& [changes, message] : std::vector<std::pair<Fields, std::string>>{
           {{{"openvpn_port", "abc"}},
            "openvpn_port must be a port from 1 to 65535 in digits ('abc')"},
           {{{"cisco_port", "70000"}},
            "cisco_port must be a port from 1 to 65535, or 0 for the default (70000)"}}) {
    SCOPED_TRACE(message);
    // The refusal is checked against the row read just before the edit and against the agent's
    // requests since then, so neither a half-stored edit nor a command sent too early would pass.
    const int64_t id = edge(at(1));
    const core::Node before_edit = saved(id);
    const std::size_t before = agent.server.request_count();
    RouteReply reply = update(id, form(at(1), changes));
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_EQ(reply.json, said(false, message));
    EXPECT_EQ(saved(id).openvpn_port, before_edit.openvpn_port);
    EXPECT_EQ(saved(id).cisco_port, before_edit.cisco_port);
    EXPECT_EQ(agent.commands(before), json::array());
  }

  // The settings' defaults as they hold them.
  root().write("/root/settings.json",
               R"({"cisco_default_port": "5555", "wg1_default_port": 51900})");
  const int64_t id = edge(at(1));
  std::size_t before = agent.server.request_count();
  // Neither "x" nor 0 gives a usable port, so both commands carry the defaults from the settings,
  // in the type the settings hold them: the Cisco default stays the text "5555" and the wg1
  // default the number 51900.
  EXPECT_EQ(update(id, form(at(1), {{"cisco_port", "x"}, {"wg1_port", "0"}})).json,
            said(true, kApplied));
  EXPECT_EQ(agent.commands(before),
            json::array({{{"command", "update_cisco_port"}, {"port", "5555"}},
                         {{"command", "update_wg1_port"}, {"port", 51900}}}));

  // A new address with a new port: the command goes to the new address.
  before = agent.server.request_count();
  // The Cisco and wg1 fields repeat the previous edit, so they are no change and send nothing, and
  // one command is left. The address is stored before the agent is asked; the old agent must hear
  // nothing of the move.
  EXPECT_EQ(
      update(id, form(at(2), {{"openvpn_port", "1201"}, {"cisco_port", "x"}, {"wg1_port", "0"}}))
          .json,
      said(true, kApplied));
  EXPECT_EQ(moved.commands(),
            json::array({{{"command", "update_openvpn_port"}, {"port", "1201"}}}));
  EXPECT_EQ(agent.server.request_count(), before);
  EXPECT_EQ(saved(id).ip_address, at(2));
}

TEST_P(NodeUpdateTest, AgentRepliesAndFailures) {
  // Three changed ports make three commands due, so the number of requests an agent received tells
  // how far the sync came.
  const Fields all_ports = {{"cisco_port", "1000"}, {"openvpn_port", "2000"}, {"wg1_port", "3000"}};
  // Any answer counts as synced: every command goes.
  struct Answering {
    const char* name;
    HttpReply reply;
  };
  // What counts is that the agent answered at all: neither the status nor the body decides whether
  // the sync succeeded, so even a 404 with an error in it lets the next command go.
  const Answering answers[] = {{"404", HttpReply{404, {}, "{\"error\": \"no\"}"}},
                               {"empty", HttpReply{200, {}, ""}},
                               {"not JSON", HttpReply{200, {}, "<html>"}}};
  int n = 3;
  for (const Answering& a : answers) {
    SCOPED_TRACE(a.name);
    FakeAgent agent(at(n), [&](const HttpRequest&) { return a.reply; });
    // The counter moves on inside this call, so the agent above was built with the old value and
    // the form below reaches the same address through n - 1. Each round thus has a fresh agent
    // with its own count.
    const int64_t id = edge(at(n++));
    EXPECT_EQ(update(id, form(at(n - 1), all_ports)).json, said(true, kApplied));
    EXPECT_EQ(agent.server.request_count(), 3u);
  }

  // Nothing listens, the agent drops the Cisco command, or stays silent past its 5 s: the row
  // keeps the new values and the later commands are not sent.
  const int64_t refused = edge(at(6));
  // No agent was started at this address, so the connection fails at once. Success is still true,
  // and the stored wg1 port shows that the edit was kept, although its command was the last in
  // line.
  EXPECT_EQ(update(refused, form(at(6), all_ports)).json, said(true, kAgentFailed));
  EXPECT_EQ(saved(refused).wg1_port, 3000);
  {
    FakeAgent dropping(at(7), [](const HttpRequest&) {
      HttpReply r;
      r.close_without_answer = true;
      return r;
    });
    const int64_t id = edge(at(7));
    EXPECT_EQ(update(id, form(at(7), all_ports)).json, said(true, kAgentFailed));
    // One request and no more: the Cisco command was dropped, and the OpenVPN and wg1 commands
    // behind it were not tried. The row still holds the new OpenVPN port.
    EXPECT_EQ(dropping.server.request_count(), 1u);
    EXPECT_EQ(saved(id).openvpn_port, "2000");
  }
  {
    FakeAgent silent(at(8), [](const HttpRequest&) {
      HttpReply r;
      // Longer than the 5 seconds the panel waits. The bounds below fit between the two: at least
      // 4.9 s shows that the panel did wait, and less than 6.4 s shows that it gave up before this
      // answer came. Waiting for two commands in a row would take about 10 s.
      r.delay = std::chrono::milliseconds(6500);
      return r;
    });
    const int64_t id = edge(at(8));
    const auto start = std::chrono::steady_clock::now();
    // The Cisco port is left as stored, so the OpenVPN command is the first to go and the one that
    // runs into the limit, and the wg1 command is the one held back.
    EXPECT_EQ(update(id, form(at(8), {{"openvpn_port", "2000"}, {"wg1_port", "3000"}})).json,
              said(true, kAgentFailed));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(4900));
    EXPECT_LT(took, std::chrono::milliseconds(6400));
    EXPECT_EQ(silent.server.request_count(), 1u);
  }
  EXPECT_NE(panel_log().find("Agent sync failed: "), std::string::npos) << panel_log();

  // An empty address is stored empty; the command due cannot be sent.
  const int64_t emptied = edge(at(9));
  // An empty address passes the address rules that refuse malformed ones. The Cisco port is
  // changed along with it so that a command is due; without one there would be no sync that could
  // fail.
  EXPECT_EQ(update(emptied, form("", {{"cisco_port", "1"}})).json, said(true, kAgentFailed));
  EXPECT_EQ(saved(emptied).ip_address, "");
}

TEST_P(NodeUpdateTest, RefusalsLeaveTheNodeAsItWas) {
  // Listens through the whole test so that the count of zero below means that no command was sent,
  // not that nobody was there to hear it.
  FakeAgent agent(at(10));
  const int64_t id = edge(at(10));
  struct Case {
    const char* name;
    Fields changes;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"AllowedIPs with a letter beyond f",
       {{"wg1_template_touched", "on"}, {"wg1_allowed_ips", "10.0.0.0/8, g"}},
       400,
       "Invalid WireGuard AllowedIPs format."},
      {"a scheme in capitals",
       {{"ip_address", "HTTPS://node.example.com"}},
       400,
       "Please enter ONLY the Domain or IP (Remove http:// or https://)"},
      {"a slash",
       {{"ip_address", "node.example.com/x"}},
       400,
       "Please remove \"/\" characters. Only Domain or IP allowed."},
      {"a port",
       {{"ip_address", at(10) + ":22"}},
       400,
       "Invalid Address! Use format like: node.example.com or 1.2.3.4 (No spaces or ports)"},
      {"an underscore",
       {{"ip_address", "node_1.example.com"}},
       400,
       "Invalid Address! Use format like: node.example.com or 1.2.3.4 (No spaces or ports)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fields fields = form(at(10), c.changes);
    fields.emplace_back("cisco_port", "9999");
    RouteReply reply = update(id, fields);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.json, said(false, c.message));
  }
  // A form without the name ends in 500, not 400. The Cisco port is changed in the same form, so
  // the stored 443 checked below shows that the edit was dropped as a whole.
  RouteReply nameless = update(id, form(at(10), {{"name", kDrop}, {"cisco_port", "9999"}}));
  EXPECT_EQ(nameless.status, 500);
  EXPECT_EQ(nameless.json["success"], false);
  const core::Node after = saved(id);
  EXPECT_EQ(after.name, "edge");
  EXPECT_EQ(after.cisco_port, 443);
  EXPECT_EQ(agent.server.request_count(), 0u);

  // No node has this id. The reply is an error of its own kind, and like the refusals it must not
  // keep a lock that would block the edit at the end of the test.
  RouteReply missing = update(id + 100, form(at(10)));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json, said(false, "Node not found"));
  // The lock was released on every way out.
  EXPECT_EQ(update(id, form(at(10), {{"name", "next"}})).json, said(true, kApplied));
}

TEST_P(NodeUpdateTest, EditsOfOneNodeWaitForEachOther) {
  // These three are declared before the agent whose handler refers to them, so they are destroyed
  // after it and outlive its server.
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  FakeAgent agent(at(11), [&](const HttpRequest&) {
    std::unique_lock lock(m);
    // The wait gives up the mutex while it sleeps, which is what lets the test set the flag. It
    // ends after 3 seconds in any case, so a failed check above the release cannot hang the run,
    // and that is still below the 5 seconds after which the first edit would report a failed sync.
    cv.wait_for(lock, std::chrono::milliseconds(3000), [&] { return release; });
    return HttpReply{};
  });
  const int64_t id = edge(at(11));
  auto first = std::async(std::launch::async, [&] {
    return update(id, form(at(11), {{"cisco_port", "1000"}}));
  });
  // The second edit may start once the agent has the first one's command: from then on the first
  // edit is known to be in the middle of its work. Without this wait the second could take the
  // lock first, and the order checked below would be left to chance.
  ASSERT_TRUE(tarvo::testing::eventually([&] { return agent.server.request_count() == 1; }));
  auto second = std::async(std::launch::async, [&] {
    return update(id, form(at(11), {{"cisco_port", "2000"}}));
  });
  // The second edit must still be waiting after 700 ms. That time has to stay well below the
  // agent's 3 seconds, or the first edit would finish by itself and let the second one through.
  EXPECT_FALSE(tarvo::testing::eventually([&] { return saved(id).cisco_port == 2000; },
                                          std::chrono::milliseconds(700)));
  {
    std::lock_guard lock(m);
    // Set under the mutex, so the change cannot fall between the handler's look at the flag and
    // its sleep, where the notification would be lost. The flag stays true, so the second edit's
    // command is answered without a wait.
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(first.get().json, said(true, kApplied));
  EXPECT_EQ(second.get().json, said(true, kApplied));
  // The first edit stored 1000 and the second 2000. The second ran after the first was done, so
  // its value is the one that stays.
  EXPECT_EQ(saved(id).cisco_port, 2000);
}

TARVO_ON_BOTH_ENGINES(NodeUpdateTest);

}  // namespace
}  // namespace update_pg
}  // namespace tarvo::app
