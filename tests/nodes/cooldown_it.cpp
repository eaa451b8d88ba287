// The transport's failure cool-down with a real silent agent on loopback: the first failure ends
// the waits behind it, every kind of agent call is then answered at once without a connection,
// commands that were not delivered mark the node for its catch-up, a status check still goes
// out, and any answer lifts the cool-down.
#include "nodes/cooldown.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/httpclient.hpp"
#include "base/timeutil.hpp"
#include "nodes/agent_channel.hpp"
#include "nodes/agent_port_command.hpp"
#include "nodes/agent_request.hpp"
#include "nodes/failure_cache.hpp"
#include "nodes/status_check.hpp"
#include "support/eventually.hpp"
#include "support/http_server.hpp"
#include "support/silent_listener.hpp"

namespace tarvo::nodes {
namespace {

using testing::HttpReply;
using testing::HttpRequest;
using testing::SilentListener;

class AgentCooldownTest : public ::testing::Test {
 protected:
  static constexpr auto kWait = std::chrono::milliseconds(800);
  void SetUp() override {
    clear_node_failure_cache();
    timeutil::use_manual_clock(1710923400);
    set_agent_wait_ceiling(kWait);
  }
  void TearDown() override {
    set_agent_wait_ceiling(std::nullopt);
    clear_node_failure_cache();
    timeutil::use_system_clock();
  }
  static pyjson::Json kill() {
    return pyjson::Json::array({{{"command", "kill"}, {"username", "ali"}}});
  }
  httpclient::Client client_;
};

TEST_F(AgentCooldownTest, AFailureEndsTheWaitsBehindItAndNoCallGoesOutInTheCooldown) {
  const std::string address = "127.0.51.2";
  SilentListener silent(address, AGENT_PORT);
  auto first = std::async(std::launch::async,
                          [&] { return client_.send(agent_command_request(address, kill())); });
  ASSERT_TRUE(testing::eventually([&] { return silent.connections() == 1; }));
  // Started while the first waits: it ends with the first one's failure, not after a wait of its
  // own (or, on a machine so slow that it starts after that failure, is not sent at all).
  std::this_thread::sleep_for(kWait / 2);
  const httpclient::Response behind = client_.send(agent_command_request(address, kill()));
  const httpclient::Response failed = first.get();
  EXPECT_EQ(failed.error, httpclient::ErrorKind::timed_out) << failed.error_text;
  EXPECT_TRUE(behind.error_text.starts_with("no answer, as another call to its agent had just "
                                            "failed: no data received") ||
              behind.error_text.starts_with("its agent failed"))
      << behind.error_text;
  const int made = silent.connections();
  EXPECT_LE(made, 2);
  EXPECT_TRUE(take_missed_changes(address));
  EXPECT_EQ(node_failure_time(address), 1710923400);

  timeutil::advance(FAILURE_COOLDOWN - 1);
  // Every kind of agent call, whatever its client: answered at once, nothing sent; only those
  // that carry a change mark the node.
  struct Call {
    const char* name;
    std::function<std::string()> make;
    bool change;
  };
  const Call calls[] = {
      {"channel batch",
       [&] {
         return send_command_to_node_agent(client_, pyjson::Json{{"ip", address}}, kill())
                    ? std::string()
                    : std::string("refused");
       },
       true},
      {"status", [&] { return agent_unanswered(client_, address).value_or(""); }, false},
      {"root request", [&] { return agent_root_request(address, std::nullopt, kWait).error_text; },
       false},
      {"port command",
       [&] { return send_agent_port_command(address, "update_cisco_port", 4443, 1, 1); }, true},
  };
  for (const Call& call : calls) {
    const auto start = std::chrono::steady_clock::now();
    const std::string failure = call.make();
    EXPECT_LT(std::chrono::steady_clock::now() - start, kWait) << call.name;
    EXPECT_FALSE(failure.empty()) << call.name;
    if (call.name != std::string("channel batch")) {
      EXPECT_EQ(failure.find("its agent failed 59 s ago with \""), 0u) << call.name << failure;
      EXPECT_NE(failure.find("and is not asked again for 60 s after a failure"), std::string::npos)
          << call.name;
    }
    EXPECT_EQ(take_missed_changes(address), call.change) << call.name;
  }
  EXPECT_EQ(silent.connections(), made);

  // A status check still asks it.
  {
    AgentProbe probe;
    EXPECT_TRUE(agent_unanswered(client_, address));
  }
  EXPECT_EQ(silent.connections(), made + 1);
  EXPECT_FALSE(take_missed_changes(address));

  // Its failure counts from its own time: the cool-down ends 60 s after it.
  timeutil::advance(FAILURE_COOLDOWN);
  EXPECT_TRUE(agent_unanswered(client_, address));
  EXPECT_EQ(silent.connections(), made + 2);
}

TEST_F(AgentCooldownTest, AnyAnswerLiftsTheCooldown) {
  const std::string address = "127.0.51.3";
  testing::HttpServer agent([](const HttpRequest&) { return HttpReply::json("{}", 503); }, address,
                            AGENT_PORT);
  record_node_failure(address, timeutil::now() - 10, "no data received");
  EXPECT_FALSE(send_command_to_node_agent(client_, pyjson::Json{{"ip", address}}, kill()));
  EXPECT_EQ(agent.request_count(), 0u);
  {
    AgentProbe probe;
    EXPECT_TRUE(agent_unanswered(client_, address));  // 503: answered, but not well
  }
  EXPECT_FALSE(node_failure_time(address));
  EXPECT_FALSE(send_command_to_node_agent(client_, pyjson::Json{{"ip", address}}, kill()));
  EXPECT_EQ(agent.request_count(), 2u);
}

}  // namespace
}  // namespace tarvo::nodes
