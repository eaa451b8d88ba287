// The upkeep of the node agent program: the start-up check against a loopback HTTPS download
// site with a test CA, on the manual clock; the node update end to end on a throw-away node host
// with the real tarvo-agent (and a node-side download from this machine's end of the link); the
// update's stop at a failing command with recording sshpass.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/crypto.hpp"
#include "base/httpclient.hpp"
#include "base/proc.hpp"
#include "base/timeutil.hpp"
#include "nodes/agent_secrets.hpp"
#include "protocols/openvpn/agent_download.hpp"
#include "protocols/openvpn/agent_upkeep.hpp"
#include "support/eventually.hpp"
#include "support/http_server.hpp"
#include "support/node_host.hpp"
#include "support/output.hpp"
#include "support/standins.hpp"
#include "support/temp_root.hpp"
#include "support/test_ca.hpp"

namespace tarvo::openvpn {
namespace agent_upkeep_it {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpServer;

const std::string kAgentBuild = std::string(TARVO_AGENT_PROGRAM);
const std::string kSite = "127.0.209.250";
// Not text: the program must arrive byte for byte.
const std::string kProgram = std::string(
    "\x7f"
    "ELF\0\x02\xff program\n",
    16);

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string lines(std::initializer_list<const char*> texts) {
  std::string out;
  for (const char* text : texts) out += std::string(AGENT_INSTALLER_PREFIX) + text + "\n";
  return out;
}

class AgentCheckTest : public testing::TempRootTest {
 protected:
  AgentCheckTest()
      : site_(
            [](const HttpRequest& request) {
              if (request.path == "/tarvo-agent") return HttpReply{200, {}, kProgram};
              return HttpReply{404, {}, "not found"};
            },
            ca_.issue(kSite), kSite) {
    httpclient::set_extra_ca_file(ca_.ca_file());
  }
  ~AgentCheckTest() override {
    httpclient::set_extra_ca_file("");
    set_agent_download_source({});
    timeutil::use_system_clock();
  }
  static bool no_wait(double) { return true; }

  testing::TestCa ca_;
  HttpServer site_;
};

TEST_F(AgentCheckTest, AMissingProgramIsFetchedOnlyWhenItsDigestMatches) {
  const std::string digest = crypto::sha256_hex(kProgram);
  struct Case {
    const char* name;
    AgentDownloadSource source;
    std::string printed;
  };
  const Case cases[] = {
      {"no address",
       {"", digest},
       lines({"File missing. Downloading...",
              "Error: no download address of the agent is set (install.json status_script_url)"})},
      {"not found",
       {site_.url("/gone"), digest},
       lines({"File missing. Downloading...", "Error: agent download failed: HTTP 404"})},
      {"another digest",
       {site_.url("/tarvo-agent"), crypto::sha256_hex("other")},
       lines({"File missing. Downloading...",
              ("Error: agent download failed: its SHA-256 digest " + digest +
               " differs from status_script_sha256 " + crypto::sha256_hex("other"))
                  .c_str()})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_agent_download_source(c.source);
    EXPECT_EQ(testing::printed([] { ensure_agent_exists(no_wait); }), c.printed);
    EXPECT_FALSE(root_.exists("/root/tarvo-agent"));
  }

  set_agent_download_source({site_.url("/tarvo-agent"), digest});
  EXPECT_EQ(testing::printed([] { ensure_agent_exists(no_wait); }),
            lines({"File missing. Downloading...", "Installed successfully."}));
  EXPECT_EQ(root_.read("/root/tarvo-agent"), kProgram);
  EXPECT_EQ(root_.mode("/root/tarvo-agent"), 0755);
}

TEST_F(AgentCheckTest, ACopyAtAnyPlaceCountsEvenWhenEmpty) {
  set_agent_download_source({site_.url("/tarvo-agent"), crypto::sha256_hex(kProgram)});
  const std::string skipped = lines({"File exists. Skipping."});
  root_.write("/root/tarvo-agent", "");
  EXPECT_EQ(testing::printed([] { ensure_agent_exists(no_wait); }), skipped);
  fs::remove(root_.path("/root/tarvo-agent"));

  // In the working folder.
  const fs::path before = fs::current_path();
  fs::create_directories(root_.path("/work"));
  fs::current_path(root_.path("/work"));
  std::ofstream(root_.path("/work/tarvo-agent")) << "agent";
  std::string printed = testing::printed([] { ensure_agent_exists(no_wait); });
  fs::current_path(before);
  EXPECT_EQ(printed, skipped);
  EXPECT_EQ(site_.request_count(), 0u);
  EXPECT_FALSE(root_.exists("/root/tarvo-agent"));
}

TEST_F(AgentCheckTest, TheCheckWaitsTenSecondsOnItsOwnThreadAndStopsWithTheProcess) {
  set_agent_download_source({site_.url("/tarvo-agent"), crypto::sha256_hex(kProgram)});
  timeutil::use_manual_clock(1710923400);
  {
    AgentCheck check;
    check.start();
    timeutil::advance(9.5);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(site_.request_count(), 0u);
    timeutil::advance(0.5);
    EXPECT_TRUE(testing::eventually([&] { return root_.exists("/root/tarvo-agent"); },
                                    std::chrono::seconds(30)));
  }
  EXPECT_EQ(root_.read("/root/tarvo-agent"), kProgram);

  // Stopped during its wait, it ends at once and does nothing.
  fs::remove(root_.path("/root/tarvo-agent"));
  std::string printed = testing::printed([] {
    AgentCheck check;
    check.start();
    check.stop();
  });
  EXPECT_EQ(printed, "");
  EXPECT_EQ(site_.request_count(), 1u);
}

// The update end to end: real sshpass, ssh and bash against the node host.
class AgentUpdateOnNodeTest : public testing::TempRootTest {
 protected:
  AgentUpdateOnNodeTest() {
    node_.name = "edge-1";
    node_.ip_address = host_.address();
    node_.ssh_password = host_.password();
  }
  ~AgentUpdateOnNodeTest() override { set_agent_download_source({}); }

  testing::NodeHost host_;
  core::Node node_;
};

TEST_F(AgentUpdateOnNodeTest, TheLocalProgramTravelsOnStandardInputAndStarts) {
  std::error_code ec;
  fs::create_hard_link(kAgentBuild, root_.path("/root/tarvo-agent"), ec);
  if (ec) fs::copy_file(kAgentBuild, root_.path("/root/tarvo-agent"));

  AgentUpdateResult result = update_agent_on_node_task(node_);
  EXPECT_TRUE(result.success) << result.message << host_.sshd_log();
  EXPECT_EQ(result.message, "Agent updated successfully.");
  EXPECT_TRUE(host_.written("/root/tarvo-agent") == file_bytes(kAgentBuild));
  EXPECT_EQ(host_.written_mode("/root/tarvo-agent"), 0755);
  EXPECT_FALSE(host_.written("/root/tarvo-agent.new"));
  EXPECT_THAT(host_.standins().lines(),
              ElementsAre("systemctl restart openvpn-status-server.service"));
  EXPECT_TRUE(host_.agent_answers()) << host_.agent_log();

  // Again over the running program.
  ASSERT_TRUE(update_agent_on_node_task(node_).success);
  EXPECT_TRUE(host_.agent_answers()) << host_.agent_log();
}

TEST_F(AgentUpdateOnNodeTest, TheUpdateGivesTheNodeItsSecret) {
  std::error_code ec;
  fs::create_hard_link(kAgentBuild, root_.path("/root/tarvo-agent"), ec);
  if (ec) fs::copy_file(kAgentBuild, root_.path("/root/tarvo-agent"));
  node_.agent_secret = std::string(64, 'c');

  AgentUpdateResult result = update_agent_on_node_task(node_);
  ASSERT_TRUE(result.success) << result.message << host_.sshd_log();
  EXPECT_EQ(host_.written(nodes::NODE_AGENT_SECRET_FILE), *node_.agent_secret + "\n");
  EXPECT_EQ(host_.written_mode(nodes::NODE_AGENT_SECRET_FILE), 0600);

  // The restarted agent read it (the signed requests themselves: the set-up's test).
  EXPECT_TRUE(host_.agent_answers()) << host_.agent_log();
}

TEST_F(AgentUpdateOnNodeTest, WithoutALocalCopyTheNodeFetchesAndChecksTheProgram) {
  root_.write("/root/tarvo-agent", "");  // an empty copy is never pushed
  HttpServer site(
      [](const HttpRequest& request) {
        if (request.path == "/tarvo-agent") return HttpReply{200, {}, kProgram};
        return HttpReply{404, {}, "not found"};
      },
      host_.local_address());
  const std::string digest = crypto::sha256_hex(kProgram);

  for (const AgentDownloadSource& source : {AgentDownloadSource{site.url("/tarvo-agent"), "00"},
                                            AgentDownloadSource{site.url("/gone"), digest}}) {
    SCOPED_TRACE(source.url);
    set_agent_download_source(source);
    AgentUpdateResult result = update_agent_on_node_task(node_);
    EXPECT_FALSE(result.success);
    EXPECT_THAT(result.message, ::testing::StartsWith("Command failed: curl -fsSL --max-time 45 -o "
                                                      "/root/tarvo-agent.new " +
                                                      proc::shell_quote(source.url) + " && "));
    EXPECT_THAT(result.message, HasSubstr(" | Error: remote command failed (exit 1)"));
    EXPECT_FALSE(host_.written("/root/tarvo-agent"));
    EXPECT_FALSE(host_.written("/root/tarvo-agent.new"));
  }
  EXPECT_TRUE(host_.standins().lines().empty());

  set_agent_download_source({site.url("/tarvo-agent"), digest});
  AgentUpdateResult result = update_agent_on_node_task(node_);
  EXPECT_TRUE(result.success) << result.message;
  EXPECT_EQ(host_.written("/root/tarvo-agent"), kProgram);
  EXPECT_EQ(host_.written_mode("/root/tarvo-agent"), 0755);
  EXPECT_EQ(site.request_count(), 3u);
}

// The command sequence with recording sshpass.
class AgentUpdateCommandsTest : public testing::TempRootTest {
 protected:
  AgentUpdateCommandsTest() : standins_({"sshpass"}) {
    node_.name = "edge-1";
    node_.ip_address = "127.0.209.251";
    node_.ssh_password = "root-pw";
  }
  ~AgentUpdateCommandsTest() override { set_agent_download_source({}); }
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const auto& call : standins_.calls("sshpass")) out.push_back(call.argv.back());
    return out;
  }

  testing::Standins standins_;
  core::Node node_;
};

TEST_F(AgentUpdateCommandsTest, TheFirstFailureStopsTheUpdateAndItsMessageHoldsNoProgram) {
  root_.write("/root/tarvo-agent", kProgram);
  standins_.queue("sshpass", {});
  standins_.queue("sshpass", {1, "", "chmod: denied"});
  AgentUpdateResult result = update_agent_on_node_task(node_);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message,
            "Command failed: chmod +x /root/tarvo-agent | Error: remote command failed (exit 1): "
            "chmod: denied");
  EXPECT_THAT(commands(),
              ElementsAre("base64 -d > /root/tarvo-agent.new && chmod +x /root/tarvo-agent.new && "
                          "mv -f /root/tarvo-agent.new /root/tarvo-agent || { rm -f "
                          "/root/tarvo-agent.new; false; }",
                          "chmod +x /root/tarvo-agent"));
  std::vector<testing::Call> calls = standins_.calls("sshpass");
  EXPECT_EQ(crypto::b64decode_strict(calls[0].input), kProgram);
  EXPECT_EQ(calls[0].env.at("SSHPASS"), "root-pw");

  // Without a local copy or a download source nothing is sent.
  standins_.clear_calls();
  fs::remove(root_.path("/root/tarvo-agent"));
  result = update_agent_on_node_task(node_);
  EXPECT_FALSE(result.success);
  EXPECT_THAT(result.message, HasSubstr("no download address of the agent is set"));
  EXPECT_TRUE(commands().empty());
  // Nor to an address outside the download rule.
  set_agent_download_source({"http://192.0.2.1/tarvo-agent", crypto::sha256_hex(kProgram)});
  result = update_agent_on_node_task(node_);
  EXPECT_THAT(result.message, HasSubstr("outside download refused"));
  EXPECT_TRUE(commands().empty());
}

}  // namespace
}  // namespace agent_upkeep_it
}  // namespace tarvo::openvpn
