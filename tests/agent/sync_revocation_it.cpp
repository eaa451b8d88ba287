// The real tarvo-agent program taking the main server's revocation list through the panel's
// push: the node's PKI files replaced, its OpenVPN units restarted (recording systemctl), and a
// success only once all of that is done. The node's files live in a root of their own inside
// the test's, whose root is the main server's.
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "agent_program.hpp"
#include "base/crypto.hpp"
#include "nodes/wg/agent_keys.hpp"
#include "protocols/openvpn/fake_console.hpp"
#include "support/eventually.hpp"
#include "support/standins.hpp"
#include "support/temp_root.hpp"
#include "users/crl_push.hpp"

namespace tarvo::agent {
namespace sync_revocation_it {
namespace {

using namespace std::chrono_literals;
using pyjson::Json;

// Each case has an agent address of its own: ctest runs the cases at the same time.
std::string case_address() {
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  if (name.starts_with("Revoked")) return "127.0.196.22";
  return name.starts_with("Stores") ? "127.0.196.20" : "127.0.196.21";
}
// Where the node's OpenVPN consoles of the "Revoked" case listen.
constexpr const char* kConsoleHost = "127.0.196.23";
constexpr const char* kPki = "/etc/openvpn/server/easy-rsa/pki";

class SyncRevocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    address_ = case_address();
    root_.write("/tmp/agent.json", std::string(R"({"listen_address": ")") + address_ +
                                       R"(", "port": 7506, "main_server": "127.0.0.1", )" +
                                       R"("openvpn_console_host": ")" + kConsoleHost + R"("})");
    root_.write(std::string(kPki) + "/crl.pem", "new list\n");
    root_.write(std::string(kPki) + "/index.txt",
                "R\t330101000000Z\t240101000000Z\tAB\tunknown\t/CN=a\n");
    node("/etc/openvpn/server/server.conf", "port 1194\n");
    node("/etc/openvpn/server/server-1195-udp.conf", "port 1195\nmanagement 127.0.0.1 7521\n");
    node("/etc/openvpn/server/client-common.txt", "client\n");
    node("/etc/openvpn/server/ccd/x.conf", "");
    node(std::string(kPki) + "/crl.pem", "old list\n", 0640);
    node(std::string(kPki) + "/index.txt", "V\t330101000000Z\t\tAB\tunknown\t/CN=a\n", 0600);
    node("/etc/openvpn/server/crl.pem", "old list\n", 0644);
    std::filesystem::create_directories(node_root() + "/tmp");
    program_ = std::make_unique<Program>(node_root(), root_.path("/tmp/agent.json"));
    ASSERT_TRUE(program_->started());
    core::Node probe;
    probe.ip_address = address_;
    // The start under the sanitizers takes a moment.
    ASSERT_TRUE(testing::eventually(
        [&] { return nodes::node_agent_get_status(probe, 1).has_value(); }, 60s))
        << read_node("/tmp/agent.err");
  }
  std::string node_root() const { return root_.path("/node"); }
  void node(const std::string& path, const std::string& content, int mode = -1) {
    root_.write("/node" + path, content, mode);
  }
  std::string read_node(const std::string& path) { return root_.read("/node" + path); }
  int node_mode(const std::string& path) { return root_.mode("/node" + path); }
  // The push's error, "" when the node took the files.
  std::string push(users::CrlRestart restart = users::CrlRestart::all) {
    core::Node target;
    target.name = "n";
    target.ip_address = address_;
    try {
      users::sync_revocation_list_to_node(target, restart);
      return "";
    } catch (const users::CrlPushError& e) {
      return e.what();
    }
  }

  std::string address_;
  testing::TempRoot root_;
  testing::Standins standins_{{"systemctl", "wg"}};
  std::unique_ptr<Program> program_;
};

TEST_F(SyncRevocationTest, StoresBothFilesAndRestartsEveryUnitBeforeAnsweringSuccess) {
  EXPECT_EQ(push(), "") << read_node("/tmp/agent.err");
  EXPECT_EQ(read_node(std::string(kPki) + "/crl.pem"), "new list\n");
  EXPECT_EQ(read_node(std::string(kPki) + "/index.txt"),
            root_.read(std::string(kPki) + "/index.txt"));
  EXPECT_EQ(read_node("/etc/openvpn/server/crl.pem"), "new list\n");
  // Modes stay as they were.
  EXPECT_EQ(node_mode(std::string(kPki) + "/crl.pem"), 0640);
  EXPECT_EQ(node_mode(std::string(kPki) + "/index.txt"), 0600);
  std::vector<std::string> restarts;
  for (const auto& call : standins_.calls("systemctl")) restarts.push_back(call.line());
  EXPECT_EQ(restarts,
            (std::vector<std::string>{"systemctl restart openvpn-server@server-1195-udp.service",
                                      "systemctl restart openvpn-server@server.service"}));
}

TEST_F(SyncRevocationTest, AFailedRestartOrAMissingPkiIsNoSuccess) {
  standins_.reply_to("systemctl", {"restart", "openvpn-server@server.service"},
                     {.status = 1, .err = "Job failed"});
  std::string error = push();
  EXPECT_TRUE(error.starts_with("Agent error: ")) << error;
  EXPECT_NE(error.find("systemctl restart openvpn-server@server.service failed: Job failed"),
            std::string::npos)
      << error;

  std::filesystem::remove_all(node_root() + kPki);
  standins_.clear_calls();
  error = push();
  EXPECT_NE(error.find("No easy-rsa PKI at /etc/openvpn/server/easy-rsa/pki"), std::string::npos)
      << error;
  EXPECT_TRUE(standins_.calls("systemctl").empty());
  EXPECT_FALSE(std::filesystem::exists(node_root() + kPki));
}

TEST_F(SyncRevocationTest, RevokedModeEndsOnlyTheNewlyRevokedCertificatesSessions) {
  // a's certificate is revoked now; b's was before; c keeps a valid one, and d got a new one
  // after its old one was revoked long ago.
  node(std::string(kPki) + "/index.txt",
       "V\t330101000000Z\t\tAB\tunknown\t/CN=a\n"
       "R\t330101000000Z\t240101000000Z\tCD\tunknown\t/CN=b\n"
       "V\t330101000000Z\t\tEF\tunknown\t/CN=c\n"
       "R\t330101000000Z\t240101000000Z\t0A\tunknown\t/CN=d\n"
       "V\t330101000000Z\t\t0B\tunknown\t/CN=d\n",
       0600);
  root_.write(std::string(kPki) + "/index.txt",
              "R\t330101000000Z\t250101000000Z\tab\tunknown\t/CN=a/emailAddress=x\n"
              "R\t330101000000Z\t240101000000Z\tCD\tunknown\t/CN=b\n"
              "V\t330101000000Z\t\tEF\tunknown\t/CN=c\n"
              "R\t330101000000Z\t240101000000Z\t0A\tunknown\t/CN=d\n"
              "V\t330101000000Z\t\t0B\tunknown\t/CN=d\n");
  auto ok =
      testing::FakeConsole::replying("SUCCESS: common name 'a' found, 1 client(s) killed\r\n");
  testing::FakeConsole main_console(kConsoleHost, 7505, ok);
  testing::FakeConsole extra_console(kConsoleHost, 7521, ok);

  EXPECT_EQ(push(users::CrlRestart::revoked), "") << read_node("/tmp/agent.err");
  EXPECT_EQ(read_node(std::string(kPki) + "/crl.pem"), "new list\n");
  EXPECT_EQ(read_node("/etc/openvpn/server/crl.pem"), "new list\n");
  EXPECT_TRUE(standins_.calls("systemctl").empty());
  EXPECT_EQ(main_console.commands(), std::vector<std::string>{"kill a\n"});
  EXPECT_EQ(extra_console.commands(), std::vector<std::string>{"kill a\n"});

  // The same list again revokes nothing new.
  EXPECT_EQ(push(users::CrlRestart::revoked), "");
  EXPECT_EQ(main_console.commands(), std::vector<std::string>{"kill a\n"});
}

}  // namespace
}  // namespace sync_revocation_it
}  // namespace tarvo::agent
