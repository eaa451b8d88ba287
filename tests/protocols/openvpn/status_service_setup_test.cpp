// The agent's installation with a recording sshpass: the time limits, the order of the places of
// the local copy, the fall-back, the runtime packages of the agent that this build makes and the
// packages of the programs that the node commands run.
#include "protocols/openvpn/status_service_setup.hpp"

#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/route_address.hpp"
#include "support/standins.hpp"
#include "support/temp_root.hpp"

namespace tarvo::openvpn {
namespace status_service_setup_test {
namespace {

namespace fs = std::filesystem;

// Never contacted: every ssh and scp goes to the stand-in.
constexpr const char* kNodeAddress = "127.0.186.250";

class AgentSetupTest : public testing::TempRootTest {
 protected:
  void SetUp() override {
    log::setup_panel_log(root_.path("/panel.log"));
    node_.name = "edge-2";
    node_.ip_address = kNodeAddress;
    node_.ssh_password = "s3cret pw";
  }
  void TearDown() override {
    EXPECT_TRUE(fs::is_empty(root_.path("/tmp")));
    log::reset_for_tests();
  }
  bool logged(const std::string& text) {
    return root_.read("/panel.log").find(text) != std::string::npos;
  }

  testing::Standins standins_{{"sshpass"}};
  core::Node node_;
};

TEST_F(AgentSetupTest, CopyIsStoppedAfterItsLimit) {
  root_.write("/root/tarvo-agent", "agent", 0755);
  standins_.queue("sshpass", {0, "", "", 5});
  EXPECT_FALSE(setup_openvpn_status_service_on_node(node_, {.copy = 0.3}));
  auto calls = standins_.calls("sshpass");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv[2], "scp");
  EXPECT_EQ(calls[0].argv.back(), std::string("root@") + kNodeAddress + ":/root/tarvo-agent.new");
  EXPECT_EQ(calls[0].env.at("SSHPASS"), "s3cret pw");
  for (const auto& arg : calls[0].argv) EXPECT_EQ(arg.find("s3cret"), std::string::npos);
  EXPECT_TRUE(
      logged("openvpn_status.py service setup failed on node edge-2: Command '['sshpass', "
             "'-e', 'scp', "));
  EXPECT_TRUE(logged("' timed out after 0.3 seconds"));
}

TEST_F(AgentSetupTest, ACommandPastItsLimitEndsTheSetup) {
  root_.write("/root/tarvo-agent", "agent", 0755);
  for (int i = 0; i < 4; ++i) standins_.queue("sshpass", {});  // copy, packages, chmod, files
  standins_.queue("sshpass", {0, "", "", 5});                  // daemon-reload
  EXPECT_FALSE(setup_openvpn_status_service_on_node(node_, {.command = 0.3}));
  auto calls = standins_.calls("sshpass");
  ASSERT_EQ(calls.size(), 5u);
  std::vector<std::string> commands;
  for (size_t i = 1; i < calls.size(); ++i) commands.push_back(calls[i].argv.back());
  std::string main_server = route::local_address_to(kNodeAddress);
  EXPECT_TRUE(
      commands[0].starts_with("export DEBIAN_FRONTEND=noninteractive; apt-get install -y "
                              "-q --no-install-recommends libcrypt1 libcurl4 "));
  EXPECT_EQ(commands[1],
            "chmod +x /root/tarvo-agent.new && mv -f /root/tarvo-agent.new "
            "/root/tarvo-agent");
  EXPECT_EQ(commands[2],
            "mkdir -p -m 700 /etc/tarvo-agent && install -m 600 /dev/null "
            "/etc/tarvo-agent/config.json && printf '%s\\n' '{\"main_server\": \"" +
                main_server +
                "\"}' > /etc/tarvo-agent/config.json && cat <<EOF > "
                "/etc/systemd/system/openvpn-status-server.service\n" +
                node_agent_unit_text() + "EOF");
  EXPECT_EQ(commands[3], "systemctl daemon-reload");
  EXPECT_TRUE(
      logged("Failed to execute command on node edge-2. Error: command timed out after "
             "0.3s"));
  EXPECT_FALSE(logged("completed successfully"));
}

TEST_F(AgentSetupTest, UnitFileRunsTheAgentProgram) {
  EXPECT_EQ(
      node_agent_unit_text(),
      "[Unit]\nDescription=OpenVPN Status Python HTTP Server for Panel\nAfter=network.target\n"
      "\n[Service]\nType=simple\nUser=root\nWorkingDirectory=/root/\n"
      "Environment=PYTHONUNBUFFERED=1\nExecStart=/root/tarvo-agent\nRestart=always\n"
      "RestartSec=3\n\n[Install]\nWantedBy=multi-user.target\n");
}

TEST_F(AgentSetupTest, WorkingFolderCopyComesBeforeRootsCopy) {
  root_.write("/root/tarvo-agent", "older", 0755);
  root_.write("/work/tarvo-agent", "newer", 0755);
  fs::path before = fs::current_path();
  fs::current_path(root_.path("/work"));
  standins_.queue("sshpass", {1});
  EXPECT_FALSE(setup_openvpn_status_service_on_node(node_));
  fs::current_path(before);
  auto calls = standins_.calls("sshpass");
  ASSERT_EQ(calls.size(), 1u);
  std::string chosen = calls[0].argv[calls[0].argv.size() - 2];
  EXPECT_EQ(fs::canonical(chosen), fs::canonical(root_.path("/work/tarvo-agent")));
  EXPECT_TRUE(logged("Deploying local agent to node: " + chosen));
}

TEST_F(AgentSetupTest, WithoutALocalCopyAFailedDownloadCopiesNothing) {
  for (const std::string& place : local_agent_candidates())
    ASSERT_FALSE(fs::exists(place)) << place;
  EXPECT_FALSE(setup_openvpn_status_service_on_node(node_));
  EXPECT_TRUE(logged("openvpn_status.py service setup failed on node edge-2: "));
  EXPECT_FALSE(logged("fetched from GitHub as fallback"));
  EXPECT_TRUE(standins_.calls().empty());
}

// The Debian package that holds a file (recorded with or without the /usr prefix); "" with the
// failure added when none does.
std::string owning_package(const std::string& path) {
  proc::Result owner = proc::run({"dpkg", "-S", path});
  if (!owner.ok()) {
    owner = proc::run({"dpkg", "-S", path.starts_with("/usr/") ? path.substr(4) : "/usr" + path});
  }
  EXPECT_TRUE(owner.ok()) << path << ": " << owner.err;
  return owner.ok() ? owner.out.substr(0, owner.out.find_first_of(":,")) : "";
}

// Every program that a node command runs comes from a package of the set-up's package step.
TEST(AgentRuntimePackagesTest, CoverEveryProgramOfTheNodeCommands) {
  const std::set<std::string> listed(node_command_packages().begin(),
                                     node_command_packages().end());
  for (const char* tool : {"awk",  "base64", "bash",      "cat",       "chmod", "curl", "find",
                           "grep", "gzip",   "install",   "ip",        "mkdir", "mv",   "pkill",
                           "rm",   "sed",    "sha256sum", "systemctl", "tar",   "tr"}) {
    proc::Result where =
        proc::run({"sh", "-c", "readlink -f \"$(command -v \"$1\")\"", "sh", tool});
    ASSERT_TRUE(where.ok() && !where.out.empty()) << tool << " is not installed here";
    const std::string package = owning_package(where.out.substr(0, where.out.find('\n')));
    EXPECT_TRUE(listed.count(package)) << tool << " comes from " << package;
  }
  EXPECT_TRUE(listed.count("ca-certificates")) << "curl checks an https server with them";
}

// Every shared library the agent needs comes from the base system or from a package that the
// set-up installs (the sanitizers' runtimes are only in test builds).
TEST(AgentRuntimePackagesTest, CoverEveryLibraryOfTheAgent) {
  std::string agent = std::string(TARVO_AGENT_PROGRAM);
  proc::Result dynamic = proc::run({"readelf", "-d", agent});
  proc::Result resolved = proc::run({"ldd", agent});
  ASSERT_TRUE(dynamic.ok() && resolved.ok()) << dynamic.err << resolved.err;
  std::set<std::string> allowed = {"libc6", "libstdc++6", "libgcc-s1", "libasan8", "libubsan1"};
  for (const std::string& package : node_agent_runtime_packages()) allowed.insert(package);
  std::istringstream lines(dynamic.out);
  int libraries = 0;
  for (std::string line; std::getline(lines, line);) {
    auto open = line.find("Shared library: [");
    if (open == std::string::npos) continue;
    std::string library = line.substr(open + 17, line.find(']', open) - open - 17);
    // Where the loader finds it, and the package that holds that file.
    auto at = resolved.out.find("\t" + library + " => ");
    ASSERT_NE(at, std::string::npos) << library;
    std::string path = resolved.out.substr(at + library.size() + 5);
    path = path.substr(0, path.find(' '));
    // The panel's own modules, shared only in test builds; the shipped agent holds them.
    if (path.starts_with(std::string(TARVO_BINARY_DIR) + "/")) continue;
    const std::string package = owning_package(path);
    EXPECT_TRUE(allowed.count(package)) << library << " comes from " << package;
    ++libraries;
  }
  EXPECT_GT(libraries, 0);
}

}  // namespace
}  // namespace status_service_setup_test
}  // namespace tarvo::openvpn
