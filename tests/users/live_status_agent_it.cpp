// One node agent's per-user status over real HTTP on loopback: answers, failures and limits.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "base/log.hpp"
#include "nodes/agent_channel.hpp"
#include "support/http_server.hpp"
#include "support/temp_root.hpp"
#include "users/live_status.hpp"

namespace tarvo::users {
namespace {

using pyjson::Json;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpServer;

constexpr const char* kStatus = R"({"sessions": [], "aggregated": {"alice": {"active": 2,
    "bytes": 10}}, "detailed": {"alice": {"openvpn": {"active": 1}, "l2tp": {"active": 1}}}})";

class AgentStatusTest : public tarvo::testing::TempRootTest {
 protected:
  void SetUp() override { log::setup_panel_log(root_.path("/panel.log")); }
  void TearDown() override { log::reset_for_tests(); }

  // Each case has an address of its own: cases run in parallel.
  static std::string address(int k) { return "127.0.152." + std::to_string(k); }
  static core::Node node_at(const std::string& address) {
    core::Node node;
    node.name = "n";
    node.ip_address = address;
    return node;
  }
  Json status(const std::string& address, bool aggregated = true,
              const AgentStatusLimits& limits = {}) {
    return get_all_users_status_from_node(client_, node_at(address), aggregated, limits);
  }
  std::string panel_log() { return root_.read("/panel.log"); }

  httpclient::Client client_;
};

TEST_F(AgentStatusTest, AggregatedOrDetailedMember) {
  HttpServer agent([](const HttpRequest&) { return HttpReply::json(kStatus); }, address(1),
                   nodes::AGENT_PORT);
  EXPECT_EQ(status(address(1)), Json::parse(R"({"alice": {"active": 2, "bytes": 10}})"));
  EXPECT_EQ(status(address(1), false),
            Json::parse(R"({"alice": {"openvpn": {"active": 1}, "l2tp": {"active": 1}}})"));
  ASSERT_EQ(agent.request_count(), 2u);
  EXPECT_EQ(agent.requests()[0].method, "GET");
  EXPECT_EQ(agent.requests()[0].path, "/");
  EXPECT_EQ(panel_log(), "");
}

TEST_F(AgentStatusTest, BlankAndErrorAnswersGiveNothingQuietly) {
  HttpReply reply;
  HttpServer agent([&reply](const HttpRequest&) { return reply; }, address(2), nodes::AGENT_PORT);
  for (const HttpReply& r :
       {HttpReply::json(""), HttpReply::json(" \r\n\t "), HttpReply::json(kStatus, 500),
        HttpReply::json("", 204), HttpReply::json(R"({"aggregated": {}})")}) {
    reply = r;
    EXPECT_EQ(status(address(2), false), Json::object()) << r.status << " " << r.body;
  }
  EXPECT_EQ(panel_log(), "");
}

TEST_F(AgentStatusTest, FailuresAreWarnedAndGiveNothing) {
  HttpServer broken([](const HttpRequest&) { return HttpReply::json("<html>oops</html>"); },
                    address(3), nodes::AGENT_PORT);
  EXPECT_EQ(status(address(3)), Json::object());
  EXPECT_NE(panel_log().find("Could not get status from node agent at " + address(3) + ": "),
            std::string::npos);

  // Nothing listens there: refused at once.
  EXPECT_EQ(status(address(4)), Json::object());
  EXPECT_NE(panel_log().find("Could not get status from node agent at " + address(4) + ": "),
            std::string::npos)
      << panel_log();
}

TEST_F(AgentStatusTest, SilentAgentEndsAtTheReadLimit) {
  HttpReply silent;
  silent.delay = std::chrono::seconds(3);
  HttpServer agent([silent](const HttpRequest&) { return silent; }, address(5), nodes::AGENT_PORT);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(
      status(address(5), true, {std::chrono::milliseconds(500), std::chrono::milliseconds(300)}),
      Json::object());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_NE(panel_log().find("Could not get status from node agent at " + address(5) + ": "),
            std::string::npos);
  // One attempt, no retry.
  EXPECT_EQ(agent.request_count(), 1u);
}

TEST_F(AgentStatusTest, ReplyThatIsNoObjectReachesTheCaller) {
  HttpServer agent([](const HttpRequest&) { return HttpReply::json("[1, 2]"); }, address(6),
                   nodes::AGENT_PORT);
  EXPECT_THROW(status(address(6)), std::runtime_error);
}

}  // namespace
}  // namespace tarvo::users
