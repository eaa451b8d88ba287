#include "protocols/openvpn/sessions.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "core/model/servers.hpp"
#include "db/schema.hpp"
#include "protocols/openvpn/fake_console.hpp"
#include "protocols/openvpn/mgmt_console.hpp"
#include "support/db_engines.hpp"
#include "support/session_records.hpp"

namespace tarvo::openvpn {
namespace sessions_pg {
namespace {

using tarvo::testing::FakeConsole;

class OpenvpnSessionsTest : public tarvo::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    reset_mgmt_console_state();
    log::setup_panel_log(root().path("/panel.log"));
  }
  void TearDown() override {
    consoles_.clear();
    reset_mgmt_console_state();
    set_local_console_host("127.0.0.1");
    log::reset_for_tests();
    EngineTest::TearDown();
  }
  // Each case and engine on its own loopback address.
  void use_host(int last_octet) {
    host_ = "127.0.90." + std::to_string(last_octet + (engine() == db::Engine::postgres ? 100 : 0));
    set_local_console_host(host_);
  }
  // A console on `port` with one client named `name`.
  FakeConsole& console(int port, const std::string& name) {
    auto& slot = consoles_[port];
    slot = std::make_unique<FakeConsole>(
        host_, port,
        FakeConsole::replying(tarvo::testing::status_reply({tarvo::testing::client_line(
            name, "203.0.113.9:40000", "10.8.0.9", "1", "2", "1734771600", port)})));
    return *slot;
  }
  void add_instance(int management_port, const std::vector<std::string>& servers,
                    bool active = true) {
    ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
      core::PortProtocol port{.public_port = 1195 + next_++,
                              .protocol = "udp",
                              .management_port = management_port,
                              .is_active = active};
      core::port_protocols().insert(uow, port);
      for (const std::string& server : servers) core::port_servers().add(uow, port.id, server);
    }));
  }
  // The records the main server's consoles give now.
  std::vector<pyjson::Json> records() {
    return tarvo::testing::records_of(get_local_openvpn_clients(database()), openvpn_client_record);
  }
  std::vector<std::string> names(const std::vector<pyjson::Json>& records) {
    std::vector<std::string> out;
    for (const pyjson::Json& r : records) {
      out.push_back(r["username"].get<std::string>() + "@" +
                    std::to_string(r["mgmt_port"].get<int>()));
    }
    return out;
  }

  std::string host_;
  std::map<int, std::unique_ptr<FakeConsole>> consoles_;
  int next_ = 0;
};

TEST_P(OpenvpnSessionsTest, ReadsTheMainConsoleAndEachExtraConsoleOfMainOnce) {
  use_host(40);
  db::create_all(database(), core::server_tables());
  add_instance(7506, {"main", "node_1"});
  add_instance(7505, {"main"});         // the main console named again: read once
  add_instance(0, {"main"});            // no console
  add_instance(7507, {"node_1"});       // a node's instance only
  add_instance(7508, {"main"}, false);  // inactive instances are read all the same
  FakeConsole& main = console(7505, "alice");
  console(7506, "bob");
  FakeConsole& node_only = console(7507, "carol");
  console(7508, "dave");
  std::vector<pyjson::Json> read = records();
  EXPECT_EQ(names(read), (std::vector<std::string>{"alice@7505", "bob@7506", "dave@7508"}));
  EXPECT_EQ(read[1]["protocol"], "OVPN_Local_7506");
  EXPECT_EQ(read[1]["session_id"], 7506);
  EXPECT_EQ(main.accepted(), 1);
  EXPECT_EQ(node_only.accepted(), 0);
}

TEST_P(OpenvpnSessionsTest, WithoutExtraInstancesOnlyTheMainConsoleIsRead) {
  use_host(41);
  db::create_all(database(), core::server_tables());
  add_instance(7506, {"node_2"});
  console(7505, "alice");
  FakeConsole& other = console(7506, "bob");
  EXPECT_EQ(names(records()), std::vector<std::string>{"alice@7505"});
  EXPECT_EQ(other.accepted(), 0);
}

TEST_P(OpenvpnSessionsTest, DatabaseFailureReadsNoConsole) {
  use_host(42);  // the tables were never made
  FakeConsole& main = console(7505, "alice");
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(main.accepted(), 0);
}

TEST_P(OpenvpnSessionsTest, AConsoleThatCannotBeReadAddsNothing) {
  use_host(43);
  db::create_all(database(), core::server_tables());
  add_instance(7509, {"main"});  // nothing listens there
  console(7505, "alice");
  EXPECT_EQ(names(records()), std::vector<std::string>{"alice@7505"});
}

TARVO_ON_BOTH_ENGINES(OpenvpnSessionsTest);

}  // namespace
}  // namespace sessions_pg
}  // namespace tarvo::openvpn
