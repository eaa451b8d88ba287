// The real tarvo-agent program reports its node's live sessions: fake OpenVPN consoles and a fake
// Clash API on 127.0.171.x, the L2TP files under a temporary root, stand-ins for occtl and wg.
// Its GET / is read as the traffic tick reads it and as the panel's node status lookups read it.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "agent_program.hpp"
#include "base/crypto.hpp"
#include "base/httpclient.hpp"
#include "base/pytext.hpp"
#include "nodes/wg/agent_keys.hpp"
#include "protocols/openvpn/fake_console.hpp"
#include "support/http_server.hpp"
#include "support/standins.hpp"
#include "users/live_status.hpp"

namespace tarvo::agent {
namespace node_sessions_it {
namespace {

using pyjson::Json;
using testing::FakeConsole;

constexpr const char* kAgent = "127.0.171.1";
constexpr const char* kConsoles = "127.0.171.2";
constexpr const char* kClash = "127.0.171.3";

TEST(NodeSessionsProgramTest, TheStatusReportsEveryReadersSessionsAndTheirCounts) {
  testing::TempRoot root;
  testing::Standins standins{{"wg", "occtl"}};

  // OpenVPN: the main instance and one extra instance, each with its console.
  root.write("/etc/openvpn/server/server.conf",
             "port 1194\nproto udp\nmanagement 127.0.0.1 7505\n");
  root.write("/etc/openvpn/server/server-1300-tcp.conf",
             "port 1300\nproto tcp\nmanagement 127.0.0.1 7600\n");
  FakeConsole main(kConsoles, 7505,
                   FakeConsole::replying(testing::status_reply(
                       {testing::client_line("alice", "203.0.113.5:50000", "10.8.0.2", "1000",
                                             "2000", "1734771600", 4),
                        testing::client_line("bob", "203.0.113.6:50001", "10.8.0.3", "10", "20",
                                             "1734771700", 5)})));
  FakeConsole extra(kConsoles, 7600,
                    FakeConsole::replying(testing::status_reply({testing::client_line(
                        "alice", "203.0.113.5:50002", "10.9.0.2", "30", "40", "1734771800", 1)})));
  // L2TP: carol on ppp0, whose pppd is 4242.
  root.write("/dev/shm/active_l2tp_users", "carol:ppp0\n");
  root.write("/sys/class/net/ppp0/statistics/rx_bytes", "300\n");
  root.write("/sys/class/net/ppp0/statistics/tx_bytes", "400\n");
  root.write("/var/run/ppp0.pid", "4242\n");
  root.write("/proc/4242/cmdline", std::string("pppd\0", 5));
  // Cisco: dave.
  standins.reply_to("occtl", {"-j", "show", "users"},
                    {.out = R"([{"ID": 7, "Username": "dave", "Remote IP": "198.51.100.7",
                      "VPN IP": "192.168.100.2", "RX": "500", "TX": "600",
                      "Connected at": "2024-03-20 11:00:00"}])"});
  // wg1: erin's peer, seen for the first time (idle until its counter moves).
  std::string erin = *crypto::wg_public_key(crypto::generate_wg_private_key());
  root.write("/etc/wireguard/wg1.conf", "[Interface]\nListenPort = 51821\n\n[Peer]\nPublicKey = " +
                                            erin + "\nAllowedIPs = 10.201.0.2/32\n# User = erin\n");
  standins.reply_to("wg", {"show", "wg1", "dump"},
                    {.out = "PRIV=\tPUB=\t51821\toff\n" + erin +
                            "\t(none)\t1.2.3.4:5\t10.201.0.2/32\t0\t700\t800\toff\n"});
  standins.reply("wg", {.status = 1});  // the interfaces' public-key queries
  // sing-box: frank's connection to the single-user inbound vless-in.
  testing::HttpServer clash(
      [](const testing::HttpRequest&) {
        return testing::HttpReply::json(
            R"({"downloadTotal": 0, "connections": [{"id": "c1", "metadata": {"type":
            "vless/vless-in", "sourceIP": "192.0.2.44", "sourcePort": "40000"}, "upload": 50,
            "download": 60, "start": "2026-08-09T10:39:00Z"}]})");
      },
      kClash);
  root.write("/etc/tarvo-singbox/config.json",
             R"({"inbounds": [{"type": "vless", "tag": "vless-in", "users": [{"name": "frank",
             "uuid": "id-frank"}]}], "experimental": {"clash_api": {"external_controller": ")" +
                 clash.address() + ":" + std::to_string(clash.port()) +
                 R"(", "secret": "s3cret"}}})");

  root.write("/tmp/agent.json",
             std::string(R"({"listen_address": ")") + kAgent +
                 R"(", "port": 7506, "main_server": "127.0.0.1", "openvpn_console_host": ")" +
                 kConsoles + R"("})");
  Program program(root, root.path("/tmp/agent.json"));
  ASSERT_TRUE(program.started());
  core::Node node;
  node.ip_address = kAgent;
  std::optional<Json> status;
  // The start under the sanitizers takes a moment.
  ASSERT_TRUE(testing::eventually(
      [&] { return (status = nodes::node_agent_get_status(node, 10)).has_value(); }, 60s))
      << root.read("/tmp/agent.err");

  // The sessions, in the readers' order, with the keys the traffic tick reads.
  const Json& sessions = (*status)["sessions"];
  ASSERT_EQ(sessions.size(), 7u) << sessions.dump();
  struct Expected {
    const char* username;
    const char* protocol;
    const char* session_id;
    int64_t rx;
    int64_t tx;
  };
  const Expected expected[] = {
      {"alice", "OVPN_Local_7505", "4", 1000, 2000},
      {"bob", "OVPN_Local_7505", "5", 10, 20},
      {"alice", "OVPN_Local_7600", "1", 30, 40},
      {"carol", "L2TP_Local", "4242", 300, 400},
      {"dave", "Cisco_Local", "7", 500, 600},
      {"erin", "WG1_Local", "", 700, 800},
      {"frank", "SINGBOX", "", 50, 60},
  };
  for (size_t i = 0; i < std::size(expected); ++i) {
    const Json& s = sessions[i];
    const Expected& e = expected[i];
    EXPECT_EQ(s["username"], e.username) << s.dump();
    EXPECT_EQ(s["protocol"], e.protocol) << s.dump();
    if (*e.session_id) {
      EXPECT_EQ(pytext::str(s["session_id"]), e.session_id) << s.dump();
    }
    EXPECT_EQ(s["bytes_received"], e.rx) << s.dump();
    EXPECT_EQ(s["bytes_sent"], e.tx) << s.dump();
  }
  EXPECT_EQ(sessions[0]["ip"], "203.0.113.5");
  EXPECT_EQ(sessions[0]["v_ip"], "10.8.0.2");
  EXPECT_EQ(sessions[0]["mgmt_port"], 7505);
  EXPECT_EQ(sessions[2]["management_port"], 7600);
  EXPECT_EQ(sessions[3]["interface"], "ppp0");
  EXPECT_EQ(sessions[4]["ip"], "198.51.100.7");
  EXPECT_EQ(sessions[4]["v_ip"], "192.168.100.2");
  EXPECT_EQ(sessions[5]["public_key"], erin);
  EXPECT_EQ(sessions[5]["peer_key"], erin);
  EXPECT_EQ(sessions[5]["v_ip"], "10.201.0.2/32");
  EXPECT_EQ(sessions[5]["is_active"], false);
  EXPECT_EQ(sessions[6]["ip"], "192.0.2.44");
  EXPECT_EQ(sessions[6]["inbound_tag"], "vless-in");

  // Per user, the live connections only: erin's idle peer is not one.
  const char* aggregated =
      R"({"alice": {"active": 2, "bytes_received": 1030, "bytes_sent": 2040}, )"
      R"("bob": {"active": 1, "bytes_received": 10, "bytes_sent": 20}, )"
      R"("carol": {"active": 1, "bytes_received": 300, "bytes_sent": 400}, )"
      R"("dave": {"active": 1, "bytes_received": 500, "bytes_sent": 600}, )"
      R"("frank": {"active": 1, "bytes_received": 50, "bytes_sent": 60}})";
  const char* detailed =
      R"({"alice": {"1194/udp": {"active": 1, "bytes_received": 1000, "bytes_sent": 2000}, )"
      R"("1300/tcp": {"active": 1, "bytes_received": 30, "bytes_sent": 40}}, )"
      R"("bob": {"1194/udp": {"active": 1, "bytes_received": 10, "bytes_sent": 20}}, )"
      R"("carol": {"L2TP/IPsec": {"active": 1, "bytes_received": 300, "bytes_sent": 400}}, )"
      R"("dave": {"Cisco AnyConnect": {"active": 1, "bytes_received": 500, "bytes_sent": 600}}, )"
      R"("frank": {"sing-box:vless-in": {"active": 1, "bytes_received": 50, "bytes_sent": 60}}})";
  EXPECT_EQ(pyjson::dumps((*status)["aggregated"]), aggregated);
  EXPECT_EQ(pyjson::dumps((*status)["detailed"]), detailed);
  // The panel's node status lookups read the same.
  httpclient::Client client;
  EXPECT_EQ(pyjson::dumps(users::get_all_users_status_from_node(client, node)), aggregated);
  EXPECT_EQ(pyjson::dumps(users::get_all_users_status_from_node(client, node, false)), detailed);

  // The Clash API was asked with the node's own secret.
  ASSERT_GE(clash.request_count(), 1u);
  EXPECT_EQ(clash.requests()[0].path, "/connections");
  EXPECT_EQ(clash.requests()[0].header("Authorization"), "Bearer s3cret");

  program.terminate();
  EXPECT_EQ(program.exit_code(), 0) << root.read("/tmp/agent.err");
}

}  // namespace
}  // namespace node_sessions_it
}  // namespace tarvo::agent
