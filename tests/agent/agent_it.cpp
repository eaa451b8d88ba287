// The agent on a loopback address of its own, driven by the panel's own node transport: the
// status reply with the WireGuard key report, command batches in both body forms, and the
// refusal of every sender but the main server.
#include "agent/server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/httpclient.hpp"
#include "base/pytext.hpp"
#include "nodes/agent_channel.hpp"
#include "nodes/failure_cache.hpp"
#include "nodes/wg/agent_keys.hpp"
#include "support/eventually.hpp"
#include "support/raw_http.hpp"
#include "support/slow_flood.hpp"
#include "support/standins.hpp"
#include "support/temp_root.hpp"
#include "support/tools.hpp"

namespace tarvo::agent {
namespace {

// Loopback connections leave from 127.0.0.1, whichever 127.x address they reach.
constexpr const char* kPanelSource = "127.0.0.1";

class AgentTest : public testing::TempRootTest {
 protected:
  void SetUp() override {
    nodes::clear_node_failure_cache();
    add_builtin_commands(commands_);
    commands_.add(
        "fail", [](const pyjson::Json&) -> pyjson::Json { throw std::runtime_error("disk full"); });
    commands_.add("echo", [](const pyjson::Json& command) {
      return pyjson::Json{
          {"success", true}, {"message", "echoed"}, {"output", command.value("text", "")}};
    });
    commands_.add("broken", [](const pyjson::Json&) { return pyjson::Json("not an object"); });
  }

  // Every test listens on an address of its own: ctest runs them in parallel.
  void start(const std::string& address, const std::string& main_server) {
    address_ = address;
    Config config;
    config.listen_address = address;
    config.main_server = main_server;
    server_ = std::make_unique<AgentServer>(config, commands_);
    server_->start();
  }

  core::Node node() const {
    core::Node node;
    node.ip_address = address_;
    return node;
  }

  httpclient::Response post(const std::string& path, const std::string& body) {
    httpclient::Request request;
    request.method = "POST";
    request.url = nodes::agent_url(address_, path);
    request.set_json_text(body);
    request.connect_timeout = std::chrono::seconds(5);
    request.read_timeout = std::chrono::seconds(10);
    return client_.send(request);
  }

  static pyjson::Json results_of(const httpclient::Response& response) {
    EXPECT_EQ(response.status, 200) << response.body;
    return response.status == 200 ? pyjson::loads(response.body)["results"] : pyjson::Json();
  }

  std::string address_;
  CommandRegistry commands_;
  std::unique_ptr<AgentServer> server_;
  httpclient::Client client_;
};

// A key pair made by the real wg tools.
struct KeyPair {
  std::string private_key, public_key;
};

KeyPair wg_pair() {
  auto private_key = testing::tool_output({"wg", "genkey"});
  if (!private_key) throw std::runtime_error("wg genkey failed");
  auto public_key = testing::tool_output({"wg", "pubkey"}, *private_key);
  if (!public_key) throw std::runtime_error("wg pubkey failed");
  return {pytext::strip(*private_key), pytext::strip(*public_key)};
}

TEST_F(AgentTest, StatusReportsTheKeysOfEveryInterface) {
  if (!testing::on_path("wg")) GTEST_SKIP() << "wg is not installed";
  KeyPair wg1 = wg_pair(), drifted = wg_pair(), wg2 = wg_pair();
  // wg1: key files in line, the base configuration on an older key, no interface configuration.
  root_.write("/etc/wireguard/wg1_privatekey", wg1.private_key + "\n", 0600);
  root_.write("/etc/wireguard/wg1_publickey", wg1.public_key + "\n", 0600);
  root_.write("/etc/wireguard/wg1_base.conf",
              "[Interface]\nAddress = 10.8.0.1/24\n  privatekey=" + drifted.private_key +
                  " \nPrivateKey = " + wg1.private_key + "\n");
  // wg2: only its key file and an interface configuration whose key line is not a key.
  root_.write("/etc/wireguard/wg2_privatekey", wg2.private_key + "\n", 0600);
  root_.write("/etc/wireguard/wg2.conf", "[Interface]\nPrivateKey = not-a-key\n");
  root_.write("/etc/wireguard/params", "not a key file");

  testing::Standins standins;
  standins.reply_to("wg", {"show", "wg1", "public-key"}, {.out = wg1.public_key + "\n"});
  standins.reply_to("wg", {"show", "wg2"}, {.status = 1, .err = "Unable to access interface"});
  start("127.0.60.1", kPanelSource);

  auto status = nodes::node_agent_get_status(node());
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["sessions"], pyjson::Json::array());
  EXPECT_EQ((*status)["aggregated"], pyjson::Json::object());
  EXPECT_EQ((*status)["openvpn_ports"], pyjson::Json::array());
  // The host's figures: memory and the disk are always partly in use.
  for (const char* usage : {"cpu", "ram", "disk"}) {
    ASSERT_TRUE((*status)[usage].is_number()) << usage;
    EXPECT_GE((*status)[usage].get<double>(), std::string_view(usage) == "cpu" ? 0 : 0.1) << usage;
    EXPECT_LE((*status)[usage].get<double>(), 100) << usage;
  }
  EXPECT_EQ((*status)["wireguard"], pyjson::Json({{"public_key", wg1.public_key},
                                                  {"key_state",
                                                   {{"key_file", wg1.public_key},
                                                    {"key_file_public", wg1.public_key},
                                                    {"base", drifted.public_key},
                                                    {"conf", ""}}}}));

  // The panel's own readers of the instance entries.
  EXPECT_EQ(nodes::wg_instance_reported_public_key(status, "wg2"), "");
  EXPECT_EQ(
      nodes::wg_instance_reported_key_state(status, "wg2"),
      pyjson::Json(
          {{"key_file", wg2.public_key}, {"key_file_public", ""}, {"base", ""}, {"conf", ""}}));
  EXPECT_EQ((*status)["services"]["wireguard"]["instances"].size(), 1u);

  std::vector<std::string> asked;
  for (const auto& call : standins.calls("wg")) asked.push_back(call.line());
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"wg show wg1 public-key", "wg show wg2 public-key"}));
}

TEST_F(AgentTest, StatusOfANodeWithoutWireguard) {
  testing::Standins standins;
  standins.reply("wg", {.status = 1});
  start("127.0.60.2", "");
  auto status = nodes::node_agent_get_status(node());
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["wireguard"]["public_key"], "");
  EXPECT_EQ((*status)["wireguard"]["key_state"]["key_file"], "");
  EXPECT_EQ((*status)["services"]["wireguard"]["instances"], pyjson::Json::array());
}

// A path the agent does not serve is refused in the JSON of its other refusals, whatever the
// method, so the panel reads why.
TEST_F(AgentTest, AnUnknownPathIsRefusedInJson) {
  start("127.0.60.31", kPanelSource);
  for (const char* method : {"GET", "POST"}) {
    httpclient::Request request;
    request.method = method;
    request.url = nodes::agent_url(address_, "/nowhere");
    if (std::string(method) == "POST") request.set_json_text(R"({"command": "ping"})");
    httpclient::Response response = client_.send(request);
    EXPECT_EQ(response.status, 404) << method;
    EXPECT_EQ(response.json(), pyjson::Json({{"success", false}, {"message", "Not Found"}}))
        << method << " " << response.body;
  }
}

TEST_F(AgentTest, BatchesAndSingleCommandsGetOneResultEach) {
  start("127.0.60.3", kPanelSource);
  EXPECT_TRUE(nodes::send_command_to_node_agent(client_, node(),
                                                pyjson::Json::array({{{"command", "ping"}}})));

  pyjson::Json batch = pyjson::Json::array({
      {{"command", "echo"}, {"text", "hi"}},
      {{"command", "reboot"}},
      {{"command", "fail"}},
      "ping",
      {{"command", 5}},
      {{"command", "broken"}},
      {{"command", "ping"}},
  });
  pyjson::Json results =
      results_of(post("/api/execute_commands", pyjson::dumps({{"commands", batch}})));
  ASSERT_EQ(results.size(), 7u);
  EXPECT_EQ(results[0], pyjson::Json({{"success", true}, {"message", "echoed"}, {"output", "hi"}}));
  EXPECT_EQ(results[1], pyjson::Json({{"success", false}, {"message", "Unknown command: reboot"}}));
  EXPECT_EQ(results[2], pyjson::Json({{"success", false}, {"message", "disk full"}}));
  for (int i : {3, 4, 5}) {
    EXPECT_EQ(results[i]["success"], false) << i;
    EXPECT_TRUE(results[i]["message"].is_string()) << i;
  }
  EXPECT_EQ(results[6], pyjson::Json({{"success", true}, {"message", "pong"}}));

  // The root path takes a batch and a single command, with or without the final slash.
  EXPECT_EQ(results_of(post("/", R"({"commands": [{"command": "ping"}]})")).size(), 1u);
  httpclient::Request bare;
  bare.method = "POST";
  bare.url = "http://" + address_ + ":7506";
  bare.set_json_text(R"({"command": "echo", "text": "one"})");
  pyjson::Json single = results_of(client_.send(bare));
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0]["output"], "one");
  EXPECT_EQ(results_of(post("/", R"({"commands": []})")), pyjson::Json::array());
}

TEST_F(AgentTest, BodiesOfNeitherFormAreRefused) {
  start("127.0.60.4", kPanelSource);
  struct Case {
    const char* path;
    const char* body;
  };
  for (const Case& c :
       {Case{"/", "{not json"}, Case{"/", ""}, Case{"/", "[1, 2]"}, Case{"/", R"({"cmd": "ping"})"},
        Case{"/", R"({"commands": {"command": "ping"}})"},
        Case{"/api/execute_commands", R"({"command": "ping"})"}}) {
    httpclient::Response response = post(c.path, c.body);
    EXPECT_EQ(response.status, 400) << c.path << " " << c.body;
    auto body = response.json();
    ASSERT_TRUE(body) << response.body;
    EXPECT_EQ((*body)["success"], false);
    EXPECT_TRUE((*body)["message"].is_string());
  }
  // A batch nested past the depth limit of every outside JSON is no JSON to the agent, nor is a
  // faulty one, whether it is held in memory or read from its temporary file.
  for (std::size_t size : {150000, 600000}) {
    std::string deep = std::string(size, '[') + std::string(size, ']');
    for (const std::string& body :
         {R"({"commands": [{"command": "echo", "x": )" + deep + "}]}",
          R"({"commands": [{"command": "echo", "x": ")" + std::string(2 * size, 'x')}) {
      httpclient::Response response = post("/", body);
      EXPECT_EQ(response.status, 400) << size;
      EXPECT_EQ(response.json().value_or(nullptr).value("message", ""),
                "The request body is not JSON");
    }
  }
  EXPECT_EQ(results_of(post("/", R"({"commands": [{"command": "ping"}]})")).size(), 1u);
}

// A batch larger than the bodies kept in memory goes to a temporary file of the agent's own
// folder, only root's (made again when it is gone); one over the agent's limit is refused in
// JSON, as the panel reads every answer, before it is read.
TEST_F(AgentTest, LargeBatchesAreReadAndTooLargeOnesRefusedInJson) {
  start("127.0.60.7", kPanelSource);
  std::filesystem::remove_all(root_.path(AGENT_SPOOL_DIR));
  const std::string text(3 << 20, 'x');
  pyjson::Json results =
      results_of(post("/", R"({"commands": [{"command": "echo", "text": ")" + text + "\"}]}"));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].value("output", "").size(), text.size());
  EXPECT_EQ(std::filesystem::status(root_.path(AGENT_SPOOL_DIR)).permissions(),
            std::filesystem::perms::owner_all);
  EXPECT_TRUE(std::filesystem::is_empty(root_.path(AGENT_SPOOL_DIR)));

  const std::string too_large = std::to_string(AGENT_MAX_BODY + 1);
  char too_large_hex[32];
  std::snprintf(too_large_hex, sizeof too_large_hex, "%llx",
                static_cast<unsigned long long>(AGENT_MAX_BODY + 1));
  for (const std::string& head :
       {"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
            too_large + "\r\n\r\n{",
        std::string("POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                    "Transfer-Encoding: chunked\r\n\r\n") +
            too_large_hex + "\r\n{"}) {
    testing::RawReply reply = testing::raw_exchange(address_, server_->port(), head);
    EXPECT_TRUE(reply.bytes.starts_with("HTTP/1.1 413 ")) << reply.bytes;
    auto body_at = reply.bytes.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos) << reply.bytes;
    pyjson::Json body = pyjson::loads(reply.bytes.substr(body_at + 4));
    EXPECT_EQ(body["success"], false);
    EXPECT_EQ(body["message"], "The request body is too large");
  }
}

TEST_F(AgentTest, OnlyTheMainServerMayCommand) {
  // The panel connects from 127.0.0.1, which is not the configured main server.
  start("127.0.60.5", "127.0.0.2");
  pyjson::Json ping = pyjson::Json::array({{{"command", "ping"}}});
  EXPECT_FALSE(nodes::send_command_to_node_agent(client_, node(), ping));
  EXPECT_FALSE(nodes::node_failure_time(address_));  // answered, so no cool-down
  for (const char* path : {"/", "/api/execute_commands"}) {
    httpclient::Response response = post(path, R"({"command": "ping"})");
    EXPECT_EQ(response.status, 403) << path;
    EXPECT_EQ(response.json(),
              pyjson::Json({{"success", false}, {"message", "Forbidden"}, {"refused", "sender"}}));
  }
  // The status stays open to the health check, which comes from loopback here.
  EXPECT_TRUE(nodes::node_agent_get_status(node()));
  // A refused sender's body is never waited for: the answer comes before a byte of it.
  testing::RawReply raw = testing::raw_exchange(
      address_, server_->port(),
      "POST /api/execute_commands HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 100000000\r\n\r\n",
      std::chrono::seconds(5));
  EXPECT_TRUE(raw.bytes.starts_with("HTTP/1.1 403")) << raw.bytes;
  EXPECT_FALSE(raw.timed_out);
  EXPECT_TRUE(testing::raw_exchange(address_, server_->port(),
                                    "POST /nowhere HTTP/1.1\r\nHost: x\r\n"
                                    "Content-Length: 100000000\r\n\r\n",
                                    std::chrono::seconds(5))
                  .bytes.starts_with("HTTP/1.1 404"));

  // Without a configured main server nobody is accepted, loopback included.
  server_.reset();
  start("127.0.60.5", "");
  EXPECT_FALSE(nodes::send_command_to_node_agent(client_, node(), ping));
  EXPECT_EQ(post("/", R"({"command": "ping"})").status, 403);
}

// Slow headers from loopback addresses (which may connect: they may read the status), more
// than the agent holds at once: each address gets its share only, and the main server's command
// is answered at once.
TEST_F(AgentTest, SlowHeaderFloodLeavesTheMainServerAnswered) {
  start("127.0.60.21", kPanelSource);
  testing::SlowHeaderFlood flood(address_, server_->port(), 73, 25, 172);
  ASSERT_GT(flood.opened(), 4200);
  // Once the agent has taken them all in, those past their address's share (on trial) are
  // closed when their heads do not come, and 128 of each address are held for their own time.
  EXPECT_TRUE(testing::eventually([&] { return flood.closed_by_server() >= flood.opened() - 3200; },
                                  std::chrono::seconds(10)))
      << flood.closed_by_server();
  auto began = std::chrono::steady_clock::now();
  httpclient::Response response = httpclient::Client().send([&] {
    httpclient::Request request;
    request.method = "POST";
    request.url = nodes::agent_url(address_, "/api/execute_commands");
    request.set_json_text(R"({"commands": [{"command": "echo", "text": "here"}]})");
    request.connect_timeout = std::chrono::seconds(5);
    request.read_timeout = std::chrono::seconds(5);
    return request;
  }());
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(results_of(response)[0].value("output", ""), "here");
  EXPECT_LT(took, std::chrono::seconds(1));
  std::printf(
      "agent under a slow-header flood of %d connections: command answered in %lld ms\n",
      flood.opened(),
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

}  // namespace
}  // namespace tarvo::agent
