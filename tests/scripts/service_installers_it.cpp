// install_l2tp.sh, install_cisco.sh, install_wireguard.sh and install_singbox.sh on a throw-away
// node, run as new-node provisioning runs them: what they leave, what they keep on a second run,
// and what they refuse.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/proc.hpp"
#include "protocols/l2tp_cisco/ipsec_psk.hpp"
#include "scripts/installer_fixture.hpp"
#include "support/tools.hpp"

namespace tarvo::testing {
namespace {

using ServiceInstallersTest = InstallerTest;

// The installer runs twice with the same command. The first run shows what a bare node gets, then
// an account is appended and the second run must leave the credentials and the key byte for byte
// as they were.
TEST_F(ServiceInstallersTest, L2tpWritesTheServiceAndKeepsTheCredentialsAndTheKey) {
  ASSERT_NO_FATAL_FAILURE(copy_script("install_l2tp.sh"));
  const std::string run_l2tp = "chmod +x /root/install_l2tp.sh && bash /root/install_l2tp.sh";
  nodes::SshResult r = run(run_l2tp);
  ASSERT_TRUE(r.success) << r.error;

  // The whole file is compared, so a first run that added an account of its own would fail here.
  EXPECT_EQ(text("/etc/ppp/chap-secrets"),
            "# Secrets for L2TP/IPsec authentication\n# client\tserver\tsecret\tIP addresses\n");
  EXPECT_EQ(host_.written_mode("/etc/ppp/chap-secrets"), 0600);
  // This run is given no key, so only the text before it can be checked. The whole file is kept in
  // `secrets` to compare after the second run.
  const std::string secrets = text("/etc/ipsec.secrets");
  EXPECT_TRUE(secrets.starts_with("%any %any : PSK \"")) << secrets;
  EXPECT_EQ(host_.written_mode("/etc/ipsec.secrets"), 0600);
  const std::string xl2tpd = text("/etc/xl2tpd/xl2tpd.conf");
  for (const char* line : {"name = l2tpd\n", "pppoptfile = /etc/ppp/options.xl2tpd\n",
                           "require chap = yes\n", "local ip = 10.10.10.1\n"}) {
    EXPECT_TRUE(has(xl2tpd, line)) << line << xl2tpd;
  }
  // 17 is the IP protocol number of UDP and 1701 the L2TP port, so IPsec covers just the L2TP
  // traffic.
  EXPECT_TRUE(has(text("/etc/ipsec.conf"), "leftprotoport=17/1701\n"));
  EXPECT_TRUE(has(text("/etc/ppp/options.xl2tpd"), "require-mschap-v2\n"));
  // The stop command has to repeat the rule exactly, because iptables -D removes only a rule that
  // matches in full. The `! -d` part leaves traffic between the tunnel's own addresses without
  // masquerading.
  EXPECT_TRUE(has(text("/etc/systemd/system/tarvo-l2tp-nat.service"),
                  "ExecStop=/usr/sbin/iptables -t nat -D POSTROUTING -s 10.10.10.0/24 ! -d "
                  "10.10.10.0/24 -j MASQUERADE\n"));
  EXPECT_EQ(calls("apt-get"),
            (std::vector<std::string>{"apt-get update -q",
                                      "apt-get install -y -q xl2tpd strongswan ppp iptables "
                                      "openssl"}));
  // The list is compared in order. systemd has to reload before it can enable a unit file written
  // a moment ago, and a restart, unlike a start, makes a daemon that already runs read the new
  // configuration.
  EXPECT_EQ(calls("systemctl"), (std::vector<std::string>{
                                    "systemctl daemon-reload",
                                    "systemctl enable --now tarvo-l2tp-nat.service",
                                    "systemctl enable strongswan-starter xl2tpd",
                                    "systemctl restart strongswan-starter",
                                    "systemctl restart xl2tpd",
                                }));

  // The panel's users and the key it rolled out survive a second run.
  ASSERT_TRUE(run("printf '\"alice\" l2tpd \"pw1\" *\\n' >> /etc/ppp/chap-secrets").success);
  // Read after the append, so the comparison covers the header and alice's line. Her line names
  // l2tpd as the server, the same name that xl2tpd.conf sets.
  const std::string chap = text("/etc/ppp/chap-secrets");
  r = run(run_l2tp);
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(text("/etc/ppp/chap-secrets"), chap);
  // A key made anew here would lock out each client that was set up with the first one.
  EXPECT_EQ(text("/etc/ipsec.secrets"), secrets);
}

// The cluster's key: given on standard input as provisioning gives it, or written into the
// installer by the panel's key change; a key that could break the secrets file is refused.
TEST_F(ServiceInstallersTest, L2tpTakesTheClusterKey) {
  ASSERT_NO_FATAL_FAILURE(copy_script("install_l2tp.sh"));
  // `IFS=` and `-r` keep blanks and backslashes of the key as they are, and the export hands it to
  // the child bash. The key travels on standard input and so does not show in the command line.
  const std::string given =
      "chmod +x /root/install_l2tp.sh && IFS= read -r IPSEC_PSK && export IPSEC_PSK && "
      "bash /root/install_l2tp.sh";
  // Punctuation that the shell treats specially when unquoted. The key arrives whole only if each
  // step quotes it.
  const std::string key = "Cl1!@#%^&*()-_=+.,";
  // The newline after the key is needed: `read` returns failure when the input ends without one,
  // and the && chain would then stop before the installer.
  nodes::SshResult r =
      nodes::run_ssh_direct_input(host_.address(), host_.password(), given, key + "\n", 600);
  ASSERT_TRUE(r.success) << r.error;
  // A given key is written without the `%any %any` selectors that the line has when no key is
  // given.
  EXPECT_EQ(text("/etc/ipsec.secrets"), ": PSK \"" + key + "\"\n");
  EXPECT_EQ(host_.written_mode("/etc/ipsec.secrets"), 0600);

  // `IFS= read` passes the space through, so the installer itself sees "two words" and has to
  // refuse it.
  r = nodes::run_ssh_direct_input(host_.address(), host_.password(), given, "two words\n", 600);
  EXPECT_FALSE(r.success);
  EXPECT_TRUE(has(r.error, "IPSEC_PSK may hold only")) << r.error;
  // The refusal must come before the file is written: the key of the run before is still there.
  EXPECT_EQ(text("/etc/ipsec.secrets"), ": PSK \"" + key + "\"\n");

  // The key change edits the installer's own line; run as it is, the installer then writes it.
  root_.write("/root/install_l2tp.sh",
              files::read_real(std::string(TARVO_SOURCE_DIR) + "/scripts/install_l2tp.sh").value());
  // This edits the copy under the temporary root, so the script has to be written there first. The
  // key holds an `&`, which a sed-style replacement would turn into the matched text instead of
  // the character.
  ASSERT_TRUE(l2tp_cisco::set_installer_psk("Rolled&Key"));
  const std::string edited = root_.read("/root/install_l2tp.sh");
  // The newlines on both sides show that the assignment is a line of its own and not part of a
  // comment or another command.
  EXPECT_TRUE(has(edited, "\nIPSEC_PSK=\"Rolled&Key\"\n")) << edited;
  ASSERT_TRUE(nodes::copy_file_direct(host_.address(), host_.password(),
                                      root_.path("/root/install_l2tp.sh"), "/root/install_l2tp.sh",
                                      60)
                  .success);
  // No IPSEC_PSK is set for this command, so the key can only come from the edited line. It also
  // has to replace the key already on the node, where a run without any key keeps it.
  ASSERT_TRUE(run("bash /root/install_l2tp.sh").success);
  EXPECT_EQ(text("/etc/ipsec.secrets"), ": PSK \"Rolled&Key\"\n");
}

// The connection hooks keep the active-users file that the panel reads (run here, on this
// machine, under the temporary root).
TEST_F(ServiceInstallersTest, L2tpHooksKeepOneLinePerLiveSession) {
  ASSERT_NO_FATAL_FAILURE(copy_script("install_l2tp.sh"));
  ASSERT_TRUE(run("bash /root/install_l2tp.sh").success);
  const std::string up = root_.path("/up"), down = root_.path("/down");
  root_.write("/up", text("/etc/ppp/ip-up.d/tarvo-l2tp"));
  root_.write("/down", text("/etc/ppp/ip-down.d/tarvo-l2tp"));
  // The directory's scripts are started as programs, which needs the execute bit. The calls below
  // go through bash and would not notice if it were missing.
  EXPECT_EQ(host_.written_mode("/etc/ppp/ip-up.d/tarvo-l2tp"), 0755);
  std::filesystem::create_directories(root_.path("/dev/shm"));
  // Calls a hook the way pppd does: interface, tty, speed, local address, remote address and the
  // ipparam string as arguments, the user in PEERNAME. TARVO_ROOT turns the hook's paths to the
  // temporary root, away from this machine's own /dev/shm.
  auto hook = [&](const std::string& script, const std::string& user, const std::string& iface) {
    proc::Result r =
        proc::run({"bash", script, iface, "/dev/pts/1", "0", "10.10.10.1", "10.10.10.10", ""},
                  {.env = {{"PEERNAME", user}, {"IFNAME", iface}, {"TARVO_ROOT", root_.dir()}},
                   .timeout = 10});
    EXPECT_TRUE(r.ok()) << r.err;
  };
  hook(up, "alice", "ppp0");
  hook(up, "bob", "ppp1");
  // A second session of the same user gets a line of its own, so a line stands for a user and an
  // interface together.
  hook(up, "alice", "ppp2");
  EXPECT_EQ(root_.read("/dev/shm/active_l2tp_users"), "alice:ppp0\nbob:ppp1\nalice:ppp2\n");
  // Only alice:ppp0 may go. A hook that matched on the name alone would drop alice:ppp2 too, and
  // the live session would vanish from the file.
  hook(down, "alice", "ppp0");
  EXPECT_EQ(root_.read("/dev/shm/active_l2tp_users"), "bob:ppp1\nalice:ppp2\n");
  hook(down, "bob", "ppp1");
  hook(down, "alice", "ppp2");
  EXPECT_EQ(root_.read("/dev/shm/active_l2tp_users"), "");
}

// Wrong ports are tried first, while the node is still untouched, so that the checks for no
// packages and no configuration mean something. The two good runs then differ only in the port.
TEST_F(ServiceInstallersTest, CiscoTakesItsPortAndKeepsTheUserFileAndTheCertificate) {
  if (!on_path("ocserv")) GTEST_SKIP() << "ocserv is not installed";
  ASSERT_NO_FATAL_FAILURE(copy_script("install_cisco.sh"));
  // The shell splits the unquoted values: the empty one gives no argument at all and "4443 4444"
  // gives two, while the inner quotes make '4443; id' a single argument. 70000 is above the
  // highest port, 65535.
  for (const char* bad : {"", "abc", "0", "70000", "4443 4444", "'4443; id'"}) {
    nodes::SshResult r = run(std::string("bash /root/install_cisco.sh ") + bad);
    EXPECT_TRUE(has(r.error, "exit 2")) << bad << ": " << r.error;
  }
  EXPECT_TRUE(calls("apt-get").empty());
  EXPECT_FALSE(host_.written("/etc/ocserv/ocserv.conf"));

  nodes::SshResult r = run("chmod +x /root/install_cisco.sh && bash /root/install_cisco.sh 4443");
  ASSERT_TRUE(r.success) << r.error;
  const std::string conf = text("/etc/ocserv/ocserv.conf");
  for (const char* line :
       {"tcp-port = 4443\n", "udp-port = 4443\n", "auth = \"plain[passwd=/etc/ocserv/ocpasswd]\"\n",
        "use-occtl = true\n", "server-cert = /etc/ocserv/ssl/server-cert.pem\n"}) {
    EXPECT_TRUE(has(conf, line)) << line << conf;
  }
  // The user file has to exist but be empty: ocserv.conf names it, and no account comes with the
  // installation.
  EXPECT_EQ(host_.written("/etc/ocserv/ocpasswd"), "");
  EXPECT_EQ(host_.written_mode("/etc/ocserv/ocpasswd"), 0600);
  EXPECT_EQ(host_.written_mode("/etc/ocserv/ssl/server-key.pem"), 0600);
  // openssl has to be able to parse the certificate, so a file that merely exists does not pass.
  EXPECT_TRUE(
      tool_output({"openssl", "x509", "-noout", "-in", local("/etc/ocserv/ssl/server-cert.pem")}));
  EXPECT_EQ(calls("systemctl"), (std::vector<std::string>{
                                    "systemctl daemon-reload",
                                    "systemctl enable --now tarvo-cisco-nat.service",
                                    "systemctl enable ocserv",
                                    "systemctl restart ocserv",
                                }));

  // The user file as provisioning sends it, then a run on another port.
  const std::string users = "alice:*:$6$salt$hash\n";
  // The single quotes keep the shell from expanding `$6`, `$salt` and `$hash`, and `%s` keeps the
  // line out of printf's format.
  ASSERT_TRUE(run("printf '%s\\n' 'alice:*:$6$salt$hash' > /etc/ocserv/ocpasswd").success);
  const std::string cert = text("/etc/ocserv/ssl/server-cert.pem");
  // Another port forces ocserv.conf to be written again, which shows that the user file and the
  // certificate are kept while the configuration changes.
  ASSERT_TRUE(run("bash /root/install_cisco.sh 8443").success);
  EXPECT_EQ(text("/etc/ocserv/ocpasswd"), users);
  EXPECT_EQ(text("/etc/ocserv/ssl/server-cert.pem"), cert);
  EXPECT_TRUE(has(text("/etc/ocserv/ocserv.conf"), "tcp-port = 8443\n"));
}

TEST_F(ServiceInstallersTest, WireguardKeepsThePreseededPairAndTheLivePeers) {
  if (!on_path("wg")) GTEST_SKIP() << "wireguard-tools is not installed";
  ASSERT_NO_FATAL_FAILURE(copy_script("install_wireguard.sh"));
  // 65536 is one above the highest port. The interface name becomes part of file names and
  // commands: `../x` would leave /etc/wireguard, `-x` would read as an option, and the last one
  // has 21 characters where Linux allows 15.
  for (const char* bad : {"WG1_PORT=0", "WG1_PORT=abc", "WG1_PORT=65536", "WG_IFACE=../x",
                          "WG_IFACE=-x", "WG_IFACE=averyveryverylongname"}) {
    nodes::SshResult r = run(std::string(bad) + " bash /root/install_wireguard.sh");
    EXPECT_TRUE(has(r.error, "exit 2")) << bad << ": " << r.error;
  }
  EXPECT_TRUE(calls("apt-get").empty());

  // The cluster's pair, put in place before the installation as provisioning does.
  ASSERT_TRUE(run("umask 077; mkdir -p /etc/wireguard; wg genkey > /etc/wireguard/wg1_privatekey; "
                  "wg pubkey < /etc/wireguard/wg1_privatekey > /etc/wireguard/wg1_publickey")
                  .success);
  // `wg genkey` ends its output with a newline, which stays in this string. The expected start of
  // wg1_base.conf below therefore ends with a complete PrivateKey line.
  const std::string private_key = text("/etc/wireguard/wg1_privatekey");
  const std::string public_key = text("/etc/wireguard/wg1_publickey");
  const std::string install =
      "chmod +x /root/install_wireguard.sh && WG1_PORT=51900 WG_IFACE=wg1 bash "
      "/root/install_wireguard.sh";
  nodes::SshResult r = run(install);
  ASSERT_TRUE(r.success) << r.error;
  // Peers are configured with the server's public key, so a new pair would cut them off.
  EXPECT_EQ(text("/etc/wireguard/wg1_privatekey"), private_key);
  EXPECT_EQ(text("/etc/wireguard/wg1_publickey"), public_key);
  const std::string base = text("/etc/wireguard/wg1_base.conf");
  EXPECT_TRUE(
      base.starts_with("[Interface]\nAddress = 10.201.201.1/16\nListenPort = 51900\n"
                       "PrivateKey = " +
                       private_key))
      << base;
  // The node has no route out: the masquerade names eth0 until provisioning pins it.
  EXPECT_TRUE(has(base, "-s 10.201.0.0/16 -o eth0 -j MASQUERADE;")) << base;
  // Without peers the live configuration equals the base. The next run shows that the two part
  // once a peer is added.
  EXPECT_EQ(text("/etc/wireguard/wg1.conf"), base);
  EXPECT_EQ(text("/etc/wireguard/wg1_peers.json"), "{}\n");
  EXPECT_EQ(host_.written_mode("/etc/wireguard"), 0700);
  EXPECT_EQ(host_.written_mode("/etc/wireguard/wg1_base.conf"), 0600);
  EXPECT_TRUE(on_node("/root/wg1files"));
  EXPECT_EQ(calls("apt-get"),
            (std::vector<std::string>{"apt-get update -q",
                                      "apt-get install -y -q wireguard-tools iptables"}));
  EXPECT_EQ(calls("systemctl"), (std::vector<std::string>{"systemctl enable wg-quick@wg1",
                                                          "systemctl restart wg-quick@wg1"}));

  // wg1.conf with a peer already: it keeps it and takes the new port.
  ASSERT_TRUE(run("printf '\\n[Peer]\\nPublicKey = x\\nAllowedIPs = 10.201.0.2/32\\n' >> "
                  "/etc/wireguard/wg1.conf; echo '{\"alice\": {}}' > /etc/wireguard/wg1_peers.json")
                  .success);
  // WG_IFACE is not given here and wg1 is still the interface that changes, so wg1 is the default.
  ASSERT_TRUE(run("WG1_PORT=51905 bash /root/install_wireguard.sh").success);
  const std::string conf = text("/etc/wireguard/wg1.conf");
  // ListenPort changes from 51900 to 51905 inside the existing file, and the peer's block stays as
  // it was. A wg1.conf copied again from the base would lose the peer.
  EXPECT_TRUE(has(conf, "ListenPort = 51905\n")) << conf;
  EXPECT_TRUE(has(conf, "[Peer]\nPublicKey = x\nAllowedIPs = 10.201.0.2/32\n")) << conf;
  EXPECT_EQ(text("/etc/wireguard/wg1_peers.json"), "{\"alice\": {}}\n");
  EXPECT_TRUE(has(text("/etc/wireguard/wg1_base.conf"), "ListenPort = 51905\n"));
  EXPECT_EQ(text("/etc/wireguard/wg1_privatekey"), private_key);

  // Without a pair (or with one that does not match), a new matching pair.
  ASSERT_TRUE(run("umask 077; mkdir -p /etc/wireguard; wg genkey > /etc/wireguard/wg7_privatekey; "
                  "echo mismatch > /etc/wireguard/wg7_publickey")
                  .success);
  ASSERT_TRUE(run("WG_IFACE=wg7 bash /root/install_wireguard.sh").success);
  // Derives the public key from the private one and compares it with the stored file, so any
  // matching pair passes, but the "mismatch" text cannot.
  EXPECT_EQ(tool_output({"wg", "pubkey"}, text("/etc/wireguard/wg7_privatekey")),
            text("/etc/wireguard/wg7_publickey"));
  // The run for wg7 sets no WG1_PORT, so this is the default port.
  EXPECT_TRUE(has(text("/etc/wireguard/wg7_base.conf"), "ListenPort = 51821\n"));
}

TEST_F(ServiceInstallersTest, SingboxNeedsTheProgramAndSetsUpTheUnitAroundIt) {
  // The first part needs a run that finds no program, which cannot be had where one is already on
  // the PATH.
  if (on_path("sing-box")) GTEST_SKIP() << "this machine has a sing-box of its own";
  ASSERT_NO_FATAL_FAILURE(copy_script("install_singbox.sh"));
  const std::string install = "chmod +x /root/install_singbox.sh && bash /root/install_singbox.sh";
  nodes::SshResult r = run(install);
  EXPECT_TRUE(has(r.error, "exit 1")) << r.error;
  EXPECT_TRUE(has(r.error, "no sing-box program")) << r.error;
  // The missing program is noticed before anything is written: neither a configuration nor a unit
  // is left behind.
  EXPECT_FALSE(on_node("/etc/tarvo-singbox/config.json"));
  EXPECT_FALSE(on_node("/etc/systemd/system/tarvo-singbox.service"));
  EXPECT_TRUE(calls("systemctl").empty());

  // A stand-in program that records its calls and checks the configuration as JSON.
  root_.write("/sing-box",
              "#!/bin/sh\necho \"$*\" >> /root/sing-box.calls\n"
              "case \"$1\" in\n"
              "  version) echo 'sing-box version 1.11.0' ;;\n"
              "  check) python3 -c 'import json,sys; json.load(open(sys.argv[1]))' \"$3\" ;;\n"
              "esac\n");
  ASSERT_TRUE(nodes::copy_file_direct(host_.address(), host_.password(), root_.path("/sing-box"),
                                      "/usr/bin/sing-box", 60)
                  .success);
  ASSERT_TRUE(run("chmod 0755 /usr/bin/sing-box").success);
  r = run(install);
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(run("readlink /usr/local/bin/tarvo-singbox").output, "/usr/bin/sing-box");
  // The record shows the order: the program is asked for its version, then checks a configuration
  // that is already written. In that call the path is the third argument, which is why the script
  // reads `$3`.
  EXPECT_EQ(text("/root/sing-box.calls"), "version\ncheck -c /etc/tarvo-singbox/config.json\n");
  nlohmann::json config = nlohmann::json::parse(text("/etc/tarvo-singbox/config.json"));
  // The list must be there and empty. A missing key would read as null, which is not equal to an
  // empty array.
  EXPECT_EQ(config["inbounds"], nlohmann::json::array());
  EXPECT_EQ(config["experimental"]["clash_api"]["external_controller"], "127.0.0.1:9190");
  EXPECT_EQ(config["experimental"]["clash_api"]["secret"].get<std::string>().size(), 32u);
  EXPECT_EQ(host_.written_mode("/etc/tarvo-singbox/config.json"), 0600);
  const std::string unit = text("/etc/systemd/system/tarvo-singbox.service");
  // The unit starts the program through the link checked above, not through the path where it was
  // found.
  EXPECT_TRUE(has(unit,
                  "\nExecStart=/usr/local/bin/tarvo-singbox run -c "
                  "/etc/tarvo-singbox/config.json\n"))
      << unit;
  EXPECT_TRUE(has(unit, "\nExecReload=/bin/kill -HUP $MAINPID\n")) << unit;
  EXPECT_EQ(calls("systemctl"), (std::vector<std::string>{
                                    "systemctl daemon-reload",
                                    "systemctl enable tarvo-singbox.service",
                                    "systemctl restart tarvo-singbox.service",
                                }));

  // The configuration the panel has written is kept; one the program refuses stops the run.
  ASSERT_TRUE(run("echo '{\"inbounds\": [{\"tag\": \"vless-in\"}]}' > "
                  "/etc/tarvo-singbox/config.json")
                  .success);
  ASSERT_TRUE(run(install).success);
  // Compared as text, so even a rewrite with the same JSON content but other spacing would fail.
  EXPECT_EQ(text("/etc/tarvo-singbox/config.json"), "{\"inbounds\": [{\"tag\": \"vless-in\"}]}\n");
  ASSERT_TRUE(run("echo 'not json' > /etc/tarvo-singbox/config.json").success);
  // The earlier runs have recorded their systemctl calls. Without clearing them the last check
  // would find those and fail.
  host_.standins().clear_calls();
  r = run(install);
  EXPECT_TRUE(has(r.error, "exit 1")) << r.error;
  // The failed check ends the run before systemctl is called, so a service that already runs is
  // not restarted onto a configuration it cannot load.
  EXPECT_TRUE(calls("systemctl").empty());
}

}  // namespace
}  // namespace tarvo::testing
