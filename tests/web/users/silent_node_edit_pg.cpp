// A node whose agent takes the connection and never answers, met by user edits over the panel's
// real HTTP on both engines: the first edit waits once for it and names it, the later calls of
// that edit and a second edit within the minute do not wait at all, and once the node answers a
// status check again the change it missed reaches it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/timeutil.hpp"
#include "core/model/servers.hpp"
#include "nodes/agent_channel.hpp"
#include "nodes/agent_cooldown.hpp"
#include "nodes/status_check.hpp"
#include "support/http_server.hpp"
#include "support/user_route_fixture.hpp"
#include "users/away_nodes.hpp"

namespace tarvo::app {
namespace silent_node_edit_pg {
namespace {

using tarvo::testing::HttpReply;
using tarvo::testing::HttpRequest;
using tarvo::testing::HttpServer;
using Clock = std::chrono::steady_clock;

// An agent that takes every connection and never reads or answers (a hung agent, a host half
// down), counting the connections.
class SilentAgent {
 public:
  explicit SilentAgent(const std::string& address) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(nodes::AGENT_PORT);
    ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener_, 16) != 0) {
      ::close(listener_);
      throw std::runtime_error("cannot listen on " + address);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~SilentAgent() {
    stop_ = true;
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(listener_);
  }
  int connections() const {
    std::lock_guard guard(lock_);
    return static_cast<int>(held_.size());
  }

 private:
  void run() {
    while (!stop_) {
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, 20) <= 0) continue;
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard guard(lock_);
      held_.push_back(fd);
    }
  }
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex lock_;
  std::vector<int> held_;
  std::thread thread_;
};

class SilentNodeEditTest : public testing::UserRouteTest {
 protected:
  static constexpr auto kWait = std::chrono::seconds(2);

  void SetUp() override {
    UserRouteTest::SetUp();
    if (IsSkipped()) return;
    nodes::set_agent_wait_ceiling(kWait);
    users::forget_node_answers();
    nodes::set_node_answering_hook(
        [this](int64_t node_id) { users::catch_up_node_if_away(database(), client_, node_id); });
  }
  void before_stop() override {
    nodes::set_node_answering_hook(nullptr);
    settle();
    nodes::set_agent_wait_ceiling(std::nullopt);
    users::forget_node_answers();
  }
  static void settle() {
    EXPECT_TRUE(tarvo::testing::eventually([] { return users::node_catch_ups_in_flight() == 0; },
                                           std::chrono::seconds(60)));
  }
  std::string address() const {
    return engine() == db::Engine::sqlite ? "127.0.77.11" : "127.0.77.12";
  }
  int64_t add_node() {
    core::Node row;
    row.name = "n1";
    row.ip_address = address();
    row.status = "online";
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::nodes().insert(uow, row); }));
    return row.id;
  }
  // The edit form of `name` sent over HTTP with new notes (the user kept on node `id` with its
  // OpenVPN on), with how long it took.
  std::pair<testing::RouteReply, Clock::duration> edit_notes(const std::string& name, int64_t id,
                                                             const std::string& notes) {
    const auto start = Clock::now();
    testing::RouteReply reply =
        call("POST", "/edit_user/" + name, admin(),
             {{"notes", notes}, {"enable_openvpn", "on"}, {"selected_nodes", std::to_string(id)}});
    return {reply, Clock::now() - start};
  }
  // An agent that answers every request.
  std::unique_ptr<HttpServer> answering_agent() {
    return std::make_unique<HttpServer>(
        [](const HttpRequest&) { return HttpReply::json(R"({"results": []})"); }, address(),
        nodes::AGENT_PORT);
  }
  // Whether the agent was told to enable the user.
  static bool enabled(const HttpServer& agent, const std::string& name) {
    for (const HttpRequest& request : agent.requests()) {
      if (request.body.find(R"("command": "enable_user", "username": ")" + name + "\"") !=
          std::string::npos) {
        return true;
      }
    }
    return false;
  }
};

TEST_P(SilentNodeEditTest, ASilentNodeCostsOneWaitThenNoneAndIsCaughtUpWhenItAnswers) {
  const int64_t id = add_node();
  user("ann", std::nullopt, [&](core::User& u) { u.allowed_nodes = std::to_string(id); });

  // Seen answering once: what it is sent later is what it missed, not a first catch-up.
  {
    std::unique_ptr<HttpServer> agent = answering_agent();
    EXPECT_EQ(nodes::probe_and_update_node_status(database(), id).status, "online");
    settle();
    EXPECT_TRUE(enabled(*agent, "ann"));
  }

  auto silent = std::make_unique<SilentAgent>(address());
  auto [first, first_took] = edit_notes("ann", id, "one");
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string named = "Node n1 was not reached (";
  EXPECT_NE(first.json.dump().find(named), std::string::npos) << first.body;
  EXPECT_NE(first.json.dump().find("no data received"), std::string::npos) << first.body;
  EXPECT_EQ(reload("ann").notes, "one");
  // One call waited for it; every later call of the edit went past it at once.
  EXPECT_EQ(silent->connections(), 1);
  EXPECT_GE(first_took, kWait);

  timeutil::advance(30);
  auto [second, second_took] = edit_notes("ann", id, "two");
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_NE(second.json.dump().find(named), std::string::npos) << second.body;
  EXPECT_EQ(reload("ann").notes, "two");
  EXPECT_EQ(silent->connections(), 1);
  EXPECT_LT(second_took, kWait);

  // Back, and still within the cool-down: nothing is sent to it until the status check, which
  // asks it anyway, finds it answering; then the node is brought up to date.
  silent.reset();
  std::unique_ptr<HttpServer> back = answering_agent();
  EXPECT_EQ(edit_notes("ann", id, "three").first.status, 200);
  EXPECT_EQ(back->request_count(), 0u);
  EXPECT_EQ(nodes::probe_and_update_node_status(database(), id).status, "online");
  settle();
  EXPECT_TRUE(enabled(*back, "ann"));
}

TARVO_ON_BOTH_ENGINES(SilentNodeEditTest);

}  // namespace
}  // namespace silent_node_edit_pg
}  // namespace tarvo::app
