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
#include "support/eventually.hpp"
#include "support/http_server.hpp"
#include "support/panel_program.hpp"
#include "support/temp_root.hpp"

namespace tarvo::app {
namespace node_first_check_it {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDatabase = "/root/instance/users.db";

class NodeFirstCheckTest : public testing::TempRootTest {
 protected:
  void SetUp() override {
    port_ = testing::free_port();
    ASSERT_GT(port_, 0);
    env_["TARVO_INSTALL_FILE"] = testing::loopback_install_file(root_, TARVOCORE_PROGRAM);
  }
  std::unique_ptr<testing::PanelProgram> run(const std::string& name) {
    auto program = std::make_unique<testing::PanelProgram>(
        root_, port_, name, env_, std::vector<std::string>{}, TARVOCORE_PROGRAM);
    EXPECT_TRUE(program->wait_serving(port_)) << program->logs();
    return program;
  }
  // The statement's output; "" when it failed (the panel may hold the file's lock a moment).
  std::string sql(const std::string& statement) {
    proc::Result r = proc::run(
        {"sqlite3", "-cmd", ".timeout 5000", root_.path(kDatabase), statement}, {.timeout = 20});
    return r.ok() ? r.out : "";
  }

  int port_ = -1;
  std::map<std::string, std::string> env_;
};

TEST_F(NodeFirstCheckTest, EveryNodeIsCheckedRightAfterTheStart) {
  run("fresh")->stop();  // the schema
  sql("INSERT INTO node (name, ip_address, ssh_password, openvpn_port, protocol, status, "
      "show_main_config, display_order, communication_method) VALUES "
      "('back', '127.0.185.1', 'pw', '1194', 'udp', 'offline', 1, 1, 'direct_tcp'), "
      "('gone', '127.0.185.2', 'pw', '1194', 'udp', 'online', 1, 2, 'direct_tcp')");
  ASSERT_EQ(sql("SELECT count(*) FROM node"), "2\n");
  testing::HttpServer agent(
      [](const testing::HttpRequest&) { return testing::HttpReply::json(R"({"sessions": []})"); },
      "127.0.185.1", nodes::AGENT_PORT);

  const auto started = std::chrono::steady_clock::now();
  std::unique_ptr<testing::PanelProgram> panel = run("again");
  // The minute's check would come 55 s or more after the start.
  EXPECT_TRUE(testing::eventually(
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
