// The real tarvo-agent program with a node secret obeys only requests the panel signed with it:
// an unsigned, a wrongly signed, an out-of-time and a replayed command are each refused with the
// JSON 403 and change nothing, while the panel's own commands through the node transport go
// through. An agent without a secret file still takes the panel's requests by address alone.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/httpclient.hpp"
#include "base/proc.hpp"
#include "core/model/servers.hpp"
#include "db/schema.hpp"
#include "nodes/agent_channel.hpp"
#include "nodes/agent_secrets.hpp"
#include "nodes/agent_signature.hpp"
#include "support/db_engines.hpp"
#include "support/eventually.hpp"

namespace tarvo::agent {
namespace signed_requests_it {
namespace {

using namespace std::chrono_literals;
using pyjson::Json;

constexpr const char* kSigned = "127.0.107.20";
constexpr const char* kOld = "127.0.107.21";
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

void expect_refused(const httpclient::Response& response, const std::string& what) {
  EXPECT_EQ(response.status, 403) << what << ": " << response.error_text << response.body;
  EXPECT_EQ(response.body, R"({"success": false, "message": "Forbidden"})") << what;
}

TEST_P(AgentSignedRequestsTest, RefusesWhatThePanelDidNotSignAndTakesWhatItDid) {
  ASSERT_NO_FATAL_FAILURE(start_agent("signed", kSigned, kSecret));
  httpclient::Client client;

  struct Case {
    const char* what;
    std::optional<std::string> secret;  // nothing: unsigned
    std::int64_t skew;
  };
  const Case cases[] = {
      {"unsigned", std::nullopt, 0},
      {"another secret", std::string(64, 'b'), 0},
      {"stamped 61 s ago", kSecret, -61},
      {"stamped 61 s ahead", kSecret, 61},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string user = "u" + std::to_string(n++);
    httpclient::Request request = command_request(kSigned, ccd_command(user));
    if (c.secret) sign(request, *c.secret, now() + c.skew);
    expect_refused(client.send(request), c.what);
    EXPECT_FALSE(has_ccd(user)) << c.what;
  }

  // A signed request goes through once; the same request again is refused.
  httpclient::Request once = command_request(kSigned, ccd_command("first"));
  sign(once, kSecret);
  httpclient::Response first = client.send(once);
  EXPECT_EQ(first.status, 200) << first.body;
  ASSERT_TRUE(std::filesystem::remove(root().path("/etc/openvpn/server/ccd/first")));
  expect_refused(client.send(once), "replayed");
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
