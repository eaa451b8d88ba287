// Sessions of real VPN clients on a node that end between two readings, through a throw-away
// node host (real sshd and the real agent): the real OpenVPN servers (UDP and TCP) and ocserv run
// on the node with the configurations the agent gave the session end hook, and the real openvpn
// and openconnect clients run in a network namespace of the node's own, joined to it by a veth
// pair. Each client downloads through its tunnel and then ends its session (the exit notice over
// UDP, the connection closed over TCP, openconnect's log-out); the panel's next reading counts the
// session to the daemon's own figure and never again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/proc.hpp"
#include "base/pyjson.hpp"
#include "base/timeutil.hpp"
#include "core/session_end_hook.hpp"
#include "node_traffic_fixture.hpp"
#include "nodes/remote_write.hpp"
#include "nodes/ssh.hpp"
#include "protocols/l2tp_cisco/cisco_sessions.hpp"
#include "support/traffic_source.hpp"
#include "support/vpn_namespaces.hpp"

namespace tarvo::app {
namespace node_real_clients_rc {
namespace {

using namespace std::chrono_literals;
using tarvo::testing::kDownloadBytes;
using tarvo::testing::poll_until;

// The node's end of the clients' link and the clients' own address.
constexpr const char* kNodeLinkAddress = "10.97.0.1";
constexpr const char* kPassword = "oc-pass-7";
// What a session says besides the downloads: keep-alives, the end's own packets and the like.
constexpr int64_t kSlack = 64 * 1024;

// The clients' namespace "clients" on the node, 10.97.0.2 on its end of the link.
constexpr const char* kClientNetwork = R"(set -e
ip netns add clients
ip link add trv-node type veth peer name trv-client
ip link set trv-client netns clients
ip addr add 10.97.0.1/24 dev trv-node
ip link set trv-node up
ip netns exec clients ip link set lo up
ip netns exec clients ip addr add 10.97.0.2/24 dev trv-client
ip netns exec clients ip link set trv-client up
)";

// The PKI of the node's servers and of alice's client, made by openssl in $1.
constexpr const char* kPki = R"(set -e
cd "$1"
key() { openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$1.key" \
  -subj "/CN=$1" "${@:2}" 2>/dev/null; }
key ca -x509 -days 2 -out ca.crt
for name in server alice; do
  key "$name" -out "$name.csr"
  openssl x509 -req -in "$name.csr" -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
    -out "$name.crt" 2>/dev/null
done
openssl x509 -in server.crt -noout -pubkey | openssl pkey -pubin -outform der |
  openssl dgst -sha256 -binary | base64 >pin
)";

// openconnect's tunnel script: the address and the route to ocserv's network, nothing else.
constexpr const char* kTunnelScript = R"(#!/bin/sh
case $reason in
  connect)
    ip link set dev "$TUNDEV" up mtu "${INTERNAL_IP4_MTU:-1300}"
    ip addr add "$INTERNAL_IP4_ADDRESS/32" dev "$TUNDEV"
    ip route add 10.10.20.0/24 dev "$TUNDEV"
    echo "$INTERNAL_IP4_ADDRESS" >/root/oc-up
    ;;
esac
exit 0)";

std::string openvpn_server(const std::string& proto, int port, int subnet, int console) {
  return "port " + std::to_string(port) + "\nproto " + proto +
         "\ndev tun\ntopology subnet\nserver 10.8." + std::to_string(subnet) +
         ".0 255.255.255.0\n"
         "ca /etc/openvpn/server/ca.crt\ncert /etc/openvpn/server/server.crt\n"
         "key /etc/openvpn/server/server.key\ndh none\nkeepalive 10 120\n"
         "management 127.0.0.1 " +
         std::to_string(console) + "\nverb 3";
}

std::string openvpn_client(const std::string& proto, int port) {
  return std::string("client\ndev tun\nproto ") + proto + "\nremote " + kNodeLinkAddress + " " +
         std::to_string(port) +
         "\nnobind\nroute-nopull\nca /root/ca.crt\ncert /root/alice.crt\nkey /root/alice.key\n"
         "verb 3" +
         (proto == "udp" ? "\nexplicit-exit-notify 1" : "");
}

std::string ocserv_conf() {
  return R"(auth = "plain[passwd=/etc/ocserv/ocpasswd]"
tcp-port = 4443
udp-port = 4443
run-as-user = nobody
run-as-group = nogroup
socket-file = /run/ocserv-socket
server-cert = /etc/ocserv/ssl/server-cert.pem
server-key = /etc/ocserv/ssl/server-key.pem
isolate-workers = true
max-clients = 0
max-same-clients = 0
keepalive = 32400
dpd = 90
mobile-dpd = 1800
try-mtu-discovery = false
cookie-timeout = 300
use-occtl = true
pid-file = /run/ocserv.pid
device = vpns
predictable-ips = true
ipv4-network = 10.10.20.0
ipv4-netmask = 255.255.255.0
cisco-client-compat = true
dtls-legacy = true)";
}

class NodeRealClientsTest : public NodeHostTrafficTest {
 protected:
  void SetUp() override {
    if (std::string why = tarvo::testing::VpnNamespaces::skip_reason(
            {"openvpn", "ocserv", "occtl", "openconnect"});
        !why.empty()) {
      GTEST_SKIP() << why;
    }
    NodeHostTrafficTest::SetUp();
  }

  // Runs `command` on the node; its output.
  std::string on_node(const std::string& command, double timeout = 60) {
    nodes::SshResult r = nodes::run_ssh_command(node_, command, timeout);
    EXPECT_TRUE(r.success) << command << ": " << nodes::ssh_failure_words(r) << " " << r.error;
    return r.output;
  }
  void put(const std::string& path, const std::string& text) {
    on_node(nodes::remote_write_command(path, text));
  }

  // The node's servers' files as an operator's install leaves them, the node added online
  // (its agent then gives their configurations the session end hook), and the clients'
  // namespace on the node.
  void prepare(const std::vector<std::pair<std::string, std::string>>& files) {
    user("alice");
    std::filesystem::create_directories(root().path("/pki"));
    proc::Result made = proc::run({"bash", "-c", kPki, "bash", root().path("/pki")});
    ASSERT_TRUE(made.ok()) << made.err;
    node_.name = "edge";
    node_.ip_address = host_.address();
    node_.ssh_password = host_.password();
    on_node("mkdir -p /etc/openvpn/server /etc/ocserv/ssl");
    for (const char* name : {"ca.crt", "alice.crt", "alice.key"})
      put(std::string("/root/") + name, root().read(std::string("/pki/") + name));
    for (const char* name : {"ca.crt", "server.crt", "server.key"})
      put(std::string("/etc/openvpn/server/") + name, root().read(std::string("/pki/") + name));
    put("/etc/ocserv/ssl/server-cert.pem", root().read("/pki/server.crt"));
    put("/etc/ocserv/ssl/server-key.pem", root().read("/pki/server.key"));
    pin_ = root().read("/pki/pin");
    pin_ = pin_.substr(0, pin_.find('\n'));
    for (const auto& [path, text] : files) put(path, text);
    on_node(kClientNetwork);
    node_ = add_node();
    // A reading before the sessions, which then count from their start.
    tick();
  }

  // Whether the node's file at `path` comes to hold `line` within 30 s.
  bool names_hook(const std::string& path, const std::string& line) {
    return poll_until(
        [&] { return host_.written(path).value_or("").find(line) != std::string::npos; }, 30s);
  }

  // The node's own figures: what the OpenVPN server on `console` sent alice in her session.
  int64_t openvpn_sent(int console) {
    const std::string listed =
        on_node("exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(console) +
                " && printf 'status 2\\n' >&3 && while read -r -t 5 line <&3; do printf '%s\\n' "
                "\"$line\"; [ \"${line%$'\\r'}\" = END ] && break; done");
    for (size_t at = 0; (at = listed.find("CLIENT_LIST,alice,", at)) != std::string::npos; ++at) {
      std::vector<std::string> fields;
      std::string line = listed.substr(at, listed.find('\n', at) - at);
      for (size_t from = 0, comma; from <= line.size(); from = comma + 1) {
        comma = std::min(line.find(',', from), line.size());
        fields.push_back(line.substr(from, comma - from));
      }
      if (fields.size() > 6) return std::stoll(fields[6]);
    }
    ADD_FAILURE() << "alice is not listed: " << listed;
    return -1;
  }
  int64_t ocserv_sent() {
    const std::string listed = on_node("occtl -j show users");
    for (const pyjson::Json& s :
         l2tp_cisco::cisco_sessions_of(pyjson::loads(listed), timeutil::now())) {
      if (s.value("username", "") == "alice") return s["bytes_sent"].get<int64_t>();
    }
    ADD_FAILURE() << "alice is not listed: " << listed;
    return -1;
  }

  // The client's download through its tunnel from the source on the node at `gateway`.
  int64_t fetch(const std::string& gateway) {
    const std::string got =
        on_node("ip netns exec clients bash -c 'exec 3<>\"/dev/tcp/$1/$2\" && wc -c <&3' bash " +
                gateway + " " + std::to_string(source_->port()));
    return got.empty() ? -1 : std::stoll(got);
  }
  // Ends the client whose pid file is `pid_file` as its own SIGTERM does, and waits for it.
  void end_client(const std::string& pid_file) {
    on_node("pid=$(cat " + pid_file +
            ") && kill -TERM \"$pid\" && for _ in $(seq 300); do kill -0 \"$pid\" 2>/dev/null || "
            "exit 0; sleep 0.1; done; exit 1");
  }

  // One session: counted once it carries, then four downloads, the daemon's own figure read
  // (`sent`), the client ended, and a reading. The panel's total stands within kSlack of what
  // it stood at before the session and the session's own figure; the node's record of the end
  // is let go of.
  void run_session(const char* name, const std::string& gateway,
                   const std::function<int64_t()>& sent, const std::string& pid_file) {
    SCOPED_TRACE(name);
    const int64_t start = counted("alice").sent;
    ASSERT_EQ(fetch(gateway), kDownloadBytes);
    ASSERT_TRUE(tarvo::testing::eventually(
        [&] {
          nodes::clear_node_failure_cache();
          tick();
          return counted("alice").sent > start;
        },
        30s, 200ms))
        << panel_log() << host_.agent_log();
    for (int i = 0; i < 4; ++i) ASSERT_EQ(fetch(gateway), kDownloadBytes);
    const int64_t own = sent();
    end_client(pid_file);
    ASSERT_TRUE(tarvo::testing::eventually([&] { return node_records() == 1; }, 30s, 50ms))
        << host_.agent_log();
    tick();
    const int64_t total = counted("alice").sent;
    std::printf(
        "%s on a node, ended between two readings: the daemon sent %lld B in the session, the "
        "panel counts %lld B of it\n",
        name, static_cast<long long>(own), static_cast<long long>(total - start));
    EXPECT_NEAR(total, start + own, kSlack) << panel_log() << host_.agent_log();
    EXPECT_EQ(node_records(), 0u) << host_.agent_log();
    tick();
    EXPECT_EQ(counted("alice").sent, total);
  }

  // The panel's clock at this machine's own, which the node's daemons give the sessions'
  // starts by; it moves on by hand from there.
  void clock_at_real_time() {
    timeutil::use_manual_clock(
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
  }
  // The agent stopped as its service stops, and started again as the node's systemd does.
  void stop_agent() {
    on_node(
        "pid=$(cat /run/tarvo-agent.pid) && kill \"$pid\" && for _ in $(seq 200); do "
        "kill -0 \"$pid\" 2>/dev/null || exit 0; sleep 0.05; done; exit 1");
  }
  void start_agent() {
    on_node("systemctl restart openvpn-status-server.service");
    // It takes only signed requests: listening on its port is enough.
    on_node("for _ in $(seq 200); do (exec 3<>/dev/tcp/" + host_.address() +
            "/7506) 2>/dev/null && exit 0; sleep 0.05; done; exit 1");
  }
  // Readings while the agent is away, the panel's clock `seconds` on at each: the node fails.
  void ticks_while_away(int count, double seconds) {
    for (int i = 0; i < count; ++i) {
      timeutil::advance(seconds);
      tick();
    }
  }
  // Readings once the agent is back, until the node's records are let go of (the first may
  // still find it in its cool-down).
  void tick_until_records_taken() {
    ASSERT_TRUE(tarvo::testing::eventually(
        [&] {
          timeutil::advance(45);
          nodes::clear_node_failure_cache();
          tick();
          return node_records() == 0;
        },
        30s, 200ms))
        << panel_log() << host_.agent_log();
  }
  // Starts the OpenVPN client of `proto` in the clients' namespace and waits for its tunnel.
  void start_openvpn_client(const std::string& proto) {
    const std::string log = "/root/alice-" + proto + ".log";
    on_node("rm -f " + log + " && ip netns exec clients openvpn --daemon --config /root/alice-" +
            proto + ".ovpn --log " + log + " --writepid /run/alice-" + proto + ".pid </dev/null");
    ASSERT_TRUE(poll_until(
        [&] {
          return host_.written(log).value_or("").find("Initialization Sequence Completed") !=
                 std::string::npos;
        },
        60s))
        << host_.written(log).value_or("");
  }
  void start_openvpn_servers() {
    for (const char* conf : {"server.conf", "server-1195-tcp.conf"}) {
      ASSERT_TRUE(names_hook(std::string("/etc/openvpn/server/") + conf,
                             std::string("\nclient-disconnect ") + core::OPENVPN_SESSION_END_HOOK))
          << host_.agent_log();
    }
    for (const char* conf : {"server", "server-1195-tcp"}) {
      on_node(std::string("openvpn --daemon --cd /etc/openvpn/server --config ") + conf +
              ".conf --log /var/log/" + conf + ".log --writepid /run/" + conf + ".pid </dev/null");
    }
  }
  void start_ocserv() {
    ASSERT_TRUE(names_hook("/etc/ocserv/ocserv.conf",
                           std::string("\ndisconnect-script = ") + core::OCSERV_SESSION_END_HOOK))
        << host_.agent_log();
    on_node(std::string("chmod 755 /root/oc-tun && printf 'alice:*:%s\\n' \"$(openssl passwd -6 ") +
            kPassword +
            ")\" >/etc/ocserv/ocpasswd && ocserv -c /etc/ocserv/ocserv.conf </dev/null "
            ">/var/log/ocserv.log 2>&1");
    ASSERT_TRUE(poll_until(
        [&] { return nodes::run_ssh_command(node_, "occtl show status >/dev/null 2>&1").success; },
        60s));
  }
  // openconnect is the process started (its password read from a file), so that the SIGTERM of
  // end_client() is its own, and it logs its session off.
  void start_openconnect() {
    on_node(std::string("rm -f /root/oc-up; ip netns exec clients setsid openconnect "
                        "--protocol=anyconnect -u alice --passwd-on-stdin --non-inter "
                        "--servercert pin-sha256:") +
            pin_ + " --script /root/oc-tun " + kNodeLinkAddress +
            ":4443 </root/oc-password >/root/oc.log 2>&1 & echo $! >/run/oc.pid");
    ASSERT_TRUE(poll_until([&] { return host_.written("/root/oc-up").has_value(); }, 60s))
        << host_.written("/root/oc.log").value_or("");
  }

  core::Node node_;
  std::string pin_;
  std::unique_ptr<tarvo::testing::TrafficSource> source_;
};

std::vector<std::pair<std::string, std::string>> openvpn_files() {
  return {{"/etc/openvpn/server/server.conf", openvpn_server("udp", 1194, 0, 7505)},
          {"/etc/openvpn/server/server-1195-tcp.conf", openvpn_server("tcp", 1195, 1, 7515)},
          {"/root/alice-udp.ovpn", openvpn_client("udp", 1194)},
          {"/root/alice-tcp.ovpn", openvpn_client("tcp", 1195)}};
}
std::vector<std::pair<std::string, std::string>> ocserv_files() {
  return {{"/etc/ocserv/ocserv.conf", ocserv_conf()},
          {"/root/oc-tun", kTunnelScript},
          {"/root/oc-password", kPassword}};
}

TEST_P(NodeRealClientsTest, OpenvpnSessionsEndedOverUdpAndTcpAreCountedToTheServersFigure) {
  ASSERT_NO_FATAL_FAILURE(prepare(openvpn_files()));
  // The agent just started gives both configurations the hook before their servers start.
  ASSERT_NO_FATAL_FAILURE(start_openvpn_servers());
  host_.in_network([&] { source_ = std::make_unique<tarvo::testing::TrafficSource>(); });

  struct Run {
    const char* name;
    const char* proto;
    std::string gateway;
    int console;
  };
  for (const Run& run : {Run{"openvpn udp, exit notice", "udp", "10.8.0.1", 7505},
                         Run{"openvpn tcp", "tcp", "10.8.1.1", 7515}}) {
    const std::string proto = run.proto;
    ASSERT_NO_FATAL_FAILURE(start_openvpn_client(proto));
    ASSERT_NO_FATAL_FAILURE(run_session(
        run.name, run.gateway, [&] { return openvpn_sent(run.console); },
        "/run/alice-" + proto + ".pid"));
  }
}

TEST_P(NodeRealClientsTest, AnOpenconnectSessionThatLogsOutIsCountedToOcservsFigure) {
  ASSERT_NO_FATAL_FAILURE(prepare(ocserv_files()));
  ASSERT_NO_FATAL_FAILURE(start_ocserv());
  host_.in_network([&] { source_ = std::make_unique<tarvo::testing::TrafficSource>(); });
  ASSERT_NO_FATAL_FAILURE(start_openconnect());
  ASSERT_NO_FATAL_FAILURE(run_session(
      "openconnect log-out", "10.10.20.1", [&] { return ocserv_sent(); }, "/run/oc.pid"));
}

// Sessions that begin, move data and end while the node's agent is stopped and the panel reads
// on (its other servers): the panel never read them live, and their records count them whole
// when the agent answers again.
TEST_P(NodeRealClientsTest, SessionsThatRanWhileTheAgentWasStoppedAreCountedWhole) {
  std::vector<std::pair<std::string, std::string>> files = openvpn_files();
  for (auto& file : ocserv_files()) files.push_back(std::move(file));
  ASSERT_NO_FATAL_FAILURE(prepare(files));
  ASSERT_NO_FATAL_FAILURE(start_openvpn_servers());
  ASSERT_NO_FATAL_FAILURE(start_ocserv());
  host_.in_network([&] { source_ = std::make_unique<tarvo::testing::TrafficSource>(); });
  clock_at_real_time();
  tick();
  const int64_t start = counted("alice").sent;

  ASSERT_NO_FATAL_FAILURE(stop_agent());
  ticks_while_away(1, 45);
  ASSERT_NO_FATAL_FAILURE(start_openvpn_client("tcp"));
  ASSERT_NO_FATAL_FAILURE(start_openconnect());
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(fetch("10.8.1.1"), kDownloadBytes);
    ASSERT_EQ(fetch("10.10.20.1"), kDownloadBytes);
  }
  const int64_t own = openvpn_sent(7515) + ocserv_sent();
  end_client("/run/alice-tcp.pid");
  end_client("/run/oc.pid");
  ASSERT_TRUE(tarvo::testing::eventually([&] { return node_records() == 2; }, 30s, 50ms));
  // The panel reads on for a while after the sessions began.
  ticks_while_away(3, 45);
  ASSERT_NO_FATAL_FAILURE(start_agent());
  ASSERT_NO_FATAL_FAILURE(tick_until_records_taken());
  const int64_t total = counted("alice").sent;
  std::printf(
      "openvpn tcp and openconnect on a node whose agent was stopped: the daemons sent %lld B, "
      "the panel counts %lld B\n",
      static_cast<long long>(own), static_cast<long long>(total - start));
  EXPECT_NEAR(total, start + own, kSlack) << panel_log() << host_.agent_log();
  tick();
  EXPECT_EQ(counted("alice").sent, total);
}

// A UDP session whose data moves while the agent is away: read once as it began, or begun while
// the agent was away and the panel read on; live on the agent's return, or ended before it. The
// readings after the return go on from the session's own stored one, else from zero.
TEST_P(NodeRealClientsTest, ASessionThatMovedDataWhileTheAgentWasAwayIsCountedWhole) {
  ASSERT_NO_FATAL_FAILURE(prepare(openvpn_files()));
  ASSERT_NO_FATAL_FAILURE(start_openvpn_servers());
  host_.in_network([&] { source_ = std::make_unique<tarvo::testing::TrafficSource>(); });
  // The panel's clock runs ahead of the node's from here: the session that the panel never
  // read goes first, while the two stand together.
  clock_at_real_time();
  tick();
  struct Run {
    const char* name;
    bool read_first;
    bool ends_while_away;
  };
  for (const Run& run : {Run{"begun while the agent was away, live on its return", false, false},
                         Run{"read once, live on the agent's return", true, false},
                         Run{"read once, ended while the agent was away", true, true}}) {
    SCOPED_TRACE(run.name);
    const int64_t start = counted("alice").sent;
    if (run.read_first) {
      ASSERT_NO_FATAL_FAILURE(start_openvpn_client("udp"));
      // Read once as it begins, with only its set-up's bytes.
      ASSERT_TRUE(tarvo::testing::eventually(
          [&] {
            timeutil::advance(1);
            nodes::clear_node_failure_cache();
            tick();
            return counted("alice").sent > start;
          },
          30s, 200ms))
          << panel_log() << host_.agent_log();
      ASSERT_NO_FATAL_FAILURE(stop_agent());
    } else {
      ASSERT_NO_FATAL_FAILURE(stop_agent());
      ticks_while_away(1, 45);
      ASSERT_NO_FATAL_FAILURE(start_openvpn_client("udp"));
    }
    for (int i = 0; i < 14; ++i) ASSERT_EQ(fetch("10.8.0.1"), kDownloadBytes);
    ticks_while_away(run.read_first ? 1 : 3, run.read_first ? 25 : 45);
    int64_t own = openvpn_sent(7505);
    if (run.ends_while_away) {
      end_client("/run/alice-udp.pid");
      ASSERT_TRUE(tarvo::testing::eventually([&] { return node_records() == 1; }, 30s, 50ms));
    }
    ASSERT_NO_FATAL_FAILURE(start_agent());
    timeutil::advance(45);
    nodes::clear_node_failure_cache();
    tick();
    if (!run.ends_while_away) {
      own = openvpn_sent(7505);
      end_client("/run/alice-udp.pid");
      ASSERT_TRUE(tarvo::testing::eventually([&] { return node_records() == 1; }, 30s, 50ms));
      tick();
    }
    EXPECT_EQ(node_records(), 0u) << host_.agent_log();
    const int64_t total = counted("alice").sent;
    std::printf("openvpn udp %s: the daemon sent %lld B in the session, the panel counts %lld B\n",
                run.name, static_cast<long long>(own), static_cast<long long>(total - start));
    EXPECT_NEAR(total, start + own, kSlack) << panel_log() << host_.agent_log();
  }
}

INSTANTIATE_TEST_SUITE_P(Sqlite, NodeRealClientsTest, ::testing::Values(db::Engine::sqlite),
                         ::tarvo::testing::engine_name);

}  // namespace
}  // namespace node_real_clients_rc
}  // namespace tarvo::app
