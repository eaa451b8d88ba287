// The repair routes of a node through the web application on both engines: the check-and-repair
// with a real ping to a loopback address (a ping stand-in for an unreachable node), the recording
// sshpass answering each remote command as scripted, the 2 s pauses on the test clock and a fake
// agent for an online node; the clean-up of a node whose set-up failed, with the real ssh-keygen
// on root's known_hosts under the temporary root.
#include <chrono>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/proc.hpp"
#include "base/timeutil.hpp"
#include "core/traffic_state.hpp"
#include "node_route_fixture.hpp"
#include "nodes/agent_secrets.hpp"
#include "nodes/ssh.hpp"
#include "nodes/status_cache.hpp"
#include "nodes/status_check.hpp"
#include "nodes/wg/identity_reconcile.hpp"
#include "provisioning/node_work.hpp"
#include "support/fake_agent.hpp"

namespace tarvo::app {
namespace {

using pyjson::Json;
using tarvo::testing::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RouteReply;
using ::testing::StartsWith;
using Lines = std::vector<std::string>;

constexpr const char* kPassword = "stored-root-pw";
constexpr const char* kAgentCheck = "systemctl is-active openvpn-status-server.service";
constexpr const char* kAgentRestart = "systemctl restart openvpn-status-server.service";
constexpr const char* kWg0Check = "systemctl is-active wg-quick@wg0";
constexpr const char* kWg0Restart = "systemctl restart wg-quick@wg0";
constexpr const char* kWg1Check = "systemctl is-active wg-quick@wg1";
constexpr const char* kWg1Restart = "systemctl restart wg-quick@wg1";
constexpr const char* kMainUnit = "openvpn-server@server.service";
constexpr const char* kUdpUnit = "openvpn-server@server-1195-udp.service";
constexpr const char* kTcpUnit = "openvpn-server@server-1196-tcp.service";

class NodeRepairRoutesTest : public testing::NodeRouteTest {
 protected:
  void before_start() override {
    // A status or a key attempt left by an earlier test could answer for a node of this one, so
    // both start empty.
    nodes::clear_node_status_cache();
    nodes::reset_wg_identity_attempts();
  }
  void before_stop() override {
    // Background work has to end before the two resets below, or a late job could fill the cache
    // again for the next test. The wait is an EXPECT, so the resets run even when it times out.
    EXPECT_TRUE(tarvo::testing::eventually([] { return provision::node_work_in_flight() == 0; },
                                           std::chrono::seconds(60)));
    nodes::clear_node_status_cache();
    nodes::reset_wg_identity_attempts();
  }
  // A loopback address of this engine alone in 127.0.232.0/24.
  std::string address(int k) const {
    return "127.0.232." + std::to_string((engine() == db::Engine::sqlite ? 1 : 101) + k);
  }
  // The reply of sshpass to one remote command on the address.
  void on_remote(const std::string& ip, const std::string& command, Reply reply) {
    std::vector<std::string> argv = nodes::ssh_direct_argv(ip, command, 22, "root");
    standins_->reply_to("sshpass", {argv.begin() + 1, argv.end()}, reply);
  }
  // The remote commands sent so far, each with the password in SSHPASS only.
  Lines remote() {
    Lines out;
    for (const tarvo::testing::Call& call : standins_->calls("sshpass")) {
      // The password checks sit in this reader, so a test that looks at the remote commands
      // through remote() or sent() makes them too.
      EXPECT_EQ(call.env.at("SSHPASS"), kPassword);
      EXPECT_THAT(call.argv, Not(::testing::Contains(kPassword)));
      // The remote command is the last argument of the ssh call; the options, port and address
      // before it are dropped.
      out.push_back(call.argv.back());
    }
    return out;
  }
  // Can be polled while a repair is still running on its own thread, since it reads the record
  // afresh on each call.
  bool sent(const std::string& command) {
    Lines all = remote();
    return std::find(all.begin(), all.end(), command) != all.end();
  }
  std::future<RouteReply> start_repair(int64_t id) {
    // The launch::async policy is needed: a deferred task would start only at get(), and the loop
    // in finish() would never see it become ready.
    return std::async(std::launch::async, [this, id] {
      return send("POST", "/debug_and_fix_node/" + std::to_string(id), admin());
    });
  }
  // Moves the test clock on until the run has answered.
  RouteReply finish(std::future<RouteReply>& run) {
    // The limit is taken from the steady clock because the loop itself moves the test clock.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Each turn gives the run 20 ms of real time to reach its next pause and then moves the test
    // clock by 2 s, which is enough to end one pause. A run with three successful restarts
    // therefore needs about three turns that matter, whatever the remote commands take.
    while (run.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      timeutil::advance(2);
      if (std::chrono::steady_clock::now() > limit) ADD_FAILURE() << "the run did not end";
    }
    RouteReply reply = run.get();
    // Checked here so that a repair that goes through finish() is covered whatever its outcome.
    EXPECT_THAT(reply.body, Not(HasSubstr(kPassword)));
    return reply;
  }
  RouteReply repair(int64_t id) {
    std::future<RouteReply> run = start_repair(id);
    return finish(run);
  }
  // The step log as "<status>: <message>" lines.
  static Lines steps(const RouteReply& reply) {
    Lines out;
    for (const auto& entry : reply.json["log"]) {
      // An entry holds its status and message and nothing else; a third field would go unnoticed
      // in the joined lines.
      EXPECT_EQ(entry.size(), 2u);
      out.push_back(entry["status"].get<std::string>() + ": " +
                    entry["message"].get<std::string>());
    }
    return out;
  }
  // A registered wg1 identity of the node that is already applied: the key check needs no SSH.
  void registered_wg1_key(int64_t id, const std::string& ip) {
    // The row has an applied_at, even if only a default time, and that is what spares the run a
    // remote command for the key: the healthy node below reports the key as verified with four
    // commands sent, none of them about the key.
    core::WgServerIdentity row{.node_id = static_cast<int>(id),
                               .ip_address = ip,
                               .iface = "wg1",
                               .private_key = "cHYqdpD4FF5yRSmyp3WqvIvvLC5mSNHxAQNsFRBrASF=",
                               .public_key = "cHVibGljLWtleS1vZi10aGUtbm9kZS0wMDAwMDAwMDA=",
                               .origin = "adopted",
                               .applied_at = db::DateTime{}};
    ASSERT_TRUE(
        accepted([&](db::UnitOfWork& uow) { core::wg_server_identities().insert(uow, row); }));
  }
  // Extra instances 1195/udp and 1196/tcp, both bound to the node.
  void extra_instances(int64_t id) {
    ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
      int mgmt = 7700;
      // The management port is raised before use, so 1195/udp gets 7701 and 1196/tcp gets 7702.
      // The insert has to come before the binding, which needs the id of the new row.
      for (auto [port, proto] : {std::pair{1195, "udp"}, {1196, "tcp"}}) {
        core::PortProtocol p{.public_port = port, .protocol = proto, .management_port = ++mgmt};
        core::port_protocols().insert(uow, p);
        core::port_servers().add(uow, p.id, "node_" + std::to_string(id));
      }
    }));
  }
};

TEST_P(NodeRepairRoutesTest, UnknownNodesAndOtherOperatorsGetNoRun) {
  const int64_t shop = sub_admin();
  const int64_t id = node("edge", address(0));
  // Both routes change a node over SSH, so both are held to the same guard: a seller and a request
  // without the CSRF header are redirected with 302.
  for (const char* path : {"/debug_and_fix_node/", "/cleanup_failed_node/"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(send("POST", path + std::to_string(id), seller(shop)).status, 302);
    // Without the CSRF header the request layer turns it away.
    EXPECT_EQ(send("POST", path + std::to_string(id), admin(), "", "", false).status, 302);
  }
  RouteReply unknown = send("POST", "/debug_and_fix_node/999", admin());
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json, nlohmann::json({{"success", false}, {"message", "Node not found"}}));
  // The route exists for POST only, so following a plain link cannot start a repair.
  EXPECT_EQ(send("GET", "/debug_and_fix_node/" + std::to_string(id), admin()).status, 405);
  EXPECT_TRUE(stored(id).has_value());
  EXPECT_TRUE(standins_->calls().empty());
}

// A node that does not answer, or whose address is not one to give to ping, ends the run at once.
TEST_P(NodeRepairRoutesTest, AnUnreachableNodeEndsTheRunAfterThePing) {
  // Ping fails for whatever address it is given, so the recorded calls alone tell which addresses
  // got as far as ping.
  standins_->reply("ping", {.status = 1});
  struct Case {
    std::string address;
    bool pinged;
  };
  // Only the first address is well formed. The others would read as an option, carry a shell
  // separator or be empty; they end with the same message as a silent node but start no process.
  const Case cases[] = {
      {address(1), true}, {"-oProxyCommand=touch x", false}, {"127.0.0.1;id", false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    // The record is kept across the loop, so without this the ping of the first case would show up
    // in the next ones.
    standins_->clear_calls();
    const int64_t id = node("far", c.address);
    RouteReply r = repair(id);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json["success"], false);
    EXPECT_THAT(steps(r), ElementsAre("info: Starting diagnostics for Node 'far'...",
                                      "error: Node unreachable via public IP."));
    // The list stays empty for a refused address. For the first case it holds one ping of two
    // packets, with "--" before the address so that the address cannot be taken for an option, and
    // no sshpass call after it.
    Lines expected;
    if (c.pinged) expected.push_back("ping -c 2 -W 2 -- " + c.address);
    EXPECT_EQ(standins_->lines(), expected);
  }
}

TEST_P(NodeRepairRoutesTest, AHealthyWireGuardNodeIsOnlyChecked) {
  const std::string ip = address(2);
  // Stands in for the node's agent during the run; without it the closing status would be OFFLINE
  // although each unit is active. It has to outlive repair().
  testing::FakeAgent agent(ip);
  const int64_t id = node("healthy", ip);
  registered_wg1_key(id, ip);
  // One answer serves all remote commands, the combined unit check included, which asks about a
  // single unit here and so needs a single line.
  standins_->reply("sshpass", {.out = "active\n"});
  RouteReply r = repair(id);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json["success"], true);
  EXPECT_THAT(
      steps(r),
      ElementsAre("info: Starting diagnostics for Node 'healthy'...",
                  "success: Public IP reachable.", "info: Checking: Agent Status...",
                  "success: Agent active.", "info: Checking: WG Status...", "success: WG active.",
                  "info: Checking: WG1 (customers) status...", "success: WG1 (customers) active.",
                  "success: WG1 public key verified against the live node.",
                  std::string("success: Service ") + kMainUnit + " active.",
                  "final: Done. Status: ONLINE"));
  // The whole list is compared, so a restart or a separate key command would fail the test. The
  // agent comes first, then wg0, wg1 and the OpenVPN units in one command.
  EXPECT_EQ(remote(), (Lines{kAgentCheck, kWg0Check, kWg1Check,
                             std::string("systemctl is-active ") + kMainUnit + " || true"}));
}

TEST_P(NodeRepairRoutesTest, ANodeWithoutASecretGetsOneAndItsAgentReadsIt) {
  const std::string ip = address(6);
  testing::FakeAgent agent(ip);
  // The missing secret is what sets this run apart from the healthy one: the repair creates it,
  // stores it in the row and hands it to the agent.
  const int64_t id = node("older", ip, [](core::Node& n) { n.agent_secret.reset(); });
  registered_wg1_key(id, ip);
  standins_->reply("sshpass", {.out = "active\n"});
  RouteReply r = repair(id);
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(steps(r), ::testing::Contains("success: Agent upgraded to signed requests."));
  const std::optional<std::string> secret = stored(id)->agent_secret;
  // Stops the test before the secret is dereferenced below when none was stored. A stored one is
  // 64 characters long.
  ASSERT_TRUE(secret && secret->size() == 64) << r.body;
  EXPECT_THAT(r.body, Not(HasSubstr(*secret)));
  // The secret goes on the command's standard input, never on its command line; the agent is
  // restarted to read it before it is checked.
  const std::vector<tarvo::testing::Call> calls = standins_->calls("sshpass");
  // The three calls indexed below have to exist; the checks of wg0, wg1 and the units come after
  // them.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0].argv.back(), nodes::agent_secret_write_command());
  // The trailing newline is part of what the remote command reads.
  EXPECT_EQ(calls[0].input, *secret + "\n");
  for (const tarvo::testing::Call& call : calls) {
    EXPECT_THAT(call.argv, Not(::testing::Contains(HasSubstr(*secret))));
  }
  EXPECT_EQ(calls[1].argv.back(), kAgentRestart);
  EXPECT_EQ(calls[2].argv.back(), kAgentCheck);
}

TEST_P(NodeRepairRoutesTest, FailedChecksAreRepairedOnceEach) {
  const std::string ip = address(3);
  const int64_t id = node("sick", ip);
  extra_instances(id);
  // The unit order matters, because the answer is matched to it line by line. The scripted "
  // active " and "activating" give the main unit as active once the blanks are trimmed, the UDP
  // unit as not active, and no line at all for the TCP unit, which then counts as not active too.
  // So the last two are restarted and the first is left alone.
  const std::string units = std::string(kMainUnit) + " " + kUdpUnit + " " + kTcpUnit;
  on_remote(ip, kAgentCheck, {.status = 3, .out = "inactive\n"});
  on_remote(ip, kWg0Check, {.status = 3, .out = "failed\n"});
  on_remote(ip, kWg0Restart, {.status = 1, .err = "Job for wg-quick@wg0.service failed."});
  // This check exits with 0 but does not print "active": the text decides as well as the exit
  // status, so wg1 is restarted.
  on_remote(ip, kWg1Check, {.out = "unknown\n"});
  // is-active exits 3 as soon as one unit is not active; the command still ends well.
  on_remote(ip, "systemctl is-active " + units + " || true", {.out = "  active \nactivating\n"});
  on_remote(ip, std::string("systemctl restart ") + kUdpUnit, {.status = 1, .err = "Job failed"});

  // Not repair(), which would move the clock by itself; here the clock must stand still until the
  // test has looked at the first pause.
  std::future<RouteReply> run = start_repair(id);
  // The repair that worked is followed by its pause on the test clock, then the next check.
  ASSERT_TRUE(
      tarvo::testing::eventually([&] { return sent(kAgentRestart); }, std::chrono::seconds(30)));
  // Real time for the run to go on too early if it did not wait for the test clock.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(sent(kWg0Check));
  // 1.9 s leaves the run waiting and the further 0.1 s releases it, which pins the pause to 2 s
  // and not just to some wait.
  timeutil::advance(1.9);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(sent(kWg0Check));
  timeutil::advance(0.1);
  EXPECT_TRUE(tarvo::testing::eventually([&] { return sent(kWg0Check); }));
  RouteReply r = finish(run);

  // Success says that the run was carried through, not that the node is well: the closing line of
  // this same reply says OFFLINE.
  EXPECT_EQ(r.json["success"], true);
  // The closing line names the silent agent and the two units whose restart failed, wg0 and the
  // UDP one. wg1 and the TCP unit were restarted with success and are left out. The key could not
  // be verified because this node has no registered identity. The agent's own error text depends
  // on the connection, so only its beginning is compared.
  EXPECT_THAT(
      steps(r),
      ElementsAre(
          "info: Starting diagnostics for Node 'sick'...", "success: Public IP reachable.",
          "info: Checking: Agent Status...",
          "warning: Agent Status: remote command failed (exit 3): inactive",
          "info: Restarting Agent...", "success: Agent restarted.", "info: Checking: WG Status...",
          "warning: WG Status: remote command failed (exit 3): failed", "info: Restarting WG...",
          "error: Failed to restart WG.: remote command failed (exit 1): Job for "
          "wg-quick@wg0.service failed.",
          "info: Checking: WG1 (customers) status...", "warning: WG1 (customers) status: unknown",
          "info: Restarting WG1 (customers)...", "success: WG1 (customers) restarted.",
          "warning: Could not verify the WG1 public key against the live node.",
          std::string("success: Service ") + kMainUnit + " active.",
          std::string("info: Restarting ") + kUdpUnit + "...",
          std::string("error: Failed ") + kUdpUnit + ": remote command failed (exit 1): Job failed",
          std::string("info: Restarting ") + kTcpUnit + "...",
          std::string("success: ") + kTcpUnit + " restarted.",
          StartsWith("error: Agent did not answer: "),
          std::string(
              "final: Done. Status: OFFLINE (agent silent, wg-quick@wg0 would not start, ") +
              kUdpUnit + " would not start)"));
  // Each repair ran once; the silent agent was restarted once more by the status refresh.
  Lines repairs;
  // Keeps the restarts and drops the status checks and whatever the key check sent.
  for (const std::string& c : remote()) {
    if (c.starts_with("systemctl restart")) repairs.push_back(c);
  }
  EXPECT_EQ(repairs, (Lines{kAgentRestart, kWg0Restart, kWg1Restart,
                            std::string("systemctl restart ") + kUdpUnit,
                            std::string("systemctl restart ") + kTcpUnit, kAgentRestart}));
  EXPECT_THAT(panel_log(), Not(HasSubstr(kPassword)));
}

// A node on the public address has no wg0 lines; a combined check that cannot run restarts nothing.
TEST_P(NodeRepairRoutesTest, ADirectNodeWithoutTheUnitCheck) {
  const std::string ip = address(4);
  const int64_t id =
      node("direct", ip, [](core::Node& n) { n.communication_method = "direct_tcp"; });
  registered_wg1_key(id, ip);
  // The general answer covers the agent and wg1; the reply scripted next for the exact unit
  // command takes precedence over it.
  standins_->reply("sshpass", {.out = "active"});
  // The remote command ends in "|| true", so a failing unit cannot give this status: 255 is how
  // ssh reports its own failure. The run then knows nothing about the unit, writes no line for it
  // and goes on to the status.
  on_remote(ip, std::string("systemctl is-active ") + kMainUnit + " || true",
            {.status = 255, .err = "Connection closed by remote host"});
  RouteReply r = repair(id);
  EXPECT_EQ(r.json["success"], true);
  EXPECT_THAT(steps(r),
              ElementsAre("info: Starting diagnostics for Node 'direct'...",
                          "success: Public IP reachable.", "info: Checking: Agent Status...",
                          "success: Agent active.", "info: Checking: WG1 (customers) status...",
                          "success: WG1 (customers) active.",
                          "success: WG1 public key verified against the live node.",
                          StartsWith("error: Agent did not answer: "),
                          "final: Done. Status: OFFLINE (agent silent)"));
}

// The closing line tells what this run found: a node whose agent answers is online and SSH's
// refusal is named beside it, and an agent that answers now makes it online whatever an earlier
// failed check left in the cache. Nothing is repaired here, so no pause waits for the clock.
TEST_P(NodeRepairRoutesTest, TheRunClosesWithWhatItFound) {
  struct Refused {
    Reply ssh;
    std::string said;
  };
  // 255 is the exit status of ssh itself when it cannot connect, and 5 is how sshpass reports a
  // wrong password. Both have to be named as a refusal by SSH and not as a failed unit.
  const Refused refusals[] = {
      {{.status = 255, .err = "ssh: connect to host port 22: Connection refused"},
       "error: SSH refused: remote command failed (exit 255): ssh: connect to host port 22: "
       "Connection refused"},
      {{.status = 5, .err = "Permission denied, please try again."},
       "error: SSH refused: remote command failed (exit 5): Permission denied, please try again."},
  };
  // Goes on across the cases and past the loop: the refusals use address(5) and address(6), the
  // last node address(7), so no node meets the agent or the status of another.
  int k = 5;
  for (const Refused& c : refusals) {
    SCOPED_TRACE(c.said);
    const std::string ip = address(k++);
    testing::FakeAgent agent(ip);
    const int64_t id = node("locked", ip);
    standins_->reply("sshpass", c.ssh);
    // Awaited without moving the clock, so a repair that paused would hang here instead of passing
    // unnoticed.
    RouteReply r = start_repair(id).get();
    EXPECT_EQ(r.json["success"], true);
    const Lines said = steps(r);
    ASSERT_GE(said.size(), 2u);
    // The refusal stands right before the closing line. The size check above keeps the index from
    // running below zero.
    EXPECT_EQ(said[said.size() - 2], c.said);
    EXPECT_EQ(said.back(), "final: Done. Status: ONLINE (SSH refused)");
  }

  const std::string ip = address(k);
  const int64_t id = node("back", ip);
  registered_wg1_key(id, ip);
  standins_->reply("sshpass", {.out = "active\n"});
  // No agent listens yet, so this leaves "offline" behind. The agent starts only afterwards, on
  // the same address, and the run has to ask it again to find the node online.
  ASSERT_EQ(nodes::check_and_update_node_status(database(), id), "offline");
  testing::FakeAgent agent(ip);
  RouteReply r = start_repair(id).get();
  EXPECT_EQ(steps(r).back(), "final: Done. Status: ONLINE");
  // The row is brought up to date as well, not just the text of the reply.
  EXPECT_EQ(stored(id)->status, "online");
}

// ---- Clean-up of a node whose set-up failed ----

constexpr const char* kCleanup =
    "systemctl stop wg-quick@wg0 || true; systemctl disable wg-quick@wg0 || true; ip link del dev "
    "wg0 || true; rm -rf /etc/wireguard/*; rm -rf /etc/openvpn; rm -rf /root/ovpnfiles; rm -f "
    "/root/openvpn_status.py; systemctl stop openvpn-status-server.service || true; systemctl "
    "disable openvpn-status-server.service || true; rm -f "
    "/etc/systemd/system/openvpn-status-server.service; systemctl daemon-reload";

// Adds the clean-up request and looks at its traces to the helpers of the repair tests. Tests of
// the base class are not repeated for this one, since a parameterised test belongs to the suite it
// is named for.
class FailedNodeCleanupTest : public NodeRepairRoutesTest {
 protected:
  RouteReply cleanup(int64_t id) {
    RouteReply r = send("POST", "/cleanup_failed_node/" + std::to_string(id), admin());
    EXPECT_EQ(r.status, 200);
    // The same answer comes for an id without a node, so it says nothing about the outcome; that
    // shows only in the state and the log afterwards.
    EXPECT_EQ(r.json,
              nlohmann::json({{"success", true}, {"message", "Cleanup started in background."}}));
    // The rows, known_hosts and the log can be judged only once the background work is over.
    EXPECT_TRUE(tarvo::testing::eventually([] { return provision::node_work_in_flight() == 0; },
                                           std::chrono::seconds(60)));
    return r;
  }
  void traffic_of(int64_t id) {
    core::with_node_traffic_state([&](Json& totals) {
      totals["node_" + std::to_string(id)] = Json{{"total_rx", 1}, {"total_tx", 2}};
    });
  }
  // The answer is carried out through a local variable because the totals are reached inside the
  // callback.
  bool has_traffic(int64_t id) {
    bool found = false;
    core::with_node_traffic_state(
        [&](Json& totals) { found = totals.contains("node_" + std::to_string(id)); });
    return found;
  }
  bool pinned(const std::string& ip) {
    // ssh-keygen -F ends with 0 when the file has a key for the host and with another status when
    // it has none.
    return proc::run({"ssh-keygen", "-F", ip, "-f", root().path(nodes::SSH_KNOWN_HOSTS)}).ok();
  }
};

TEST_P(FailedNodeCleanupTest, AnUnknownNodeOnlyLosesItsTrafficEntry) {
  traffic_of(77);
  cleanup(77);
  EXPECT_FALSE(has_traffic(77));
  EXPECT_THAT(panel_log(), HasSubstr("Cleanup called for non-existent node ID: 77"));
  // Without a row there is no address or password to connect with, so no SSH is tried.
  EXPECT_TRUE(standins_->calls("sshpass").empty());
}

TEST_P(FailedNodeCleanupTest, TheNodeIsWipedAndRemovedWhateverSshAnswers) {
  const std::string kept_ip = "127.0.232.240", shared_ip = "127.0.232.241";
  // Three pinned keys for three outcomes: the failed node's goes, the other node's stays, and the
  // shared address keeps its key as long as one node still uses it.
  root().write(
      nodes::SSH_KNOWN_HOSTS,
      "127.0.232.239 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKeyOfTheFailedNode000000000000\n" +
          kept_ip + " ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKeyOfAnotherNode0000000000000\n" +
          shared_ip + " ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKeyOfASharedAddress00000000\n",
      0600);
  const int64_t failed = node("failed", "127.0.232.239", [](core::Node& n) { n.status = "error"; });
  const int64_t other = node("other", kept_ip);
  const int64_t twin = node("twin", shared_ip);
  node("twin-2", shared_ip);
  // A tunnel profile that belongs to the node, which has to disappear together with it.
  core::TunnelProfile tunnel{.server_type = "node",
                             .node_id = static_cast<int>(failed),
                             .name = "office",
                             .address = "office.example"};
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) { core::tunnel_profiles().insert(uow, tunnel); }));
  user("u1", std::nullopt, [&](core::User& u) { u.allowed_nodes = std::to_string(failed); });
  traffic_of(failed);
  traffic_of(other);

  // The node cannot be reached: the clean-up goes on.
  standins_->reply("sshpass", {.status = 255, .err = "ssh: connect to host: Connection refused"});
  cleanup(failed);
  // The whole wipe goes in one remote command, sent once: the refused connection is not tried
  // again.
  EXPECT_EQ(remote(), Lines{kCleanup});
  EXPECT_FALSE(stored(failed).has_value());
  {
    db::UnitOfWork uow(database());
    EXPECT_FALSE(core::tunnel_profiles().get(uow, tunnel.id).has_value());
  }
  EXPECT_FALSE(has_traffic(failed));
  EXPECT_TRUE(has_traffic(other));
  // The user's list still names the removed node: the clean-up does not rewrite users.
  EXPECT_EQ(reload("u1").allowed_nodes, std::to_string(failed));
  EXPECT_FALSE(pinned("127.0.232.239"));
  EXPECT_TRUE(pinned(kept_ip));
  EXPECT_THAT(panel_log(), HasSubstr("--- Starting cleanup for failed node 'failed' "
                                     "(127.0.232.239) ---"));
  EXPECT_THAT(panel_log(),
              HasSubstr("Node 'failed' removed from the database and traffic cleared."));

  // Another node still has the address: its pinned key stays.
  cleanup(twin);
  // The row goes although its address is shared; only the pinned key depends on "twin-2".
  EXPECT_FALSE(stored(twin).has_value());
  EXPECT_TRUE(pinned(shared_ip));
  EXPECT_TRUE(stored(other).has_value());
  EXPECT_THAT(panel_log(), Not(HasSubstr(kPassword)));
}

// A parameterised suite runs only when it is instantiated, so the derived suite needs its own line
// below.
TARVO_ON_BOTH_ENGINES(NodeRepairRoutesTest);
TARVO_ON_BOTH_ENGINES(FailedNodeCleanupTest);

}  // namespace
}  // namespace tarvo::app
