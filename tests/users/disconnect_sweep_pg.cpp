// The disconnect sweep on both engines: fake OpenVPN consoles of the main server (7505 and the
// extra instances' ports) on the case's first address, fake node agents on the next ones that
// report their users under "aggregated" and record the batches, and the real tarvo-agent taking
// a batch. Addresses in 127.0.233.x, a block per case and engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/agent_program.hpp"
#include "node_sync_fixture.hpp"
#include "protocols/openvpn/fake_console.hpp"
#include "protocols/openvpn/mgmt_console.hpp"
#include "support/eventually.hpp"
#include "support/standins.hpp"
#include "users/disconnect_sweep.hpp"

namespace tarvo::users {
namespace disconnect_sweep_pg {
namespace {

using namespace std::chrono_literals;
using tarvo::testing::FakeConsole;
using Lines = std::vector<std::string>;
using pyjson::Json;
using tarvo::testing::HttpReply;
using tarvo::testing::HttpRequest;

constexpr int kExtraPort = 17505;
constexpr int kNodeOnlyPort = 27505;

std::string status_of(const Lines& names) {
  Lines clients;
  for (size_t i = 0; i < names.size(); ++i) {
    clients.push_back(tarvo::testing::client_line(names[i], "198.51.100.7:51000", "10.8.0.9", "10",
                                                  "20", "1734771600", static_cast<int>(i)));
  }
  return tarvo::testing::status_reply(clients);
}

// The lines a console received, without the empty read at the client's close.
Lines received(const FakeConsole& console) {
  Lines lines = console.commands();
  std::erase(lines, "");
  return lines;
}

Lines kills(const Lines& names) {
  Lines out;
  for (const std::string& n : names) out.push_back("kill " + n + "\n");
  return out;
}

class DisconnectSweepTest : public testing::NodeSideTest {
 protected:
  void SetUp() override {
    NodeSideTest::SetUp();
    if (IsSkipped()) return;
    openvpn::reset_mgmt_console_state();
  }
  void TearDown() override {
    consoles_.clear();
    openvpn::set_local_console_host("127.0.0.1");
    openvpn::reset_mgmt_console_state();
    NodeSideTest::TearDown();
  }
  // The case's block of ten addresses (the PostgreSQL cases' in the upper half): the consoles
  // at address(0), nodes from address(1).
  void use_block(int slot) {
    block_in(233, 1 + slot * 10, 128 + slot * 10);
    openvpn::set_local_console_host(address(0));
  }
  FakeConsole& console(int port, FakeConsole::Script script) {
    consoles_.push_back(std::make_unique<FakeConsole>(address(0), port, std::move(script)));
    return *consoles_.back();
  }
  // An extra instance on `management_port`, assigned to `server`.
  void instance(int management_port, const std::string& server) {
    ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
      core::PortProtocol port;
      port.public_port = management_port - 10000;
      port.protocol = "udp";
      port.management_port = management_port;
      core::port_protocols().insert(uow, port);
      core::port_servers().add(uow, port.id, server);
    }));
  }
  // An online node at address k whose agent reports `aggregated` (a JSON text) on GET /.
  void reporting_node(int k, const std::string& aggregated, const std::string& status = "online") {
    node(k, status, /*listening=*/false);
    listen(k, [aggregated](const HttpRequest& r) {
      if (r.method == "GET") return HttpReply::json(R"({"aggregated": )" + aggregated + "}");
      return HttpReply::json(R"({"results": []})");
    });
  }
  // The user names of the kill batches agent k received, one list per batch.
  std::vector<Lines> batch_names(int k) const {
    std::vector<Lines> out;
    for (const Json& batch : batches(k)) {
      Lines names;
      for (const Json& command : batch) {
        EXPECT_EQ(command.dump(),
                  Json({{"command", "kill"}, {"username", command["username"]}}).dump());
        names.push_back(command["username"].get<std::string>());
      }
      out.push_back(names);
    }
    return out;
  }
  size_t status_reads(int k) const {
    size_t n = 0;
    auto it = agents_.find(k);
    if (it == agents_.end()) return 0;
    for (const HttpRequest& r : it->second->requests()) n += r.method == "GET";
    return n;
  }
  void sweep(const std::optional<std::set<std::string>>& only = std::nullopt) {
    disconnect_all_active_sessions_fast(database(), client_, only);
  }

  std::vector<std::unique_ptr<FakeConsole>> consoles_;
};

TEST_P(DisconnectSweepTest, EveryNameFoundIsKilledOnceOnEveryConsoleAndInEveryBatch) {
  use_block(0);
  // alice on the main server and on two nodes; bob only on the main server; carol and a name
  // with a line feed only on nodes. The header line names CLIENT_LIST after its first comma, and
  // a CLIENT_LIST line without a comma names nobody.
  FakeConsole& main =
      console(7505, FakeConsole::answering(status_of({"alice", "bob"}) + "CLIENT_LIST\r\n"));
  FakeConsole& extra = console(kExtraPort, FakeConsole::answering(""));
  FakeConsole& elsewhere = console(kNodeOnlyPort, FakeConsole::answering(""));
  instance(kExtraPort, "main");
  instance(kNodeOnlyPort, "node_1");
  reporting_node(1, R"({"alice": {"active": 1}, "carol": {"active": 2}})");
  reporting_node(2, R"({"alice": {"active": 1}, "eve\nx": {"active": 1}})");
  reporting_node(3, R"({"dave": {"active": 1}})", "offline");
  node(4, "online", /*listening=*/false, [](core::Node& n) { n.ip_address = ""; });

  sweep();

  EXPECT_NE(panel_log().find("Found 4 unique active users to disconnect."), std::string::npos)
      << panel_log();
  const Lines console_kills = kills({"alice", "bob", "carol"});
  Lines main_lines = {"status 2\n"};
  main_lines.insert(main_lines.end(), console_kills.begin(), console_kills.end());
  EXPECT_EQ(received(main), main_lines);
  EXPECT_EQ(main.accepted(), 2);  // the status read, then one conversation for every kill
  EXPECT_EQ(received(extra), console_kills);
  EXPECT_EQ(extra.accepted(), 1);
  EXPECT_EQ(elsewhere.accepted(), 0);
  const std::vector<Lines> batch = {{"alice", "bob", "carol", "eve\nx"}};
  EXPECT_EQ(batch_names(1), batch);
  EXPECT_EQ(batch_names(2), batch);
  EXPECT_EQ(requests(3), 0u);  // offline: neither read nor sent
}

TEST_P(DisconnectSweepTest, NothingFoundOpensNoConsoleAndCallsNoNode) {
  use_block(1);
  FakeConsole& main = console(7505, FakeConsole::answering(status_of({})));
  FakeConsole& extra = console(kExtraPort, FakeConsole::answering(""));
  instance(kExtraPort, "main");
  reporting_node(1, "{}");
  reporting_node(2, "null");

  sweep();

  EXPECT_EQ(received(main), Lines{"status 2\n"});
  EXPECT_EQ(extra.accepted(), 0);
  EXPECT_EQ(status_reads(1), 1u);
  EXPECT_TRUE(batches(1).empty());
  EXPECT_TRUE(batches(2).empty());
  EXPECT_EQ(panel_log().find("unique active users"), std::string::npos) << panel_log();
}

// A sub-admin's sweep: the names found outside its own users are left alone everywhere.
TEST_P(DisconnectSweepTest, ARestrictedSweepEndsOnlyTheNamedUsers) {
  use_block(2);
  FakeConsole& main = console(7505, FakeConsole::answering(status_of({"alice", "bob"})));
  reporting_node(1, R"({"carol": {}, "dora": {}})");

  sweep(std::set<std::string>{"bob", "dora", "zed"});
  EXPECT_EQ(received(main), (Lines{"status 2\n", "kill bob\n", "kill dora\n"}));
  EXPECT_EQ(batch_names(1), (std::vector<Lines>{{"bob", "dora"}}));
  EXPECT_NE(panel_log().find("Found 2 unique active users"), std::string::npos) << panel_log();

  // None of its users online: nothing is sent.
  sweep(std::set<std::string>{"zed"});
  EXPECT_EQ(main.accepted(), 3);  // the second sweep's status read only
  EXPECT_EQ(batches(1).size(), 1u);
}

TEST_P(DisconnectSweepTest, AFailingConsoleOrNodeDoesNotStopTheOthers) {
  use_block(3);
  FakeConsole& main = console(7505, FakeConsole::answering(status_of({"alice"})));
  // Accepts and never says a word: its conversation ends after the 1 s limit.
  FakeConsole& silent = console(kExtraPort, [](FakeConsole::Peer&) {});
  FakeConsole& third = console(kExtraPort + 1, FakeConsole::answering(""));
  instance(kExtraPort, "main");
  instance(kExtraPort + 1, "main");
  // A status that is not an object, one that is not a map of users, and no answer at all.
  node(1, "online", false);
  listen(1, [](const HttpRequest& r) {
    return HttpReply::json(r.method == "GET" ? "[1, 2]" : R"({"results": []})");
  });
  reporting_node(2, R"(["bob"])");
  node(3, "online", false);
  listen(3, [](const HttpRequest& r) {
    HttpReply reply = HttpReply::json(R"({"results": []})");
    reply.close_without_answer = r.method == "GET";
    return reply;
  });

  sweep();

  const std::string log = panel_log();
  EXPECT_NE(log.find("disconnect_all_active_sessions_fast: local kill via port " +
                     std::to_string(kExtraPort) + " failed: timed out"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("disconnect_all_active_sessions_fast: failed to read status from node 'n1'"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("disconnect_all_active_sessions_fast: failed to read status from node 'n2': "
                     "'list' object has no attribute 'keys'"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Could not get status from node agent at " + address(3)), std::string::npos)
      << log;
  EXPECT_EQ(received(main), (Lines{"status 2\n", "kill alice\n"}));
  EXPECT_EQ(silent.accepted(), 1);
  EXPECT_EQ(received(silent), Lines{});
  EXPECT_EQ(received(third), Lines{"kill alice\n"});
  for (int k : {1, 2, 3}) EXPECT_EQ(batch_names(k), (std::vector<Lines>{{"alice"}})) << k;
}

TEST_P(DisconnectSweepTest, ANodeListThatCannotBeReadLeavesTheMainConsole) {
  use_block(4);
  FakeConsole& main = console(7505, FakeConsole::answering(status_of({"alice"})));
  reporting_node(1, R"({"bob": {}})");
  drop_nodes();

  sweep();

  EXPECT_NE(panel_log().find("DB Error in disconnect_all_active_sessions_fast: "),
            std::string::npos)
      << panel_log();
  EXPECT_EQ(received(main), (Lines{"status 2\n", "kill alice\n"}));
  EXPECT_EQ(requests(1), 0u);
}

// The real node agent takes the batch: every name's sessions end on its own console.
TEST_P(DisconnectSweepTest, TheNodeAgentEndsTheSessionsOfEveryNameInTheBatch) {
  use_block(5);
  tarvo::testing::Standins standins(std::vector<std::string>{"occtl", "kill", "wg", "systemctl"});
  FakeConsole& main = console(7505, FakeConsole::answering(status_of({"alice"})));
  // The agent's own console, at address(2); the agent itself at address(1).
  FakeConsole agent_console(address(2), 7505, FakeConsole::answering(status_of({"bob"})));
  node(1, "online", /*listening=*/false);
  root().write("/agent/tmp/agent.json", R"({"listen_address": ")" + address(1) +
                                            R"(", "port": 7506, "main_server": "127.0.0.1", )" +
                                            R"("openvpn_console_host": ")" + address(2) + R"("})");
  agent::Program agent(root().path("/agent"), root().path("/agent/tmp/agent.json"));
  ASSERT_TRUE(agent.started());
  httpclient::Request probe;
  probe.url = nodes::agent_url(address(1), "/");
  probe.connect_timeout = 5s;
  ASSERT_TRUE(tarvo::testing::eventually([&] { return client_.send(probe).status == 200; }, 60s))
      << root().read("/agent/tmp/agent.err");

  sweep();

  // bob was reported by the agent from its console; both names end there.
  Lines agent_kills = received(agent_console);
  std::erase(agent_kills, "status 2\n");
  EXPECT_EQ(agent_kills, kills({"alice", "bob"})) << root().read("/agent/tmp/agent.err");
  EXPECT_EQ(received(main), (Lines{"status 2\n", "kill alice\n", "kill bob\n"}));
}

TARVO_ON_BOTH_ENGINES(DisconnectSweepTest);

}  // namespace
}  // namespace disconnect_sweep_pg
}  // namespace tarvo::users
