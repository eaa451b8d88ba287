// The real tarvo-agent program with a node secret obeys only requests the panel signed with it:
// an unsigned, a wrongly signed, an out-of-time and a replayed command are each refused with the
// JSON 403 and change nothing, while the panel's own commands through the node transport go
// through. An agent without a secret file still takes the panel's requests by address alone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/httpclient.hpp"
#include "base/proc.hpp"
#include "core/model/servers.hpp"
#include "db/schema.hpp"
#include "nodes/agent_channel.hpp"
#include "nodes/agent_secrets.hpp"
#include "nodes/agent_signature.hpp"
#include "nodes/cooldown.hpp"
#include "support/db_engines.hpp"
#include "support/eventually.hpp"

namespace tarvo::agent {
namespace signed_requests_it {
namespace {

using namespace std::chrono_literals;
using pyjson::Json;

constexpr const char* kSigned = "127.0.107.20";
constexpr const char* kOld = "127.0.107.21";
constexpr const char* kDripped = "127.0.107.22";
const std::string kSecret(64, 'a');

std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The command whose trace is a file: the client-config file of `user`.
Json ccd_command(const std::string& user) {
  return Json::array({{{"command", "upload_ccd"}, {"username", user}, {"content", "push x\n"}}});
}

httpclient::Request command_request(const std::string& address, const Json& commands) {
  return nodes::agent_command_request(address, commands);
}

// Signs as the panel does, with the given secret and time.
void sign(httpclient::Request& request, const std::string& secret,
          std::optional<std::int64_t> time = std::nullopt) {
  const httpclient::Headers headers = nodes::agent_signature_headers(request, secret, time);
  for (const auto& [name, value] : headers.fields()) request.headers.add(name, value);
}

// A forged command POST from the main server's address (the test's own, 127.0.0.1): a timely
// stamp and a fresh nonce, signatures of zeros, and a chunked body that comes a KiB a second
// for as long as the test lets it.
class Drip {
 public:
  explicit Drip(const std::string& address) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(7506);
    ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    const std::string zeros(64, '0');
    const std::string head =
        "POST /api/execute_commands HTTP/1.1\r\nHost: agent\r\nContent-Type: "
        "application/json\r\nTransfer-Encoding: chunked\r\n" +
        std::string(nodes::AGENT_TIME_HEADER) + ": " + std::to_string(now()) + "\r\n" +
        nodes::AGENT_NONCE_HEADER + ": " + crypto::token_hex(16) + "\r\n" +
        nodes::AGENT_HEAD_SIGNATURE_HEADER + ": " + zeros + "\r\n" + nodes::AGENT_SIGNATURE_HEADER +
        ": " + zeros + "\r\n\r\n";
    open_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && send(head);
  }
  ~Drip() { ::close(fd_); }

  bool opened() const { return open_; }
  // Takes what the agent has answered so far; while it has said nothing, sends the next KiB.
  void next() {
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
      answer_.append(buffer, static_cast<std::size_t>(n));
    }
    if (answer_.empty() && n != 0) send("400\r\n" + std::string(1024, 'x') + "\r\n");
  }
  std::string answer() const { return answer_; }

 private:
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  int fd_ = -1;
  bool open_ = false;
  std::string answer_;
};

class AgentSignedRequestsTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    db::create_all(database(), core::server_tables());
  }
  void TearDown() override {
    nodes::clear_agent_signing();
    for (int pid : pids_) ::kill(pid, SIGTERM);
    EngineTest::TearDown();
  }

  // The agent on `address`, its settings in /tmp/<name>/ with the secret beside them when given;
  // waits until it answers.
  void start_agent(const std::string& name, const std::string& address, const std::string& secret) {
    const std::string dir = "/tmp/" + name;
    root().write(dir + "/agent.json", R"({"listen_address": ")" + address +
                                          R"(", "port": 7506, "main_server": "127.0.0.1"})");
    if (!secret.empty()) root().write(dir + "/agent.key", secret + "\n");
    proc::Detached agent =
        proc::start_detached({TARVO_AGENT_PROGRAM, "--config", root().path(dir + "/agent.json")},
                             {.env = {{"TARVO_ROOT", root().dir()}}}, dir + "/agent.log");
    ASSERT_GT(agent.pid, 0) << agent.error;
    pids_.push_back(agent.pid);
    httpclient::Client client;
    httpclient::Request probe;
    probe.url = nodes::agent_url(address, "/");
    probe.method = "POST";
    probe.body = "{}";
    // The start under the sanitizers takes a moment; any answer will do.
    // Asked until it answers, past the failure cool-down its first misses start.
    tarvo::nodes::AgentProbe until_it_answers;
    ASSERT_TRUE(testing::eventually([&] { return client.send(probe).answered(); }, 60s))
        << root().read(dir + "/agent.log");
  }

  core::Node add_node(const std::string& address, std::optional<std::string> secret) {
    core::Node node;
    node.name = "edge";
    node.ip_address = address;
    node.ssh_password = "pw";
    node.agent_secret = std::move(secret);
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::nodes().insert(uow, node); }));
    return node;
  }

  bool has_ccd(const std::string& user) { return root().exists("/etc/openvpn/server/ccd/" + user); }

  std::vector<int> pids_;
};

// The 403 names the check that failed, and its Date the node's clock.
void expect_refused(const httpclient::Response& response, const std::string& what,
                    const std::string& check) {
  EXPECT_EQ(response.status, 403) << what << ": " << response.error_text << response.body;
  EXPECT_EQ(response.body,
            R"({"success": false, "message": "Forbidden", "refused": ")" + check + R"("})")
      << what;
  EXPECT_TRUE(response.headers.contains("Date")) << what;
}

TEST_P(AgentSignedRequestsTest, RefusesWhatThePanelDidNotSignAndTakesWhatItDid) {
  ASSERT_NO_FATAL_FAILURE(start_agent("signed", kSigned, kSecret));
  httpclient::Client client;

  struct Case {
    const char* what;
    std::optional<std::string> secret;  // nothing: unsigned
    std::int64_t skew;
    const char* check;
  };
  const Case cases[] = {
      {"unsigned", std::nullopt, 0, "unsigned"},
      {"another secret", std::string(64, 'b'), 0, "signature"},
      {"stamped 61 s ago", kSecret, -61, "time_window"},
      {"stamped 61 s ahead", kSecret, 61, "time_window"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string user = "u" + std::to_string(n++);
    httpclient::Request request = command_request(kSigned, ccd_command(user));
    if (c.secret) sign(request, *c.secret, now() + c.skew);
    expect_refused(client.send(request), c.what, c.check);
    EXPECT_FALSE(has_ccd(user)) << c.what;
  }
  // A head signed rightly with a body of the signed length that is not the one signed: the
  // body's own signature refuses it once it is in.
  httpclient::Request altered = command_request(kSigned, ccd_command("altered"));
  sign(altered, kSecret);
  altered.body = command_request(kSigned, ccd_command("alterex")).body;
  expect_refused(client.send(altered), "altered body", "signature");
  EXPECT_FALSE(has_ccd("alterex"));

  // A signed request goes through once; the same request again is refused.
  httpclient::Request once = command_request(kSigned, ccd_command("first"));
  sign(once, kSecret);
  httpclient::Response first = client.send(once);
  EXPECT_EQ(first.status, 200) << first.body;
  ASSERT_TRUE(std::filesystem::remove(root().path("/etc/openvpn/server/ccd/first")));
  expect_refused(client.send(once), "replayed", "replay");
  EXPECT_FALSE(has_ccd("first"));

  // The panel's own commands through the node transport, and its status read, are signed.
  core::Node node = add_node(kSigned, kSecret);
  nodes::install_agent_signing(database());
  EXPECT_TRUE(nodes::send_command_to_node_agent(client, node, ccd_command("panel")));
  EXPECT_TRUE(has_ccd("panel"));
  EXPECT_TRUE(nodes::send_command_to_node_agent(client, node, ccd_command("again")));
  EXPECT_TRUE(has_ccd("again"));
  httpclient::Request status;
  status.url = nodes::agent_url(kSigned, "");
  EXPECT_EQ(client.send(status).status, 200);
}

// Nothing unsigned holds the room of the bodies: four forged drips at once leave the panel's
// commands answered at once, and each drip is refused at its head.
TEST_P(AgentSignedRequestsTest, ForgedDripsLeaveThePanelsCommandsTheirRoom) {
  ASSERT_NO_FATAL_FAILURE(start_agent("drips", kDripped, kSecret));
  add_node(kDripped, kSecret);
  nodes::install_agent_signing(database());

  std::vector<std::unique_ptr<Drip>> drips;
  for (int i = 0; i < 4; ++i) {
    drips.push_back(std::make_unique<Drip>(kDripped));
    ASSERT_TRUE(drips.back()->opened());
  }
  std::atomic<bool> dripping = true;
  std::thread dripper([&] {
    while (dripping) {
      std::this_thread::sleep_for(1s);
      for (auto& drip : drips) drip->next();
    }
  });
  // The drips have begun their bodies.
  std::this_thread::sleep_for(1200ms);

  httpclient::Client client;
  const Json ping = Json::array({{{"command", "ping"}}});
  std::chrono::milliseconds slowest{0};
  for (int i = 0; i < 4; ++i) {
    const auto start = std::chrono::steady_clock::now();
    httpclient::Response reply = client.send(command_request(kDripped, ping));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    EXPECT_EQ(reply.status, 200) << reply.body;
    slowest = std::max(slowest, took);
  }
  std::fprintf(stderr, "the slowest of 4 signed commands during 4 forged drips: %lld ms\n",
               static_cast<long long>(slowest.count()));
  EXPECT_LT(slowest, 1s);

  dripping = false;
  dripper.join();
  for (auto& drip : drips) {
    drip->next();
    EXPECT_TRUE(drip->answer().starts_with("HTTP/1.1 403 ")) << drip->answer();
    EXPECT_NE(drip->answer().find(R"("refused": "signature")"), std::string::npos)
        << drip->answer();
  }
}

TEST_P(AgentSignedRequestsTest, AnAgentWithoutASecretStillAnswersThePanel) {
  ASSERT_NO_FATAL_FAILURE(start_agent("old", kOld, ""));
  httpclient::Client client;
  // Unsigned, as the panel sends to a node it holds no secret for.
  core::Node node = add_node(kOld, std::nullopt);
  nodes::install_agent_signing(database());
  EXPECT_TRUE(nodes::send_command_to_node_agent(client, node, ccd_command("plain")));
  EXPECT_TRUE(has_ccd("plain"));
  // Signed, as the panel sends once it holds a secret the node's agent has not read yet.
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
    core::Node before = node;
    node.agent_secret = kSecret;
    core::nodes().update_changed(uow, node, before);
  }));
  EXPECT_TRUE(nodes::send_command_to_node_agent(client, node, ccd_command("signed")));
  EXPECT_TRUE(has_ccd("signed"));
}

INSTANTIATE_TEST_SUITE_P(Sqlite, AgentSignedRequestsTest, ::testing::Values(db::Engine::sqlite),
                         testing::engine_name);

}  // namespace
}  // namespace signed_requests_it
}  // namespace tarvo::agent
