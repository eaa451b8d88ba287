#include "nodes/agent_channel.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "base/timeutil.hpp"
#include "nodes/failure_cache.hpp"
#include "support/http_server.hpp"

namespace tarvo::nodes {
namespace {

using testing::HttpReply;
using testing::HttpRequest;

class AgentChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_node_failure_cache();
    timeutil::use_manual_clock(1710923400);
  }
  void TearDown() override {
    set_agent_send_hooks({});
    timeutil::use_system_clock();
  }

  core::Node node_at(const std::string& address) {
    core::Node node;
    node.ip_address = address;
    return node;
  }

  // Tests run in parallel, so each listens on an address of its own.
  void start_agent(const std::string& address) {
    agent_ = std::make_unique<testing::HttpServer>(
        [this](const HttpRequest&) {
          return HttpReply::json(R"({"results": [{"success": false}]})", status_);
        },
        address, AGENT_PORT);
  }

  httpclient::Client client_;
  int status_ = 200;
  std::unique_ptr<testing::HttpServer> agent_;
};

TEST_F(AgentChannelTest, BatchesArePostedAndAnyTwoHundredCounts) {
  start_agent("127.0.50.2");
  pyjson::Json commands = pyjson::Json::array({{{"command", "kill"}, {"username", "ali"}}});
  EXPECT_TRUE(send_command_to_node_agent(client_, node_at("127.0.50.2"), commands));
  ASSERT_EQ(agent_->request_count(), 1u);
  HttpRequest sent = agent_->requests()[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/api/execute_commands");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(pyjson::loads(sent.body), pyjson::Json({{"commands", commands}}));

  // A record's "ip" is its agent address; an empty list still goes out.
  EXPECT_TRUE(send_command_to_node_agent(client_, pyjson::Json{{"ip", "127.0.50.2"}},
                                         pyjson::Json::array()));
  EXPECT_EQ(pyjson::loads(agent_->requests()[1].body),
            pyjson::Json({{"commands", pyjson::Json::array()}}));
  // Not a list: nothing is sent.
  EXPECT_FALSE(send_command_to_node_agent(client_, node_at("127.0.50.2"), {{"command", "x"}}));
  EXPECT_FALSE(send_command_to_node_agent(client_, node_at(""), pyjson::Json::array()));
  EXPECT_EQ(agent_->request_count(), 2u);
}

TEST_F(AgentChannelTest, FailuresStartTheCooldownButRefusalsDoNot) {
  start_agent("127.0.50.22");
  status_ = 500;
  EXPECT_FALSE(send_command_to_node_agent(client_, node_at("127.0.50.22"), pyjson::Json::array()));
  EXPECT_FALSE(node_failure_time("127.0.50.22"));
  EXPECT_FALSE(send_command_to_node_agent(client_, node_at("127.0.50.22"), pyjson::Json::array()));
  EXPECT_EQ(agent_->request_count(), 2u);

  // Nothing listens on 127.0.50.23: the address cools down for 60 s from before the attempt.
  core::Node down = node_at("127.0.50.23");
  EXPECT_FALSE(send_command_to_node_agent(client_, down, pyjson::Json::array()));
  EXPECT_EQ(node_failure_time("127.0.50.23"), 1710923400);
  EXPECT_TRUE(in_failure_cooldown("127.0.50.23", 1710923459.9));
  EXPECT_FALSE(in_failure_cooldown("127.0.50.23", 1710923460));

  // A later success clears the entry.
  status_ = 200;
  record_node_failure("127.0.50.22", 1710923400 - 61);
  EXPECT_TRUE(send_command_to_node_agent(client_, node_at("127.0.50.22"), pyjson::Json::array()));
  EXPECT_FALSE(node_failure_time("127.0.50.22"));
  record_node_failure("127.0.50.22", 1710923400 - 59.9);
  EXPECT_FALSE(send_command_to_node_agent(client_, node_at("127.0.50.22"), pyjson::Json::array()));
}

TEST_F(AgentChannelTest, TrackingHooksSeeEverySend) {
  start_agent("127.0.50.12");
  std::vector<std::pair<std::string, bool>> seen;
  set_agent_send_hooks(
      {[](const std::string& address, const pyjson::Json&) { return pyjson::Json(address); },
       [&](const pyjson::Json& tracked, bool delivered) {
         seen.emplace_back(tracked.get<std::string>(), delivered);
       }});
  send_command_to_node_agent(client_, node_at("127.0.50.12"), pyjson::Json::array());
  send_command_to_node_agent(client_, node_at("127.0.50.13"), pyjson::Json::array());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(std::string("127.0.50.12"), true));
  EXPECT_EQ(seen[1], std::make_pair(std::string("127.0.50.13"), false));
}

TEST(SafeNodeRequestTest, BodyWhateverTheStatusNothingOnFailure) {
  testing::HttpServer raw(
      [](const HttpRequest& r) {
        return HttpReply{404, {}, "no " + r.body};
      },
      "127.0.50.4", 7505);
  EXPECT_EQ(safe_node_request("127.0.50.4", "status"), "no status");
  EXPECT_EQ(safe_node_request("127.0.50.5", "status", 0.5), std::nullopt);
}

}  // namespace
}  // namespace tarvo::nodes
