// A new node provisioned end to end on a throw-away node host (real sshd, ssh, scp, sshpass, tar,
// sed and bash -s; apt-get, dpkg, systemctl and pkill recording stand-ins there), with the
// installer from a loopback HTTPS asset server (a test CA), the status events watched by an npm
// socket.io-client page of the main admin, on both engines.
//
// The node installers here are small stand-ins of the same interface (arguments, environment,
// answers on standard input) that only record what they were given.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/proc.hpp"
#include "nodes/agent_channel.hpp"
#include "nodes/agent_secrets.hpp"
#include "nodes/ssh.hpp"
#include "nodes/status_cache.hpp"
#include "provisioning/provision_task.hpp"
#include "support/http_server.hpp"
#include "support/node_host.hpp"
#include "support/raw_http.hpp"
#include "support/test_ca.hpp"
#include "support/user_route_fixture.hpp"

namespace tarvo::app {
namespace provision_pg {
namespace {

namespace fs = std::filesystem;
using pyjson::Json;

const std::string kAgentBuild = TARVO_AGENT_PROGRAM;
const std::string kInstaller = "#!/bin/bash\ncat > /root/openvpn-answers\n";
const std::string kChapSecrets = "\"alice\" l2tpd \"pa'ss -n \\\\x\" *";
const std::string kOcpasswd = "alice:*:$5$salt$hash\n";
const std::string kClusterPsk = "Cluster-Psk&1";

// The main server's PKI: nodes get its certificates and the server's key, never the CA's key or
// a client's.
constexpr const char* kMainPki[] = {"ca.crt",
                                    "issued/server.crt",
                                    "private/server.key",
                                    "private/ca.key",
                                    "private/alice.key",
                                    ".pending/ready/bob/bob.key",
                                    "revoked/private_by_serial/0A.key"};
constexpr const char* kNodeNeverGets[] = {"private/ca.key", "private/alice.key", ".pending",
                                          "revoked/private_by_serial"};
std::string pki(const std::string& file) {
  return "/etc/openvpn/server/easy-rsa/pki/" + file;
}

class NodeProvisionTest : public testing::UserRouteTest {
 protected:
  std::vector<std::string> tools() override {
    std::vector<std::string> names;
    for (const std::string& name : tarvo::testing::Standins::host_tools()) {
      if (name != "sshpass") names.push_back(name);  // the real one reaches the node
    }
    names.push_back("x");  // what ssh would run as "-oProxyCommand=x"
    return names;
  }
  void before_start() override {
    httpclient::set_extra_ca_file(ca_.ca_file());
    std::error_code ec;
    fs::create_hard_link(kAgentBuild, root().path("/root/tarvo-agent"), ec);
    if (ec) fs::copy_file(kAgentBuild, root().path("/root/tarvo-agent"));
    // As the panel's start does: every agent request signed with its node's secret.
    nodes::install_agent_signing(database());
  }
  void before_stop() override {
    nodes::clear_agent_signing();
    httpclient::set_extra_ca_file("");
  }

  // The main server's configuration that a node receives.
  void main_server_files() {
    root().write("/etc/openvpn/server/server.conf",
                 "local 10.0.0.1\nport 1194\nproto tcp\nmanagement 0.0.0.0 7505\n"
                 "explicit-exit-notify 1\ndev tun\n");
    root().write("/etc/openvpn/server/client-common.txt", "client\nremote 198.51.100.1 1194\n");
    root().write("/etc/openvpn/ipp.txt", "alice,10.8.0.2\n");
    root().write("/etc/openvpn/openvpn-status.log", "status\n");
    for (const char* file : kMainPki) root().write(pki(file), std::string("main ") + file + "\n");
    root().write("/etc/wireguard/wg1.conf",
                 "[Interface]\nAddress = 10.201.0.1/16\n"
                 "PostUp = iptables -t nat -A POSTROUTING -o ens3 -j MASQUERADE\n");
    root().write("/etc/wireguard/wg1_base.conf", "[Interface]\n  ListenPort=1111\n");
    root().write("/etc/wireguard/wg1_privatekey", "main-private\n", 0600);
    root().write("/etc/wireguard/wg2.conf", "[Interface]\n");
    root().write("/etc/wireguard/wg2_peers.json", "{}");
    root().write("/root/wg1files/alice.conf", "[Peer]\n");
    root().write("/etc/ppp/chap-secrets", kChapSecrets);
    root().write("/etc/ocserv/ocpasswd", kOcpasswd);
    root().write("/etc/ipsec.secrets", ": PSK \"" + kClusterPsk + "\"\n", 0600);
    root().write("/root/install_l2tp.sh",
                 "#!/bin/bash\nmkdir -p /etc/ppp\necho \"l2tp $IPSEC_PSK\" > /root/l2tp-ran\n");
    root().write("/root/install_cisco.sh",
                 "#!/bin/bash\nmkdir -p /etc/ocserv\necho \"$1\" > /root/cisco-port\n");
    root().write("/root/install_wireguard.sh",
                 "#!/bin/bash\necho \"$WG1_PORT $WG_IFACE\" > /root/wg-env\n");
    root().write("/root/install_singbox.sh", "#!/bin/bash\necho ok > /root/singbox-ran\n");
  }

  void serve_installer(int status, const std::string& digest,
                       const std::string& body = kInstaller) {
    assets_ = std::make_unique<tarvo::testing::HttpServer>(
        [status, body](const tarvo::testing::HttpRequest&) {
          return tarvo::testing::HttpReply{status, {}, body};
        },
        ca_.issue("127.0.199.2"), "127.0.199.2");
    installer_ = {assets_->url("/"), digest};
  }

  int64_t add_node(const std::string& address) {
    core::Node node;
    node.name = "edge-1";
    node.ip_address = address;
    node.ssh_password = host_.password();
    node.openvpn_port = "1195";
    node.protocol = "udp";
    node.status = "adding";
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::nodes().insert(uow, node); }));
    return node.id;
  }
  core::Node node_row(int64_t id) {
    db::UnitOfWork uow(database());
    return core::nodes().get(uow, id).value();
  }

  // Provisions the node while the main admin's page watches; the node_update records it got.
  Json provision(int64_t node_id, bool sync_users) {
    std::string url = base(), cookie = UserRouteTest::cookie(admin());
    auto page = std::async(std::launch::async, [url, cookie] {
      return proc::run(
          {TARVO_NODE, TARVO_LIVE_CLIENT_SCRIPT, url, "node_update", "380"},
          {.env = {{"NODE_PATH", TARVO_SOCKETIO_NODE_PATH}, {"SCENARIO_COOKIE", cookie}},
           .timeout = 400});
    });
    http::socketio::Server& channel = web_->channel();
    EXPECT_TRUE(tarvo::testing::eventually(
        [&] { return channel.room_size("admin_global_notifications") == 1; },
        std::chrono::seconds(30)));
    provision::ProvisionServices services{database(),
                                          client_,
                                          &channel,
                                          installer_,
                                          [this](const core::Node& node) {
                                            restarted_.push_back(node.name);
                                            return true;
                                          },
                                          [](double) {}};
    provision::provision_new_node_task(services, node_id, sync_users);
    channel.emit("done", nullptr);
    proc::Result result = page.get();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    Json out = pyjson::loads(result.out);
    EXPECT_FALSE(out.contains("error")) << result.out;
    return out["updates"];
  }
  static std::vector<std::string> statuses(const Json& updates) {
    std::vector<std::string> out;
    for (const Json& update : updates) out.push_back(update["status"].get<std::string>());
    return out;
  }
  std::string node_file(const std::string& path) { return host_.written(path).value_or("(none)"); }
  bool logged(const std::string& text) { return panel_log().find(text) != std::string::npos; }

  tarvo::testing::NodeHost host_;
  tarvo::testing::TestCa ca_;
  std::unique_ptr<tarvo::testing::HttpServer> assets_;
  provision::InstallerSource installer_;
  std::vector<std::string> restarted_;
};

TEST_P(NodeProvisionTest, NewNodeGoesOnline) {
  main_server_files();
  serve_installer(200, crypto::sha256_hex(kInstaller));
  int64_t id = add_node(host_.address());
  std::string key = "node_config_" + std::to_string(id);
  int64_t fresh = sub_admin("fresh");
  int64_t holder =
      sub_admin("holder", [&](core::SubAdmin& s) { s.allowed_servers = "[\"" + key + "\"]"; });
  int64_t broken = sub_admin("broken", [](core::SubAdmin& s) { s.allowed_servers = "{oops"; });
  user("alice", std::nullopt, [](core::User& u) { u.allowed_nodes = "3"; });
  // An extra interface the node had before.
  nodes::SshResult seeded = nodes::run_ssh_direct(
      host_.address(), host_.password(),
      "mkdir -p /etc/wireguard && echo k > /etc/wireguard/wg3_privatekey && printf 'PostUp = "
      "x -o wlan0 -j MASQUERADE\\n' > /etc/wireguard/wg3.conf");
  ASSERT_TRUE(seeded.success) << seeded.error;

  Json updates = provision(id, true);

  EXPECT_EQ(statuses(updates),
            (std::vector<std::string>{"installing", "installing_l2tp", "installing_cisco",
                                      "installing_wg1", "installing_singbox", "installing_agent",
                                      "copying", "configuring", "online"}))
      << panel_log();
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(pyjson::dumps(updates.back()),
            "{\"id\": " + std::to_string(id) +
                ", \"status\": \"online\", \"name\": \"edge-1\", \"ip_address\": \"" +
                host_.address() + "\"}");
  core::Node node = node_row(id);
  EXPECT_EQ(node.status, "online");
  EXPECT_TRUE(node.last_checked.has_value());

  // The installers and what they were given.
  EXPECT_EQ(node_file("/root/openvpn-answers"), "n\n2\n2233\n2\nadmini\ny\n");
  EXPECT_EQ(node_file("/root/l2tp-ran"), "l2tp " + kClusterPsk + "\n");
  EXPECT_EQ(node_file("/root/cisco-port"), "4443\n");
  EXPECT_EQ(node_file("/root/wg-env"), "51821 wg1\n");
  EXPECT_EQ(node_file("/root/singbox-ran"), "ok\n");
  EXPECT_EQ(node_file("/etc/ocserv/ocpasswd"), kOcpasswd);
  EXPECT_EQ(host_.written_mode("/etc/ocserv/ocpasswd"), 0600);

  // The copy, adapted to the node.
  EXPECT_EQ(node_file("/etc/openvpn/server/server.conf"),
            "local 0.0.0.0\nport 1195\nproto udp\nexplicit-exit-notify 1\ndev tun\n"
            "management 127.0.0.1 7505\nexplicit-exit-notify\n");
  EXPECT_EQ(node_file("/etc/openvpn/server/client-common.txt"),
            "client\nremote " + host_.address() + " 1195\n");
  EXPECT_FALSE(host_.written("/etc/openvpn/ipp.txt"));
  EXPECT_FALSE(host_.written("/etc/openvpn/openvpn-status.log"));
  for (const char* file : {"ca.crt", "issued/server.crt", "private/server.key"}) {
    EXPECT_EQ(node_file(pki(file)), std::string("main ") + file + "\n");
  }
  for (const char* file : kNodeNeverGets) EXPECT_FALSE(host_.written(pki(file))) << file;
  EXPECT_EQ(node_file("/etc/wireguard/wg1.conf"),
            "[Interface]\nAddress = 10.201.0.1/16\nListenPort = 51821\n"
            "PostUp = iptables -t nat -A POSTROUTING -o eth0 -j MASQUERADE\n");
  EXPECT_EQ(node_file("/etc/wireguard/wg1_base.conf"), "[Interface]\nListenPort = 51821\n");
  EXPECT_EQ(host_.written_mode("/etc/wireguard/wg1_privatekey"), 0600);
  EXPECT_FALSE(host_.written("/etc/wireguard/wg2.conf"));
  EXPECT_FALSE(host_.written("/etc/wireguard/wg2_peers.json"));
  EXPECT_EQ(node_file("/etc/wireguard/wg3.conf"), "PostUp = x -o eth0 -j MASQUERADE\n");
  EXPECT_EQ(node_file("/root/wg1files/alice.conf"), "[Peer]\n");
  EXPECT_EQ(node_file("/etc/ppp/chap-secrets"), kChapSecrets + "\n");
  EXPECT_EQ(host_.written_mode("/etc/ppp/chap-secrets"), 0600);
  for (const char* archive : {"openvpn_config_", "wireguard_etc_", "wg1files_"}) {
    EXPECT_FALSE(host_.written("/tmp/" + std::string(archive) + std::to_string(id) + ".tar.gz"));
  }
  std::vector<std::string> systemctl;
  for (const auto& call : host_.standins().calls("systemctl")) systemctl.push_back(call.line());
  for (const char* line : {"systemctl stop wg-quick@wg0", "systemctl enable wg-quick@wg1",
                           "systemctl restart wg-quick@wg1", "systemctl stop wg-quick@wg3",
                           "systemctl disable wg-quick@wg3"}) {
    EXPECT_NE(std::find(systemctl.begin(), systemctl.end(), line), systemctl.end()) << line;
  }
  EXPECT_EQ(restarted_, std::vector<std::string>{"edge-1"});
  // Nothing stays in the main server's temporary folder.
  EXPECT_TRUE(fs::is_empty(root().path("/tmp")));

  // The node holds its own secret, root's alone, and the panel the same one with the node.
  ASSERT_TRUE(node.agent_secret && node.agent_secret->size() == 64);
  EXPECT_EQ(node_file("/etc/tarvo-agent/agent.key"), *node.agent_secret + "\n");
  EXPECT_EQ(host_.written_mode("/etc/tarvo-agent/agent.key"), 0600);
  EXPECT_EQ(host_.written_mode("/etc/tarvo-agent"), 0700);
  EXPECT_FALSE(logged(*node.agent_secret));
  // The agent answers the panel's signed requests at the node's address, and nothing unsigned.
  httpclient::Client agent_client;
  httpclient::Request status;
  status.url = nodes::agent_url(host_.address(), "");
  status.connect_timeout = std::chrono::seconds(2);
  EXPECT_TRUE(tarvo::testing::eventually([&] { return agent_client.send(status).status == 200; },
                                         std::chrono::seconds(20)))
      << host_.agent_log();
  auto unsigned_reply = tarvo::testing::raw_exchange(
      host_.address(), 7506, "GET / HTTP/1.1\r\nHost: node\r\nConnection: close\r\n\r\n",
      std::chrono::seconds(2));
  EXPECT_TRUE(unsigned_reply.bytes.starts_with("HTTP/1.1 403")) << unsigned_reply.bytes;

  // Access: every user, and every sub-admin that lacked the node.
  EXPECT_NE(reload("alice").allowed_nodes.value_or("").find(std::to_string(id)), std::string::npos);
  db::UnitOfWork uow(database());
  EXPECT_EQ(core::sub_admins().get(uow, fresh)->allowed_servers, "[\"" + key + "\"]");
  EXPECT_EQ(core::sub_admins().get(uow, holder)->allowed_servers, "[\"" + key + "\"]");
  EXPECT_EQ(core::sub_admins().get(uow, broken)->allowed_servers, "{oops");
  EXPECT_TRUE(logged("Granted access to node edge-1 for 1 sub-admins.")) << panel_log();
  EXPECT_TRUE(logged("Error updating sub-admin broken access: "));
  EXPECT_TRUE(logged("Provisioning Started for edge-1"));
  EXPECT_FALSE(logged("Provisioning FAILED"));
  EXPECT_FALSE(logged("could not download the OpenVPN installer"));
  EXPECT_FALSE(logged(host_.password()));
  EXPECT_FALSE(logged(kClusterPsk));
}

// Our own installers of scripts/ on the node: the OpenVPN server from the asset server, then
// L2TP/IPsec, ocserv and the wg1 interface (sing-box is not on the node host, so its installer
// changes nothing).
TEST_P(NodeProvisionTest, OurInstallersBringTheNodeOnline) {
  main_server_files();
  const std::string scripts = std::string(TARVO_SOURCE_DIR) + "/scripts/";
  for (const char* name :
       {"install_l2tp.sh", "install_cisco.sh", "install_wireguard.sh", "install_singbox.sh"}) {
    root().write(std::string("/root/") + name, files::read_real(scripts + name).value());
  }
  const std::string installer = files::read_real(scripts + "openvpn.sh").value();
  serve_installer(200, crypto::sha256_hex(installer), installer);
  int64_t id = add_node(host_.address());

  Json updates = provision(id, false);

  EXPECT_EQ(statuses(updates).back(), "online") << panel_log();
  EXPECT_EQ(node_row(id).status, "online");
  EXPECT_FALSE(logged("Provisioning FAILED"));
  // What each installer left: the OpenVPN PKI (the main server's configuration copied over it),
  // the L2TP daemons' files with the main server's users, ocserv on the port, wg1's key pair.
  EXPECT_EQ(node_file(pki("ca.crt")), "main ca.crt\n");
  EXPECT_TRUE(host_.written("/etc/openvpn/server/easy-rsa/pki/crl.pem"));
  // The CA key and the client key that the node's own installer made are gone too.
  EXPECT_EQ(node_file(pki("private/server.key")), "main private/server.key\n");
  for (const char* file : kNodeNeverGets) EXPECT_FALSE(host_.written(pki(file))) << file;
  EXPECT_FALSE(host_.written(pki("private/admini.key")));
  EXPECT_NE(node_file("/etc/openvpn/server/server.conf").find("port 1195"), std::string::npos);
  EXPECT_TRUE(host_.written("/etc/xl2tpd/xl2tpd.conf"));
  EXPECT_EQ(node_file("/etc/ipsec.secrets"), ": PSK \"" + kClusterPsk + "\"\n");
  EXPECT_EQ(node_file("/etc/ppp/chap-secrets"), kChapSecrets + "\n");
  EXPECT_NE(node_file("/etc/ocserv/ocserv.conf").find("tcp-port = 4443"), std::string::npos);
  EXPECT_EQ(node_file("/etc/ocserv/ocpasswd"), kOcpasswd);
  EXPECT_TRUE(host_.written("/etc/wireguard/wg1_privatekey"));
  EXPECT_FALSE(host_.written("/etc/tarvo-singbox/config.json"));
  std::vector<std::string> systemctl;
  for (const auto& call : host_.standins().calls("systemctl")) systemctl.push_back(call.line());
  for (const char* line : {"systemctl restart openvpn-server@server.service",
                           "systemctl restart xl2tpd", "systemctl restart ocserv"}) {
    EXPECT_NE(std::find(systemctl.begin(), systemctl.end(), line), systemctl.end())
        << line << "\n"
        << ::testing::PrintToString(systemctl);
  }
}

// A node where the agent's unit cannot be started (no systemd there): the set-up ends by asking
// the agent, and the node is offline with the reason, not online.
TEST_P(NodeProvisionTest, ANodeWhoseAgentDoesNotAnswerEndsOfflineWithTheReason) {
  main_server_files();
  serve_installer(200, crypto::sha256_hex(kInstaller));
  host_.standins().reply_to("systemctl", {"daemon-reload"},
                            {.status = 1, .err = "System has not been booted with systemd\n"});
  int64_t id = add_node(host_.address());

  Json updates = provision(id, false);

  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(statuses(updates).back(), "offline") << panel_log();
  EXPECT_EQ(node_row(id).status, "offline");
  EXPECT_TRUE(node_row(id).last_checked.has_value());
  EXPECT_TRUE(logged("[Provision] edge-1: set up, but its node agent does not answer: "))
      << panel_log();
  EXPECT_TRUE(logged("not running after provisioning: "));
  std::optional<Json> record = nodes::node_status(id);
  ASSERT_TRUE(record) << "no status record";
  EXPECT_EQ((*record)["status"], "offline");
  EXPECT_TRUE((*record)["error"].get<std::string>().starts_with("node agent does not answer: "))
      << record->dump();
  EXPECT_FALSE(logged("Provisioning FAILED"));
}

TEST_P(NodeProvisionTest, NoInstallerEndsInError) {
  serve_installer(404, crypto::sha256_hex(kInstaller));
  int64_t id = add_node(host_.address());

  Json updates = provision(id, false);

  EXPECT_EQ(statuses(updates), (std::vector<std::string>{"installing", "error"}));
  EXPECT_EQ(assets_->request_count(), 3u);
  EXPECT_EQ(node_row(id).status, "error");
  EXPECT_TRUE(logged("Provisioning FAILED: could not download the OpenVPN installer script"))
      << panel_log();
  EXPECT_FALSE(host_.written("/root/openvpn.sh"));
  EXPECT_TRUE(fs::is_empty(root().path("/tmp")));
}

TEST_P(NodeProvisionTest, AddressThatSshWouldReadAsAnOptionRunsNothing) {
  serve_installer(200, crypto::sha256_hex(kInstaller));
  int64_t id = add_node("-oProxyCommand=x");

  Json updates = provision(id, false);

  EXPECT_EQ(statuses(updates), std::vector<std::string>{"error"});
  EXPECT_EQ(node_row(id).status, "error");
  EXPECT_TRUE(logged("Provisioning FAILED: refusing the SSH address '-oProxyCommand=x'"))
      << panel_log();
  EXPECT_TRUE(standins_->calls("x").empty());
  EXPECT_EQ(assets_->request_count(), 0u);
}

TEST_P(NodeProvisionTest, MissingNodeDoesNothing) {
  provision::ProvisionServices services{database(), client_, &web_->channel()};
  provision::provision_new_node_task(services, 4242, true);
  EXPECT_FALSE(logged("Provisioning"));
}

TARVO_ON_BOTH_ENGINES(NodeProvisionTest);

}  // namespace
}  // namespace provision_pg
}  // namespace tarvo::app
