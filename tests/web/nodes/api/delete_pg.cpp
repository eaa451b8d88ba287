// The REST deletion of a node through the web application on both engines, over loopback, with
// the main admin's key from the settings and a sub-admin's key: the replies before anything is
// queued, the job's four remote commands (recording sshpass stand-in, and once end to end on the
// throw-away node host), its limits, the rows it deletes and keeps, node_traffic.json and the
// pinned host key afterwards, the "node_update" events caught by an npm socket.io-client page of
// the main admin, and a failed database phase ("deletion_failed").
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <sstream>

#include "core/model/servers.hpp"
#include "core/traffic_state.hpp"
#include "nodes/ssh.hpp"
#include "provisioning/node_removal.hpp"
#include "support/live_watch.hpp"
#include "support/node_host.hpp"
#include "support/output.hpp"
#include "support/user_route_fixture.hpp"

namespace tarvo::app {
namespace delete_pg {
namespace {

using nlohmann::json;
using testing::RouteReply;

const std::string kMainKeySettings = R"({"api_keys": [{"key": "main-key", "is_active": true}]})";
const std::string kUnits =
    "openvpn-server@* ocserv xl2tpd openvpn-status-server wg-quick@wg1 tarvo-singbox "
    "strongswan-starter tarvo-openvpn-nat tarvo-l2tp-nat tarvo-cisco-nat";
const std::string kStop = "systemctl stop " + kUnits + " || true; systemctl disable " + kUnits +
                          " || true; pkill -9 openvpn || true; pkill -9 ocserv || true; pkill "
                          "-9 xl2tpd || true";
const std::string kFiles =
    "rm -rf /etc/openvpn /etc/ocserv /etc/xl2tpd /etc/wireguard /etc/tarvo-singbox "
    "/root/ovpnfiles /root/tarvo-agent /root/tarvo-agent.new /etc/tarvo-agent "
    "/etc/systemd/system/openvpn-status-server.service " +
    std::string(provision::NODE_SETUP_FILES) + " || true; systemctl daemon-reload";
const std::string kUninstall =
    "/root/openvpn.sh --uninstall -y || true; rm -f " + std::string(provision::NODE_INSTALLERS);
// Every file the set-up and the panel put on a node outside the trees, secrets first.
const std::vector<std::string> kNodeFiles = {"/etc/ppp/chap-secrets",
                                             "/etc/ipsec.secrets",
                                             "/etc/ipsec.conf",
                                             "/root/admini.ovpn",
                                             "/etc/ppp/options.xl2tpd",
                                             "/etc/ppp/ip-up.d/tarvo-l2tp",
                                             "/etc/ppp/ip-down.d/tarvo-l2tp",
                                             "/root/wg1files/u1.conf",
                                             "/etc/systemd/system/tarvo-openvpn-nat.service",
                                             "/etc/systemd/system/tarvo-l2tp-nat.service",
                                             "/etc/systemd/system/tarvo-cisco-nat.service",
                                             "/etc/systemd/system/tarvo-singbox.service",
                                             "/etc/sysctl.d/99-tarvo-openvpn.conf",
                                             "/etc/sysctl.d/99-tarvo-l2tp.conf",
                                             "/etc/sysctl.d/99-tarvo-cisco.conf",
                                             "/etc/sysctl.d/99-tarvo-wireguard.conf",
                                             "/root/install_l2tp.sh",
                                             "/root/install_cisco.sh",
                                             "/root/install_wireguard.sh",
                                             "/root/install_singbox.sh",
                                             "/etc/tarvo-agent/config.json",
                                             "/root/tarvo-agent"};

class ApiNodeDeleteTest : public testing::UserRouteTest {
 protected:
  void before_start() override { root().write("/root/settings.json", kMainKeySettings); }

  RouteReply del(int64_t id, const std::string& key = "main-key") {
    httpclient::Request request;
    request.method = "DELETE";
    request.url = base() + "/api/v1/nodes/" + std::to_string(id);
    if (!key.empty()) request.headers.add("X-API-KEY", key);
    httpclient::Response response = client_.send(request);
    RouteReply out{response.status, "", nullptr, response.body, nullptr};
    if (auto parsed = response.json()) out.json = json(*parsed);
    return out;
  }
  int64_t node(const std::string& address, const std::string& status = "online",
               const std::string& password = "pw 'x' $HOME") {
    core::Node n;
    n.name = "edge-" + address;
    n.ip_address = address;
    n.ssh_password = password;
    n.status = status;
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::nodes().insert(uow, n); }));
    return n.id;
  }
  std::optional<core::Node> stored(int64_t id) {
    db::UnitOfWork uow(database());
    return core::nodes().get(uow, id);
  }
  // Waits until no deletion job is queued or running.
  bool jobs_done() {
    return tarvo::testing::eventually(
        [&] { return web_->jobs().pending().empty() && web_->jobs().inflight().empty(); },
        std::chrono::seconds(120));
  }
  void traffic(const std::string& file) {
    root().write(core::NODE_TRAFFIC_STATE_FILE, file);
    tarvo::testing::printed(core::load_node_traffic_state);
  }
  std::string known_hosts() { return root().read(nodes::SSH_KNOWN_HOSTS); }
  // Whether root's known_hosts holds a key of the address (hashed entries too).
  bool pinned(const std::string& address) {
    return proc::run({"ssh-keygen", "-F", address, "-f", root().path(nodes::SSH_KNOWN_HOSTS)}).ok();
  }
  // The main admin's page, watching node_update until `run` has returned.
  json watched(const std::function<void()>& run) {
    auto page = testing::watch_live(base(), cookie(admin()), "node_update", 150);
    EXPECT_TRUE(tarvo::testing::eventually(
        [&] { return web_->channel().room_size("admin_global_notifications") == 1; },
        std::chrono::seconds(30)));
    run();
    web_->channel().emit("done", nullptr);
    return json(testing::live_updates(page));
  }
  static std::vector<std::string> statuses(const json& updates) {
    std::vector<std::string> out;
    for (const json& u : updates) out.push_back(u["status"]);
    return out;
  }
};

TEST_P(ApiNodeDeleteTest, RepliesBeforeAnythingIsQueued) {
  const std::string key = sub_admin_key(sub_admin("shop"));
  const int64_t id = node("127.0.206.30");
  // Without a key the CSRF refusal comes before the key guard; an unknown key is the guard's.
  RouteReply keyless = del(id, "");
  EXPECT_EQ(keyless.status, 403);
  EXPECT_EQ(keyless.json["message"], "CSRF token missing or invalid. Please refresh the page.");
  RouteReply unknown = del(id, "bad-key");
  EXPECT_EQ(unknown.status, 403);
  EXPECT_EQ(unknown.json["message"], "Invalid or inactive API key");
  RouteReply denied = del(id, key);
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.json, json({{"success", false},
                               {"message", "Permission denied: Main admin API key required."}}));
  RouteReply missing = del(id + 100);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json, json({{"success", false}, {"message", "Node not found"}}));
  for (const char* busy : {"deleting", "stopping_svc", "cleaning_files", "uninstalling"}) {
    SCOPED_TRACE(busy);
    const int64_t n = node("127.0.206.31", busy);
    RouteReply reply = del(n);
    EXPECT_EQ(reply.status, 423);
    EXPECT_EQ(reply.json, json({{"success", false}, {"message", "Deletion in progress..."}}));
    EXPECT_EQ(stored(n)->status, busy);
  }
  EXPECT_TRUE(web_->jobs().pending().empty() && web_->jobs().inflight().empty());
  EXPECT_TRUE(standins_->calls("sshpass").empty());
  EXPECT_EQ(stored(id)->status, "online");

  // A failed deletion and a node still being set up are taken.
  for (const char* status : {"deletion_failed", "adding"}) {
    SCOPED_TRACE(status);
    const int64_t n = node("127.0.206.32", status);
    RouteReply reply = del(n);
    EXPECT_EQ(reply.status, 202);
    EXPECT_EQ(reply.json, json({{"success", true}, {"message", "Deletion started"}}));
    EXPECT_TRUE(tarvo::testing::eventually([&] { return !stored(n); }, std::chrono::seconds(60)));
  }
  EXPECT_TRUE(jobs_done());
}

TEST_P(ApiNodeDeleteTest, DeletesTheNodeEverywhere) {
  const int64_t other = node("127.0.206.21");
  const int64_t id = node("127.0.206.20");
  const std::string server = "node_" + std::to_string(id);
  const std::string other_server = "node_" + std::to_string(other);
  core::PortProtocol shared, alone;
  core::WireGuardInstance wg2, wg3;
  core::SingboxInbound inbound;
  core::TunnelProfile mine, main_profile, theirs;
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
    shared.public_port = 1195, shared.protocol = "udp", shared.management_port = 11195;
    alone.public_port = 1196, alone.protocol = "tcp", alone.management_port = 11196;
    core::port_protocols().insert(uow, shared);
    core::port_protocols().insert(uow, alone);
    core::port_servers().add(uow, shared.id, "main");
    core::port_servers().add(uow, shared.id, server);
    core::port_servers().add(uow, alone.id, server);
    wg2.name = "wg2", wg2.port = 51830, wg2.subnet = "10.30.0.0/24";
    wg3.name = "wg3", wg3.port = 51831, wg3.subnet = "10.31.0.0/24";
    core::wireguard_instances().insert(uow, wg2);
    core::wireguard_instances().insert(uow, wg3);
    core::wireguard_servers().add(uow, wg3.id, server);
    core::wireguard_servers().add(uow, wg2.id, server);
    core::wireguard_servers().add(uow, wg2.id, other_server);
    inbound.tag = "in-1", inbound.type = "vless", inbound.listen_port = 443;
    core::singbox_inbounds().insert(uow, inbound);
    core::singbox_servers().add(uow, inbound.id, server);
    core::singbox_servers().add(uow, inbound.id, "main");
    mine.name = "mine", mine.server_type = "node", mine.node_id = static_cast<int>(id);
    main_profile.name = "main";
    theirs.name = "theirs", theirs.server_type = "node", theirs.node_id = static_cast<int>(other);
    for (core::TunnelProfile* p : {&mine, &main_profile, &theirs}) {
      p->address = "198.51.100.7";
      core::tunnel_profiles().insert(uow, *p);
    }
  }));
  user("u1", std::nullopt,
       [&](core::User& u) { u.allowed_nodes = std::to_string(other) + "," + std::to_string(id); });
  traffic("{\"" + server + "\": {\"total_rx\": 5, \"total_tx\": 6}, \"" + other_server +
          "\": {\"total_rx\": 1, \"total_tx\": 2}}");
  root().write(
      nodes::SSH_KNOWN_HOSTS,
      "127.0.206.20 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOldKeyOfTheDeletedNode00000000000\n"
      "127.0.206.21 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKeyOfTheOtherNode0000000000000000\n",
      0600);

  json updates = watched([&] {
    RouteReply reply = del(id);
    EXPECT_EQ(reply.status, 202);
    EXPECT_EQ(reply.json, json({{"success", true}, {"message", "Deletion started"}}));
    EXPECT_TRUE(tarvo::testing::eventually([&] { return !stored(id); }, std::chrono::seconds(60)));
    EXPECT_TRUE(jobs_done());
  });

  EXPECT_EQ(statuses(updates),
            (std::vector<std::string>{"stopping_svc", "cleaning_files", "uninstalling"}));
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates[0], json({{"id", id},
                              {"status", "stopping_svc"},
                              {"name", "edge-127.0.206.20"},
                              {"ip_address", "127.0.206.20"}}));

  // Four commands as root on the node, the password only in SSHPASS.
  std::vector<tarvo::testing::Call> calls = standins_->calls("sshpass");
  ASSERT_EQ(calls.size(), 4u);
  for (const tarvo::testing::Call& call : calls) {
    EXPECT_EQ(call.env.at("SSHPASS"), "pw 'x' $HOME");
    EXPECT_EQ(std::find(call.argv.begin(), call.argv.end(), "root@127.0.206.20") + 2,
              call.argv.end())
        << call.line();
    for (const std::string& arg : call.argv) EXPECT_EQ(arg.find("pw 'x'"), std::string::npos);
  }
  const std::string& stop = calls[0].argv.back();
  EXPECT_TRUE(
      stop.find("wg-quick@wg1 wg-quick@wg3 wg-quick@wg2 tarvo-singbox ") != std::string::npos ||
      stop.find("wg-quick@wg1 wg-quick@wg2 wg-quick@wg3 tarvo-singbox ") != std::string::npos)
      << stop;
  EXPECT_EQ(calls[1].argv.back(), provision::NODE_UNIT_LEFTOVER_CLEANUP_CMD);
  EXPECT_EQ(calls[2].argv.back(), kFiles);
  EXPECT_EQ(calls[3].argv.back(), kUninstall);

  // The rows: the node's go, everything else stays.
  db::UnitOfWork uow(database());
  EXPECT_FALSE(core::port_protocols().get(uow, alone.id));
  EXPECT_TRUE(core::port_protocols().get(uow, shared.id));
  EXPECT_EQ(core::port_servers().servers_of(uow, shared.id), std::vector<std::string>{"main"});
  EXPECT_TRUE(core::wireguard_servers().objects_on(uow, server).empty());
  EXPECT_EQ(core::wireguard_servers().servers_of(uow, wg2.id),
            std::vector<std::string>{other_server});
  EXPECT_TRUE(core::wireguard_instances().get(uow, wg3.id));
  EXPECT_EQ(core::singbox_servers().servers_of(uow, inbound.id), std::vector<std::string>{"main"});
  EXPECT_TRUE(core::singbox_inbounds().get(uow, inbound.id));
  EXPECT_FALSE(core::tunnel_profiles().get(uow, mine.id));
  EXPECT_TRUE(core::tunnel_profiles().get(uow, main_profile.id));
  EXPECT_TRUE(core::tunnel_profiles().get(uow, theirs.id));
  EXPECT_TRUE(core::nodes().get(uow, other));
  EXPECT_EQ(reload("u1").allowed_nodes, std::to_string(other));

  // The totals of the node dropped; its pinned key forgotten, the other node's kept.
  EXPECT_EQ(json::parse(root().read(core::NODE_TRAFFIC_STATE_FILE)),
            json::parse("{\"" + other_server + "\": {\"total_rx\": 1, \"total_tx\": 2}}"));
  EXPECT_FALSE(pinned("127.0.206.20")) << known_hosts();
  EXPECT_TRUE(pinned("127.0.206.21"));
  EXPECT_EQ(panel_log().find("pw 'x'"), std::string::npos);
}

TEST_P(ApiNodeDeleteTest, AFailedDatabasePhaseLeavesTheNode) {
  const int64_t id = node("127.0.206.22");
  const std::string server = "node_" + std::to_string(id);
  core::TunnelProfile profile;
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
    profile.name = "p", profile.server_type = "node", profile.node_id = static_cast<int>(id);
    core::tunnel_profiles().insert(uow, profile);
    // The database phase fails at its sing-box step.
    db::execute(uow, "DROP TABLE singbox_server_association");
  }));
  user("u1", std::nullopt, [&](core::User& u) { u.allowed_nodes = std::to_string(id); });
  traffic("{\"" + server + "\": {\"total_rx\": 5, \"total_tx\": 6}}");
  const std::string pinned_line =
      "127.0.206.22 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIPinned000000\n";
  root().write(nodes::SSH_KNOWN_HOSTS, pinned_line, 0600);

  json updates = watched([&] {
    EXPECT_EQ(del(id).status, 202);
    EXPECT_TRUE(tarvo::testing::eventually([&] { return stored(id)->status == "deletion_failed"; },
                                           std::chrono::seconds(60)));
    EXPECT_TRUE(jobs_done());
  });
  EXPECT_EQ(statuses(updates), (std::vector<std::string>{"stopping_svc", "cleaning_files",
                                                         "uninstalling", "deletion_failed"}));
  EXPECT_NE(panel_log().find("Final DB deletion failed for node " + std::to_string(id) + ": "),
            std::string::npos)
      << panel_log();
  {
    db::UnitOfWork uow(database());
    EXPECT_TRUE(core::tunnel_profiles().get(uow, profile.id));
  }
  EXPECT_EQ(reload("u1").allowed_nodes, "");  // committed in its own batches before the failure
  EXPECT_EQ(json::parse(root().read(core::NODE_TRAFFIC_STATE_FILE)),
            json::parse("{\"" + server + "\": {\"total_rx\": 5, \"total_tx\": 6}}"));
  EXPECT_EQ(known_hosts(), pinned_line);

  // A failed deletion is taken again.
  EXPECT_EQ(del(id).status, 202);
  EXPECT_TRUE(jobs_done());
  EXPECT_EQ(stored(id)->status, "deletion_failed");
}

TEST_P(ApiNodeDeleteTest, TheJobKeepsItsLimitsAndSkipsAVanishedNode) {
  const int64_t id = node("127.0.206.23");
  // A stored instance name is one shell word of the stop command, whatever it holds.
  const int64_t odd = node("127.0.206.24");
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
    core::WireGuardInstance wg;
    wg.name = "wg2;reboot", wg.port = 51830, wg.subnet = "10.30.0.0/24";
    core::wireguard_instances().insert(uow, wg);
    core::wireguard_servers().add(uow, wg.id, "node_" + std::to_string(odd));
  }));
  std::vector<std::pair<std::string, double>> runs;
  provision::NodeRemovalServices services{database(), nullptr};
  services.run_ssh = [&](const std::string& ip, const std::string& password,
                         const std::string& command, double timeout) {
    runs.emplace_back(command, timeout);
    return nodes::run_ssh_direct(ip, password, command, timeout);
  };
  provision::delete_node_master_task(services, id);
  EXPECT_FALSE(stored(id));
  EXPECT_EQ(runs, (std::vector<std::pair<std::string, double>>{
                      {kStop, 10},
                      {provision::NODE_UNIT_LEFTOVER_CLEANUP_CMD, 30},
                      {kFiles, 10},
                      {kUninstall, 15}}));
  EXPECT_EQ(standins_->calls("sshpass").size(), 4u);
  runs.clear();
  provision::delete_node_master_task(services, odd);
  ASSERT_FALSE(runs.empty());
  EXPECT_NE(runs[0].first.find(" wg-quick@wg1 'wg-quick@wg2;reboot' tarvo-singbox "),
            std::string::npos)
      << runs[0].first;

  // A node deleted before its job ran: only its totals go.
  runs.clear();
  traffic("{\"node_" + std::to_string(id) + "\": {\"total_rx\": 5, \"total_tx\": 6}}");
  provision::delete_node_master_task(services, id, true);
  EXPECT_TRUE(runs.empty());
  EXPECT_EQ(root().read(core::NODE_TRAFFIC_STATE_FILE), "{}");
}

TARVO_ON_BOTH_ENGINES(ApiNodeDeleteTest);

// The same deletion on the throw-away node host: real sshpass, ssh and bash there, with
// systemctl and pkill recording stand-ins on the node, and our openvpn.sh as its installer.
class ApiNodeDeleteOnHostTest : public ApiNodeDeleteTest {
 protected:
  std::vector<std::string> tools() override {
    std::vector<std::string> names;
    for (const std::string& name : tarvo::testing::Standins::host_tools()) {
      if (name != "sshpass") names.push_back(name);
    }
    return names;
  }
  std::string on_node(const std::string& command) {
    nodes::SshResult r = nodes::run_ssh_direct(host_.address(), host_.password(), command, 30);
    EXPECT_TRUE(r.success) << r.error;
    return r.output;
  }
  tarvo::testing::NodeHost host_;
};

TEST_P(ApiNodeDeleteOnHostTest, CleansTheNodeAndForgetsItsKey) {
  std::ifstream script(std::string(TARVO_SOURCE_DIR) + "/scripts/openvpn.sh");
  std::stringstream text;
  text << script.rdbuf();
  nodes::SshResult copied = nodes::run_ssh_direct_input(
      host_.address(), host_.password(), "cat > /root/openvpn.sh && chmod +x /root/openvpn.sh",
      text.str());
  ASSERT_TRUE(copied.success) << copied.error;
  on_node(
      "mkdir -p /etc/openvpn/server /etc/wireguard /root/ovpnfiles && echo x > "
      "/etc/openvpn/server/server.conf && echo x > /etc/wireguard/wg1.conf");
  std::string lay_out;
  for (const std::string& file : kNodeFiles) {
    lay_out += "mkdir -p \"$(dirname " + file + ")\" && echo secret > " + file + " && ";
  }
  on_node(lay_out + "true");
  ASSERT_TRUE(pinned(host_.address()));
  host_.standins().clear_calls();
  const int64_t id = node(host_.address(), "online", host_.password());

  json updates = watched([&] {
    EXPECT_EQ(del(id).status, 202);
    EXPECT_TRUE(tarvo::testing::eventually([&] { return !stored(id); }, std::chrono::seconds(90)));
    EXPECT_TRUE(jobs_done());
  });
  EXPECT_EQ(statuses(updates),
            (std::vector<std::string>{"stopping_svc", "cleaning_files", "uninstalling"}));

  std::vector<std::string> lines;
  for (const auto& call : host_.standins().calls()) lines.push_back(call.line());
  auto ran = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  EXPECT_TRUE(ran("systemctl stop " + kUnits)) << ::testing::PrintToString(lines);
  EXPECT_TRUE(ran("pkill -9 xl2tpd"));
  EXPECT_TRUE(ran("systemctl disable " + kUnits)) << ::testing::PrintToString(lines);
  EXPECT_TRUE(ran("systemctl reset-failed"));
  EXPECT_TRUE(ran("systemctl disable --now openvpn-server@server.service"))
      << "the uninstaller ran";

  // Its pinned key is gone; the next connection pins the key anew and finds the files gone.
  EXPECT_FALSE(pinned(host_.address())) << known_hosts();
  std::string left =
      "for f in /etc/openvpn /etc/wireguard /root/ovpnfiles /etc/tarvo-agent "
      "/root/wg1files /root/openvpn.sh";
  for (const std::string& file : kNodeFiles) left += " " + file;
  EXPECT_EQ(on_node(left + "; do test -e $f && echo $f; done; true"), "");
  EXPECT_TRUE(pinned(host_.address()));
}

TARVO_ON_BOTH_ENGINES(ApiNodeDeleteOnHostTest);

}  // namespace
}  // namespace delete_pg
}  // namespace tarvo::app
