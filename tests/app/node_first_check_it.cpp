// The real tarvocore program started over node rows that say what an earlier run (or a restored
// backup) left: every node is checked at once, not a minute later, so the list tells its status
// and why from the start. One node's fake agent answers on 127.0.185.1; nothing answers for the
// other.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/proc.hpp"
#include "nodes/agent_channel.hpp"
#include "panel_root_fixture.hpp"
#include "support/eventually.hpp"
#include "support/http_server.hpp"

namespace tarvo::app {
namespace node_first_check_it {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDatabase = "/root/instance/users.db";

class NodeFirstCheckTest : public tarvo::testing::PanelRootTest {
 protected:
  std::unique_ptr<tarvo::testing::PanelProgram> serving(const std::string& name) {
    std::unique_ptr<tarvo::testing::PanelProgram> program = run(name);
    EXPECT_TRUE(program->wait_serving(port_)) << program->logs();
    return program;
  }
  // The statement's output; "" when it failed (the panel may hold the file's lock a moment).
  std::string sql(const std::string& statement) {
    proc::Result r = proc::run(
        {"sqlite3", "-cmd", ".timeout 5000", root_.path(kDatabase), statement}, {.timeout = 20});
    return r.ok() ? r.out : "";
  }
};

TEST_F(NodeFirstCheckTest, EveryNodeIsCheckedRightAfterTheStart) {
  serving("fresh")->stop();  // the schema
  sql("INSERT INTO node (name, ip_address, ssh_password, openvpn_port, protocol, status, "
      "show_main_config, display_order, communication_method) VALUES "
      "('back', '127.0.185.1', 'pw', '1194', 'udp', 'offline', 1, 1, 'direct_tcp'), "
      "('gone', '127.0.185.2', 'pw', '1194', 'udp', 'online', 1, 2, 'direct_tcp')");
  ASSERT_EQ(sql("SELECT count(*) FROM node"), "2\n");
  tarvo::testing::HttpServer agent(
      [](const tarvo::testing::HttpRequest&) {
        return tarvo::testing::HttpReply::json(R"({"sessions": []})");
      },
      "127.0.185.1", nodes::AGENT_PORT);

  const auto started = std::chrono::steady_clock::now();
  std::unique_ptr<tarvo::testing::PanelProgram> panel = serving("again");
  // The minute's check would come 55 s or more after the start.
  EXPECT_TRUE(tarvo::testing::eventually(
      [&] {
        return sql("SELECT name || ':' || status FROM node ORDER BY id") ==
               "back:online\ngone:offline\n";
      },
      30s))
      << sql("SELECT name, status, last_checked FROM node") << panel->logs();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 50s);
  EXPECT_GE(agent.request_count(), 1u);
}

}  // namespace
}  // namespace node_first_check_it
}  // namespace tarvo::app
