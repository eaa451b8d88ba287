// The panel's two set-ups under a test root, with the programs of this build and the host tools
// stood in (systemctl, iptables, ip, sysctl, apt-get, ...; easy-rsa, openssl and openvpn's key
// generation are real): scripts/install writes and starts the unit, whose ExecStart started by
// hand serves a panel that reads and changes that unit; an upgrade keeps what the panel changed;
// the uninstall leaves the data. scripts/run is a trial that adds users at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "base/httpclient.hpp"
#include "base/proc.hpp"
#include "base/pyjson.hpp"
#include "base/regex.hpp"
#include "support/eventually.hpp"
#include "support/panel_client.hpp"
#include "support/panel_program.hpp"
#include "support/standins.hpp"
#include "support/temp_root.hpp"

namespace tarvo::testing {
namespace panel_setup_it {
namespace {

namespace fs = std::filesystem;
using pyjson::Json;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kProgramDir = fs::path(TARVOCORE_PROGRAM).parent_path().string();
const std::string kScripts = std::string(TARVO_SOURCE_DIR) + "/scripts/";

class PanelSetupTest : public TempRootTest {
 protected:
  void SetUp() override {
    standins_.install(Standins::host_tools());
    standins_.install("apt-get");
    // The route to the outside that openvpn.sh and the install ask for the server's address.
    standins_.reply_to("ip", {"-4", "route", "get"},
                       {0, "1.1.1.1 via 192.0.2.1 dev eth0 src 192.0.2.10 uid 0\n"});
    port_ = free_port();
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    for (auto& p : programs_) {
      p->stop();
      EXPECT_THAT(p->err(), Not(HasSubstr("Sanitizer"))) << p->logs();
    }
  }

  proc::Result script(const std::string& name, const std::vector<std::string>& args,
                      std::map<std::string, std::string> env = {}) {
    std::vector<std::string> argv{"bash", kScripts + name};
    argv.insert(argv.end(), args.begin(), args.end());
    env["TARVO_ROOT"] = root_.dir();
    env["TARVO_PROGRAM_DIR"] = kProgramDir;
    return proc::run(argv, {.env = env, .timeout = 600});
  }

  std::string unit() { return root_.read("/etc/systemd/system/tarvocore.service"); }
  // The unit's Environment= assignments and the program of its ExecStart.
  std::map<std::string, std::string> unit_env() {
    std::map<std::string, std::string> env;
    std::istringstream in(unit());
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("Environment=")) continue;
      std::string assignment = line.substr(12);
      env[assignment.substr(0, assignment.find('='))] = assignment.substr(assignment.find('=') + 1);
    }
    return env;
  }
  std::string unit_program() {
    std::istringstream in(unit());
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("ExecStart=")) return line.substr(10, line.find(' ') - 10);
    }
    return "";
  }
  std::vector<std::string> systemctl_calls() {
    std::vector<std::string> out;
    for (const Call& call : standins_.calls("systemctl")) out.push_back(call.line());
    return out;
  }

  // Starts the unit's ExecStart by hand under the test root, with the unit's environment.
  PanelProgram& start_unit() {
    std::map<std::string, std::string> env = unit_env();
    const std::string program = root_.path(unit_program());
    env["TARVO_INSTALL_FILE"] = loopback_install_file(root_, program);
    programs_.push_back(std::make_unique<PanelProgram>(root_, std::stoi(env.at("PANEL_PORT")),
                                                       "unit" + std::to_string(programs_.size()),
                                                       env, std::vector<std::string>{}, program));
    PanelProgram& p = *programs_.back();
    EXPECT_TRUE(p.wait_serving(std::stoi(env.at("PANEL_PORT")))) << p.logs();
    return p;
  }

  Standins standins_;
  int port_ = -1;
  std::vector<std::unique_ptr<PanelProgram>> programs_;
};

TEST_F(PanelSetupTest, TheInstalledUnitServesThePanelThatChangesItAndAnUpgradeKeepsTheChanges) {
  proc::Result installed =
      script("install", {"--wireguard"},
             {{"PANEL_PORT", std::to_string(port_)}, {"PANEL_CLIENT_ADDRESS_HEADER", "x-real-ip"}});
  ASSERT_TRUE(installed.ok()) << installed.out << installed.err;

  // The password: new, printed once, held in the unit as its digest only.
  auto printed = regex::Regex(R"re(Password: (\S+))re").search(installed.out);
  ASSERT_TRUE(printed) << installed.out;
  const std::string password(printed->group(1));
  const std::string port = std::to_string(port_);
  EXPECT_THAT(installed.out, HasSubstr("open http://192.0.2.10:" + port + "/"));
  EXPECT_THAT(installed.out, HasSubstr("Admin: admin"));
  const std::string text = unit();
  for (const std::string& line :
       {std::string("WorkingDirectory=/root"), "Environment=PANEL_PORT=" + port,
        std::string("Environment=ADMIN_USERNAME=admin"),
        "Environment=ADMIN_PASSWORD=" + crypto::sha256_hex(password),
        std::string("Environment=PANEL_CLIENT_ADDRESS_HEADER=X-Real-IP"),
        std::string("ExecStart=/opt/tarvo/tarvocore"), std::string("LimitNOFILE=1048576"),
        std::string("Restart=on-failure"), std::string("RestartPreventExitStatus=65")}) {
    EXPECT_THAT(text, HasSubstr("\n" + line + "\n")) << text;
  }
  EXPECT_THAT(text, Not(HasSubstr(password)));
  // A few quick failures stop the restarts.
  EXPECT_THAT(text, HasSubstr("\nWants=network-online.target\nStartLimitIntervalSec=60\n"
                              "StartLimitBurst=5\n\n[Service]\n"));
  EXPECT_THAT(systemctl_calls(), Contains("systemctl daemon-reload"));
  EXPECT_THAT(systemctl_calls(), Contains("systemctl enable --now tarvocore.service"));
  EXPECT_THAT(systemctl_calls(), Contains("systemctl is-active --quiet tarvocore.service"));
  EXPECT_THAT(installed.out, HasSubstr("✅ The panel runs as tarvocore.service"));
  EXPECT_THAT(installed.err, HasSubstr("Client \"client\" added: "));

  // The program folder, the scripts of /root, the folders the panel writes into, OpenVPN.
  for (const char* file : {"tarvocore", "tarvo-agent", "templates/login.html", "static"}) {
    EXPECT_TRUE(root_.exists(std::string("/opt/tarvo/") + file)) << file;
  }
  EXPECT_EQ(root_.mode("/opt/tarvo/install.json"), 0600);
  // The list of what was installed there.
  const std::string listed = "\n" + root_.read("/opt/tarvo/.installed-files");
  for (const char* entry : {"\ntarvocore\n", "\ntarvo-agent\n", "\ninstall.json\n",
                            "\ntemplates/\n", "\ntemplates/login.html\n", "\nstatic/\n"}) {
    EXPECT_THAT(listed, HasSubstr(entry));
  }
  // The agent that node set-up deploys from beside the program is the one this tree built.
  EXPECT_TRUE(
      proc::run({"cmp", "-s", kProgramDir + "/tarvo-agent", root_.path("/opt/tarvo/tarvo-agent")})
          .ok());
  for (const char* script : {"openvpn.sh", "install_l2tp.sh", "install_cisco.sh",
                             "install_wireguard.sh", "install_singbox.sh"}) {
    EXPECT_EQ(root_.mode(std::string("/root/") + script), 0700) << script;
  }
  for (const char* dir : {"/etc/tarvo-singbox", "/etc/logrotate.d", "/root/backups"}) {
    EXPECT_TRUE(fs::is_directory(root_.path(dir))) << dir;
  }
  EXPECT_THAT(root_.read("/etc/openvpn/server/client-common.txt"),
              HasSubstr("\nremote 192.0.2.10 1194\n"));
  EXPECT_THAT(root_.read("/etc/wireguard/wg1_base.conf"), HasSubstr("ListenPort = 51821"));

  // The extra OpenVPN ports' template in the panel's working folder, from that server.conf: the
  // four placeholders, files of each port's own, the main server's DNS and multihome.
  const std::string server_conf = root_.read("/etc/openvpn/server/server.conf");
  const std::string ports = root_.read("/root/template.conf");
  for (const char* line :
       {"\nport {PUBLIC_PORT}\n", "\nproto {PROTOCOL}\n", "\nserver {SUBNET} 255.255.255.0\n",
        "\nstatus /etc/openvpn/openvpn-status-{PUBLIC_PORT}-{PROTOCOL}.log\n",
        "\nifconfig-pool-persist /etc/openvpn/ipp-{PUBLIC_PORT}-{PROTOCOL}.txt\n",
        "\nlog /var/log/openvpn/server-{PUBLIC_PORT}-{PROTOCOL}.log\n", "\nmultihome\n",
        "\ntls-crypt /etc/openvpn/server/tc.key\n"}) {
    EXPECT_THAT(ports, HasSubstr(line)) << ports;
  }
  std::istringstream pushed(server_conf);
  int dns = 0;
  for (std::string line; std::getline(pushed, line);) {
    if (!line.starts_with("push \"dhcp-option DNS ")) continue;
    ++dns;
    EXPECT_THAT(ports, HasSubstr("\n" + line + "\n"));
  }
  EXPECT_GT(dns, 0) << server_conf;
  EXPECT_THAT(ports, Not(HasSubstr("\nmanagement")));
  EXPECT_THAT(ports, Not(HasSubstr("explicit-exit-notify")));
  EXPECT_THAT(ports, Not(HasSubstr("1194")));
  root_.write("/root/template.conf", ports + "mute 20\n");
  EXPECT_THAT(systemctl_calls(), Contains("systemctl restart wg-quick@wg1"));

  // The unit's program, started by hand, takes the unit's credentials and reads its port.
  start_unit();
  PanelClient browser(port_);
  ASSERT_TRUE(browser.sign_in("admin", password));
  Json settings = browser.json_of(browser.send("GET", "/get_server_settings"));
  EXPECT_EQ(settings["panel_port"], port_) << settings.dump();

  // The panel's own changes rewrite that unit.
  const int new_port = free_port();
  Json changed =
      browser.json_of(browser.form("/update_panel_port", {{"new_port", std::to_string(new_port)}}));
  EXPECT_EQ(changed["success"], true) << changed.dump();
  EXPECT_EQ(unit_env()["PANEL_PORT"], std::to_string(new_port));
  httpclient::Response renamed = browser.form(
      "/change_password", {{"new_password", "n3w pass"}, {"confirm_password", "n3w pass"}});
  EXPECT_EQ(renamed.status, 302) << renamed.body;
  EXPECT_EQ(unit_env()["ADMIN_PASSWORD"], crypto::sha256_hex("n3w pass"));
  programs_.back()->stop();

  // Run again: an upgrade in place that keeps what the panel changed and restarts the unit.
  standins_.clear_calls();
  proc::Result upgraded =
      script("install", {}, {{"PANEL_PORT", "9999"}, {"ADMIN_PASSWORD", "ignored"}});
  ASSERT_TRUE(upgraded.ok()) << upgraded.out << upgraded.err;
  EXPECT_THAT(upgraded.out, Not(HasSubstr("Password:")));
  EXPECT_EQ(unit_env()["PANEL_PORT"], std::to_string(new_port));
  EXPECT_EQ(unit_env()["ADMIN_PASSWORD"], crypto::sha256_hex("n3w pass"));
  EXPECT_EQ(unit_env()["PANEL_CLIENT_ADDRESS_HEADER"], "X-Real-IP");
  EXPECT_THAT(systemctl_calls(), Contains("systemctl restart tarvocore.service"));
  EXPECT_EQ(root_.read("/root/template.conf"), ports + "mute 20\n") << "the operator's template";
  start_unit();
  PanelClient again(new_port);
  EXPECT_TRUE(again.sign_in("admin", "n3w pass"));
  programs_.back()->stop();

  // The uninstall takes the unit and the program away and leaves the data.
  proc::Result removed = script("install", {"--uninstall"});
  ASSERT_TRUE(removed.ok()) << removed.out << removed.err;
  EXPECT_FALSE(root_.exists("/etc/systemd/system/tarvocore.service"));
  EXPECT_FALSE(root_.exists("/opt/tarvo"));
  EXPECT_THAT(systemctl_calls(), Contains("systemctl disable --now tarvocore.service"));
  for (const char* kept : {"/root/settings.json", "/root/instance/users.db", "/root/client.ovpn",
                           "/root/openvpn.sh", "/etc/openvpn/server/server.conf"}) {
    EXPECT_TRUE(root_.exists(kept)) << kept;
  }
}

TEST_F(PanelSetupTest, AUnitThatDoesNotRunIsSaidAndFailsTheInstall) {
  root_.write("/etc/openvpn/server/client-common.txt", "remote 192.0.2.10 1194\n");
  standins_.reply_to("systemctl", {"is-active"}, {.status = 3});
  proc::Result installed = script("install", {}, {{"PANEL_PORT", std::to_string(port_)}});
  EXPECT_FALSE(installed.ok());
  EXPECT_THAT(installed.out, Not(HasSubstr("✅")));
  EXPECT_THAT(installed.out, HasSubstr("❌ The panel is installed as tarvocore.service but it is "
                                       "not running: see journalctl -u tarvocore.service"));
  // The new password is shown all the same: it is shown only once.
  EXPECT_THAT(installed.out, HasSubstr("Password: "));
  EXPECT_THAT(installed.err, HasSubstr("Not set up: the panel (tarvocore.service)"));
  EXPECT_TRUE(root_.exists("/etc/systemd/system/tarvocore.service"));
}

TEST_F(PanelSetupTest, RefusedValuesChangeNothing) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string error;
  };
  for (const Case& c : {
           Case{{{"PANEL_PORT", "80"}}, {}, "PANEL_PORT must be 443 or between 1024 and 65535"},
           Case{{{"ADMIN_USERNAME", "the boss"}}, {}, "ADMIN_USERNAME cannot be empty"},
           Case{{{"PANEL_CLIENT_ADDRESS_HEADER", "Forwarded"}},
                {},
                "PANEL_CLIENT_ADDRESS_HEADER must be X-Forwarded-For or X-Real-IP"},
           Case{{}, {"--prefix", "/root"}, "the program folder cannot be /root"},
           Case{{}, {"--prefix", "//root"}, "the program folder cannot be /root"},
           Case{{}, {"--prefix", "/./root"}, "the program folder cannot be /root"},
           Case{{}, {"--prefix", "/root/panel"}, "the program folder cannot be /root/panel"},
           Case{{}, {"--prefix", "/usr//"}, "the program folder cannot be /usr:"},
           Case{{}, {"--prefix", "//"}, "the program folder cannot be /:"},
           Case{{}, {"--prefix", "/opt"}, "the program folder cannot be /opt:"},
           Case{{}, {"--prefix", "/usr/bin"}, "the program folder cannot be /usr/bin:"},
           Case{{}, {"--prefix", "/usr/local/"}, "the program folder cannot be /usr/local:"},
           Case{{}, {"--prefix", "/boot"}, "the program folder cannot be /boot:"},
           Case{{}, {"--prefix", "/tmp/tarvo"}, "the program folder cannot be /tmp/tarvo:"},
           Case{{}, {"--prefix", "/proc"}, "the program folder cannot be /proc:"},
           Case{{}, {"--prefix", "/var/lib"}, "the program folder cannot be /var/lib:"},
           Case{{}, {"--prefix", "/opt/tarvo/../../etc"}, "without a '..' part"},
           Case{{}, {"--prefix", "opt/tarvo"}, "the program folder must be an absolute path"},
           Case{{}, {"--ftp"}, "usage: scripts/install"},
       }) {
    proc::Result r = script("install", c.args, c.env);
    EXPECT_FALSE(r.ok()) << c.error;
    EXPECT_THAT(r.err, HasSubstr(c.error));
  }
  EXPECT_FALSE(root_.exists("/etc/systemd/system/tarvocore.service"));
  EXPECT_FALSE(root_.exists("/opt/tarvo"));
  EXPECT_TRUE(standins_.calls("systemctl").empty());
}

TEST_F(PanelSetupTest, AFolderOfOtherFilesIsRefusedAndTheUninstallTakesOnlyWhatWasInstalled) {
  root_.write("/etc/openvpn/server/client-common.txt", "remote 192.0.2.10 1194\n");
  const std::map<std::string, std::string> env{{"PANEL_PORT", std::to_string(port_)}};
  root_.write("/srv/app/data.txt", "theirs");
  for (int i = 1; i <= 6; ++i) root_.write("/srv/app/more" + std::to_string(i) + "/x", "theirs");
  proc::Result taken = script("install", {"--prefix", "/srv/app"}, env);
  EXPECT_FALSE(taken.ok());
  EXPECT_THAT(taken.err, HasSubstr("the program folder /srv/app holds files that no install put "
                                   "there (data.txt more1/ more2/ more3/ more4/);"));
  EXPECT_EQ(root_.read("/srv/app/data.txt"), "theirs");
  EXPECT_FALSE(root_.exists("/srv/app/tarvocore"));
  EXPECT_FALSE(root_.exists("/etc/systemd/system/tarvocore.service"));

  // The folder is named in its plain form, in the unit too.
  proc::Result installed = script("install", {"--prefix", "//srv/./tarvo//"}, env);
  ASSERT_TRUE(installed.ok()) << installed.out << installed.err;
  EXPECT_EQ(unit_program(), "/srv/tarvo/tarvocore");
  EXPECT_TRUE(root_.exists("/srv/tarvo/.installed-files"));

  // Files that the install did not put there stop an upgrade and stay through the uninstall.
  root_.write("/srv/tarvo/notes.txt", "mine");
  root_.write("/srv/tarvo/static/mine.css", "mine");
  proc::Result upgrade = script("install", {}, env);
  EXPECT_FALSE(upgrade.ok());
  EXPECT_THAT(upgrade.err, HasSubstr("the program folder /srv/tarvo holds files that no install "
                                     "put there (notes.txt static/mine.css)"));
  proc::Result removed = script("install", {"--uninstall"});
  ASSERT_TRUE(removed.ok()) << removed.out << removed.err;
  EXPECT_THAT(removed.out, HasSubstr("kept the folder, which holds other files too"));
  for (const char* gone : {"tarvocore", "tarvo-agent", "install.json", "templates",
                           ".installed-files", "static/bundles"}) {
    EXPECT_FALSE(root_.exists(std::string("/srv/tarvo/") + gone)) << gone;
  }
  EXPECT_EQ(root_.read("/srv/tarvo/notes.txt"), "mine");
  EXPECT_EQ(root_.read("/srv/tarvo/static/mine.css"), "mine");
  EXPECT_FALSE(root_.exists("/etc/systemd/system/tarvocore.service"));
}

// The unit of an install made before the start limits and the list of installed files.
std::string old_unit(const std::string& program, int port) {
  return "[Unit]\nDescription=tarvo VPN panel\nAfter=network-online.target "
         "postgresql.service\nWants=network-online.target\n\n[Service]\nType=simple\nUser=root\n"
         "WorkingDirectory=/root\nEnvironment=PANEL_PORT=" +
         std::to_string(port) + "\nEnvironment=ADMIN_USERNAME=admin\nEnvironment=ADMIN_PASSWORD=" +
         crypto::sha256_hex("old pass") + "\nExecStart=" + program +
         "\nRestart=on-failure\nRestartSec=3\nLimitNOFILE=1048576\n\n[Install]\n"
         "WantedBy=multi-user.target\n";
}

TEST_F(PanelSetupTest, AnInstallMadeBeforeTheListIsUpgradedAndRemovedWithCare) {
  root_.write("/etc/openvpn/server/client-common.txt", "remote 192.0.2.10 1194\n");
  const std::vector<std::string> program_files = {"tarvocore", "tarvo-agent", "install.json",
                                                  "templates/login.html", "static/app.css"};
  auto lay_out_old_install = [this, &program_files](const std::string& folder) {
    for (const std::string& file : program_files) root_.write(folder + "/" + file, "{}");
  };

  // An upgrade: the unit gains the start limits, the folder its list.
  lay_out_old_install("/opt/tarvo");
  root_.write("/etc/systemd/system/tarvocore.service", old_unit("/opt//tarvo/tarvocore", port_));
  proc::Result upgraded = script("install", {});
  ASSERT_TRUE(upgraded.ok()) << upgraded.out << upgraded.err;
  EXPECT_THAT(unit(),
              ::testing::StartsWith("[Unit]\nStartLimitIntervalSec=60\nStartLimitBurst=5\n"));
  EXPECT_THAT(unit(),
              HasSubstr("\nRestart=on-failure\nRestartPreventExitStatus=65\nRestartSec=3\n"));
  EXPECT_EQ(unit_program(), "/opt/tarvo/tarvocore");
  EXPECT_EQ(unit_env()["ADMIN_PASSWORD"], crypto::sha256_hex("old pass"));
  EXPECT_THAT(root_.read("/opt/tarvo/.installed-files"), HasSubstr("\ntarvocore\n"));
  // Run again, the unit is not given its new lines twice.
  ASSERT_TRUE(script("install", {}).ok());
  EXPECT_EQ(unit().find("StartLimitBurst"), unit().rfind("StartLimitBurst"));
  EXPECT_EQ(unit().find("RestartPreventExitStatus"), unit().rfind("RestartPreventExitStatus"));

  // Uninstalls of units whose folder has no list: only a folder that holds nothing but the
  // program's own entries loses them.
  proc::run({"rm", "-rf", root_.path("/opt/tarvo")});
  struct Case {
    std::string exec_start, folder;
    std::vector<std::string> others;
    bool removed;
  };
  for (const Case& c : {
           Case{"/opt/tarvo/tarvocore", "/opt/tarvo", {}, true},
           Case{"/opt/tarvo/tarvocore", "/opt/tarvo", {"/opt/tarvo/theirs.txt"}, false},
           Case{"//root/tarvocore", "/root", {"/root/settings.json"}, false},
           Case{"/./root/tarvocore", "/root", {}, false},
           Case{"//tarvocore", "", {"/etc/hostname"}, false},
           Case{"/tarvocore", "", {"/etc/hostname"}, false},
           Case{"/usr//bin/tarvocore", "/usr/bin", {}, false},
       }) {
    SCOPED_TRACE(c.exec_start);
    lay_out_old_install(c.folder);
    for (const std::string& other : c.others) root_.write(other, "theirs");
    root_.write("/etc/systemd/system/tarvocore.service", old_unit(c.exec_start, port_));
    proc::Result removed = script("install", {"--uninstall"});
    ASSERT_TRUE(removed.ok()) << removed.out << removed.err;
    EXPECT_FALSE(root_.exists("/etc/systemd/system/tarvocore.service"));
    for (const std::string& file : program_files) {
      EXPECT_EQ(root_.exists(c.folder + "/" + file), !c.removed) << file;
    }
    for (const std::string& other : c.others) EXPECT_EQ(root_.read(other), "theirs") << other;
    EXPECT_EQ(root_.exists(c.folder.empty() ? "/" : c.folder), !c.removed);
    if (!c.removed) {
      EXPECT_THAT(removed.err, HasSubstr("nothing was removed from it")) << removed.out;
      proc::run({"rm", "-rf", root_.path(c.folder + "/tarvocore"),
                 root_.path(c.folder + "/tarvo-agent"), root_.path(c.folder + "/install.json"),
                 root_.path(c.folder + "/templates"), root_.path(c.folder + "/static")});
    }
  }
  EXPECT_TRUE(root_.exists("/root/instance")) << "the panel's data";
}

TEST_F(PanelSetupTest, AnOpenvpnServerOfTheOperatorsOwnIsKeptByTheTrialAndTheInstall) {
  // A trial's program that ends at once: only the set-up before it matters here.
  const std::string trial_dir = root_.path("/trial");
  root_.write("/trial/tarvocore", "#!/bin/sh\nexit 0\n");
  fs::permissions(trial_dir + "/tarvocore", fs::perms::owner_all);
  const std::string theirs = "port 1199\nproto tcp\nmanagement 127.0.0.1 7505\n";
  for (const std::string name : {"run", "install"}) {
    SCOPED_TRACE(name);
    root_.write("/etc/openvpn/server/server.conf", theirs);
    std::map<std::string, std::string> env{{"PANEL_PORT", std::to_string(port_)}};
    proc::Result r =
        name == "run"
            ? proc::run({"bash", kScripts + name},
                        {.env = {{"TARVO_ROOT", root_.dir()}, {"TARVO_PROGRAM_DIR", trial_dir}},
                         .timeout = 600})
            : script(name, {}, env);
    ASSERT_TRUE(r.ok()) << r.out << r.err;
    EXPECT_EQ(root_.read("/etc/openvpn/server/server.conf"), theirs);
    EXPECT_FALSE(root_.exists("/etc/openvpn/server/client-common.txt"));
    EXPECT_FALSE(root_.exists("/etc/openvpn/server/easy-rsa"));
    EXPECT_THAT(r.out, HasSubstr(root_.path("/etc/openvpn/server/client-common.txt") +
                                 " is not: the OpenVPN server is kept as it is"));
    EXPECT_THAT(r.out, HasSubstr("or move server.conf away and run again"));
    EXPECT_THAT(systemctl_calls(),
                Not(Contains("systemctl restart openvpn-server@server.service")));
    // The trial makes the extra ports' template from their server.conf; the install keeps the
    // one that is there.
    if (name == "run") {
      EXPECT_EQ(root_.read("/root/template.conf"),
                "# The configuration of every extra OpenVPN port: the panel fills in its port,\n"
                "# protocol and subnets and adds its management console. Made from "
                "server.conf;\n# yours to change.\nport {PUBLIC_PORT}\nproto {PROTOCOL}\n"
                "log /var/log/openvpn/server-{PUBLIC_PORT}-{PROTOCOL}.log\n");
      root_.write("/root/template.conf", "port {PUBLIC_PORT}\n");
    } else {
      EXPECT_EQ(root_.read("/root/template.conf"), "port {PUBLIC_PORT}\n");
    }
  }
}

TEST_F(PanelSetupTest, ATrialAddsUsersByThePageAndTheApiAtOnce) {
  const std::string run_program = "/bin/bash";
  programs_.push_back(std::make_unique<PanelProgram>(
      root_, port_, "run",
      std::map<std::string, std::string>{
          {"TARVO_PROGRAM_DIR", kProgramDir},
          {"ADMIN_PASSWORD", "trial pass"},
          {"TARVO_INSTALL_FILE", loopback_install_file(root_, TARVOCORE_PROGRAM)}},
      std::vector<std::string>{kScripts + "run"}, run_program));
  PanelProgram& trial = *programs_.back();
  ASSERT_TRUE(trial.wait_serving(port_)) << trial.logs();
  EXPECT_THAT(trial.out(), HasSubstr("✅ The OpenVPN server is set up")) << trial.logs();

  PanelClient browser(port_);
  ASSERT_TRUE(browser.sign_in("admin", "trial pass"));
  Json by_page = browser.json_of(browser.form("/add_user", {{"username", "alice"}}));
  EXPECT_EQ(by_page["success"], true) << by_page.dump();

  Json key = browser.json_of(
      browser.send("POST", "/api/v1/apikeys", R"({"description": "trial"})", "application/json"));
  ASSERT_TRUE(key["key"].is_string()) << key.dump();
  PanelClient automation(port_);
  Json by_api = automation.json_of(automation.send("POST", "/api/v1/users",
                                                   R"({"username": "bob"})", "application/json",
                                                   {{"X-API-KEY", key["key"].get<std::string>()}}));
  EXPECT_EQ(by_api["success"], true) << by_api.dump();

  for (const char* name : {"alice", "bob"}) {
    httpclient::Response profile = browser.send("GET", std::string("/download_ovpn/") + name);
    EXPECT_EQ(profile.status, 200) << name << profile.body;
    EXPECT_THAT(profile.body, HasSubstr("\nremote 192.0.2.10 1194\n")) << name;
    EXPECT_THAT(profile.body, HasSubstr("<cert>")) << name;
  }
}

}  // namespace
}  // namespace panel_setup_it
}  // namespace tarvo::testing
