// The WireGuard commands of the agent, run through its command registry under a temporary root
// with recording stand-ins for wg, systemctl, wg-quick, ip, sysctl and iptables: the commands they
// run, the files they write and the refusal of values that must not reach a file or a command.
#include "agent/wg_commands.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/session_ends.hpp"
#include "base/crypto.hpp"
#include "base/pytext.hpp"
#include "support/standins.hpp"
#include "support/temp_root.hpp"
#include "support/tools.hpp"

namespace tarvo::agent {
namespace wg_commands_test {
namespace {

using pyjson::Json;
using Lines = std::vector<std::string>;

struct KeyPair {
  std::string private_key, public_key;
};

// The public key is derived from the private one, so the two match; the provisioning tests rely on
// this when they compare the public key file with the installed private key.
KeyPair key_pair() {
  std::string private_key = crypto::generate_wg_private_key();
  return {private_key, *crypto::wg_public_key(private_key)};
}

// Each call makes a new key, so peers made with it are distinct, and their sort order is not known
// before the run.
std::string key() {
  return key_pair().public_key;
}

// The tests put this text at the head of both the file and the expected result, which shows that a
// sync leaves the interface part as it was.
constexpr const char* kWg1Interface = "[Interface]\nAddress = 10.201.0.1/16\nListenPort = 51821\n";

class WgCommandsTest : public testing::TempRootTest {
 protected:
  void SetUp() override {
    add_wireguard_commands(commands_);
    standins_.install({"wg", "systemctl", "wg-quick", "ip", "sysctl", "iptables"});
  }

  // Gives the raw verdict, for the tests that expect a refusal or a failure.
  Json run(const Json& command) { return commands_.run(command); }

  // Runs a command that must succeed.
  Json ok(const Json& command) {
    Json result = run(command);
    // An EXPECT lets the test go on after a failed command, so the later checks of files and calls
    // still show how far it got.
    EXPECT_EQ(result["success"], true) << result.dump();
    EXPECT_TRUE(result["message"].is_string());
    return result;
  }

  // One line per call in the order run, across all the programs, with the arguments joined by
  // spaces. An empty argument therefore shows only as an extra space.
  Lines lines() const { return standins_.lines(); }

  // The running interface holds these peers.
  void running(const std::string& iface, const Lines& keys) {
    // One key per line, as `wg show <interface> peers` prints them. The reply is fixed: a later
    // `wg set` in the same test does not change the list.
    std::string out;
    for (const std::string& k : keys) out += k + "\n";
    standins_.reply_to("wg", {"show", iface, "peers"}, {.out = out});
  }
  void not_running(const std::string& iface) {
    // A sync takes this answer as an interface that is down and still succeeds; a wg that ends in
    // another way, such as by a signal, fails the command.
    standins_.reply_to("wg", {"show", iface, "peers"},
                       {.status = 1, .err = "Unable to access interface: No such device\n"});
  }

  CommandRegistry commands_;
  testing::Standins standins_;
};

// The file and the interface start out different: `gone` is in both, `stray` only on the
// interface, and `b` in neither. After the sync both hold just `a` and `b`.
TEST_F(WgCommandsTest, Wg1SyncMakesTheFileAndTheInterfaceHoldExactlyThePeersSent) {
  std::string a = key(), b = key(), gone = key(), stray = key();
  // The peer `a` starts with an old address and a preshared key, to show that the first is
  // replaced and the second kept. The mode 0644 is there so that the 0600 checked below must come
  // from the command.
  root_.write("/etc/wireguard/wg1.conf",
              std::string(kWg1Interface) + "PrivateKey = x\n\n[Peer]\nPublicKey = " + a +
                  "\nPresharedKey = psk\nAllowedIPs = 10.201.0.9/32\n\n[Peer]\nPublicKey = " +
                  gone + "\nAllowedIPs = 10.201.0.3/32\n\n[Peer]\n# a section without a key\n",
              0644);
  running("wg1", {a, gone, stray});

  // The key of alice is sent with a space and a newline around it and must still match the section
  // in the file. The name with a line break would otherwise put a PostUp line of its own into the
  // configuration.
  ok({{"command", "wg1_sync_peers"},
      {"peers",
       {{{"username", "alice"}, {"public_key", " " + a + "\n"}, {"allowed_ips", "10.201.0.2"}},
        // A name that is not safe gives no owner line.
        {{"username", "bob\nPostUp = x"},
         {"public_key", b},
         {"allowed_ips", "10.201.0.4/32, fd00::4"}},
        // Users without a peer yet, as the panel's store holds them: passed over.
        {{"username", "carol"}, {"public_key", ""}, {"allowed_ips", "10.201.0.5"}},
        {{"username", "dave"}, {"public_key", key()}, {"allowed_ips", nullptr}}}},
      {"remove_unknown", true}});

  // The section of `a` keeps its place: the address is the one sent, with /32 added, the owner
  // line follows, and lines the sync does not manage, here PresharedKey, come last. The section
  // without a key is dropped along with `gone`.
  EXPECT_EQ(root_.read("/etc/wireguard/wg1.conf"),
            std::string(kWg1Interface) + "PrivateKey = x\n\n[Peer]\nPublicKey = " + a +
                "\nAllowedIPs = 10.201.0.2/32\n# User = alice\nPresharedKey = psk\n\n[Peer]\n"
                "PublicKey = " +
                b + "\nAllowedIPs = 10.201.0.4/32, fd00::4/128\n");
  EXPECT_EQ(root_.mode("/etc/wireguard/wg1.conf"), 0600);
  // The running interface's peers are read once; one `wg set` removes the unknown ones and
  // sets the others (`wg show` lists keys sorted, so the removals come in that order).
  std::string removals;
  // The set puts the two keys in sorted order, whichever of them was made first.
  for (const std::string& k : std::set<std::string>{gone, stray})
    removals += " peer " + k + " remove";
  // Removals come before the peers that are set, and the addresses are joined by a bare comma here
  // but by a comma and a space in the file. No dump is read for the removed peers, which have no
  // owner line.
  EXPECT_EQ(lines(), (Lines{"wg show wg1 peers", "wg set wg1" + removals + " peer " + a +
                                                     " allowed-ips 10.201.0.2/32 peer " + b +
                                                     " allowed-ips 10.201.0.4/32,fd00::4/128"}));
}

// A peer of a user that the panel's sync takes off the node's interface is counted to its last
// byte: its counters are read once its traffic is stopped, and left as the node's session end
// record, which the status hands to the panel.
TEST_F(WgCommandsTest, APeerASyncTakesOffIsLeftAsASessionEndOfTheNodeWithItsLastCounters) {
  std::string kept = key(), gone = key();
  root_.write("/etc/wireguard/wg1.conf",
              std::string(kWg1Interface) + "PrivateKey = x\n\n[Peer]\nPublicKey = " + kept +
                  "\nAllowedIPs = 10.201.0.2/32\n# User = alice\n\n[Peer]\nPublicKey = " + gone +
                  "\nAllowedIPs = 10.201.0.3/32\n# User = zed\n");
  running("wg1", {kept, gone});
  // The form of `wg show <interface> dump`: a line for the interface, then one per peer with
  // tab-separated fields, where the sixth and seventh are the bytes received and sent.
  auto dump = [&](int64_t rx, int64_t tx) {
    return "PRIV=\tPUB=\t51821\toff\n" + gone + "\t(none)\t198.51.100.9:7\t10.201.0.3/32\t1\t" +
           std::to_string(rx) + "\t" + std::to_string(tx) + "\toff\n";
  };
  // Queued replies are used up in order, ahead of the fixed reply from running(). The four must
  // match the calls one by one: peer list, first reading, stop, second reading; a further wg call
  // in between would shift them.
  standins_.queue("wg", {.out = kept + "\n" + gone + "\n"});  // the running peers
  standins_.queue("wg", {.out = dump(10, 900)});
  standins_.queue("wg", {});  // its traffic stopped
  standins_.queue("wg", {.out = dump(12, 950)});
  ok({{"command", "wg1_sync_peers"},
      {"peers",
       Json::array(
           {{{"username", "alice"}, {"public_key", kept}, {"allowed_ips", "10.201.0.2/32"}}})},
      {"remove_unknown", true}});
  // The space at the end is an empty allowed-ips argument. It leaves the peer on the interface
  // with no address to carry traffic for, so its counters stand still but can still be read; a
  // removal would lose them.
  EXPECT_EQ(lines().at(2), "wg set wg1 peer " + gone + " allowed-ips ");
  std::vector<Json> ended = node_ended_sessions();
  // Only the removed peer leaves a record; alice stays on the interface and gets none.
  ASSERT_EQ(ended.size(), 1u);
  // The dump holds no user names; this one comes from the "# User = zed" line of the file, so it
  // has to be read before the section is dropped.
  EXPECT_EQ(ended[0]["username"], "zed");
  EXPECT_EQ(ended[0]["protocol"], "WG1_Local");
  EXPECT_EQ(ended[0]["peer_key"], gone);
  // These are the figures of the second reading. The first one, 10 and 900, would miss the 2 and
  // 50 bytes that passed before the stop.
  EXPECT_EQ(ended[0]["bytes_received"], 12);
  EXPECT_EQ(ended[0]["bytes_sent"], 950);
}

TEST_F(WgCommandsTest, SyncWithoutRemoveUnknownKeepsTheOtherPeers) {
  std::string a = key(), b = key(), other = key();
  root_.write("/etc/wireguard/wg2.conf",
              "[Interface]\nListenPort = 51822\n\n[Peer]\nPublicKey = " + other +
                  "\nAllowedIPs = 10.202.0.7/32\n\n[Peer]\n"
                  "PublicKey = " +
                  a + "\nAllowedIPs = 10.202.0.5/32\n");
  running("wg2", {other, a});
  // No remove_unknown is sent, which must mean that nothing is removed. The first peer also uses
  // the key "allowed_ip", which is accepted like "allowed_ips".
  ok({{"command", "wg_instance_sync_peers"},
      {"instance", "wg2"},
      {"peers",
       {{{"public_key", b}, {"allowed_ip", "10.202.0.6"}},
        {{"public_key", a}, {"allowed_ips", "10.202.0.2"}}}}});
  // The file keeps its own order, with `a` updated in place and the new `b` at the end. No
  // username was sent, so there are no owner lines.
  EXPECT_EQ(root_.read("/etc/wireguard/wg2.conf"),
            "[Interface]\nListenPort = 51822\n\n[Peer]\nPublicKey = " + other +
                "\nAllowedIPs = 10.202.0.7/32\n\n[Peer]\nPublicKey = " + a +
                "\nAllowedIPs = 10.202.0.2/32\n\n[Peer]\nPublicKey = " + b +
                "\nAllowedIPs = 10.202.0.6/32\n");
  // The `wg set` follows the order sent, `b` before `a`, unlike the file. The peer `other` is not
  // named at all and so stays as it is.
  EXPECT_EQ(lines(), (Lines{"wg show wg2 peers", "wg set wg2 peer " + b +
                                                     " allowed-ips 10.202.0.6/32 peer " + a +
                                                     " allowed-ips 10.202.0.2/32"}));
}

TEST_F(WgCommandsTest, SyncOfAnInterfaceThatIsNotRunningOnlyWritesTheFile) {
  // No wg3.conf yet: the [Interface] part comes from the base configuration, which stays as it is.
  const std::string base =
      "[Interface]\nAddress = 10.203.0.1/24\nPrivateKey = x\n\n[Peer]\nPublicKey = old\n";
  root_.write("/etc/wireguard/wg3_base.conf", base);
  not_running("wg3");
  std::string a = key();
  Json result =
      ok({{"command", "wg_instance_sync_peers"},
          {"instance", "wg3"},
          {"peers", {{{"username", "u"}, {"public_key", a}, {"allowed_ips", "10.203.0.2"}}}},
          {"remove_unknown", true}});
  // The command succeeds, so its message is what tells the panel that only the file was changed.
  EXPECT_NE(result["message"].get<std::string>().find("not running"), std::string::npos);
  // The peer in the base configuration is not carried over; only its interface part is.
  EXPECT_EQ(root_.read("/etc/wireguard/wg3.conf"),
            "[Interface]\nAddress = 10.203.0.1/24\nPrivateKey = x\n\n[Peer]\nPublicKey = " + a +
                "\nAllowedIPs = 10.203.0.2/32\n# User = u\n");
  EXPECT_EQ(root_.read("/etc/wireguard/wg3_base.conf"), base);
  EXPECT_EQ(lines(), Lines{"wg show wg3 peers"});

  // An empty list empties the interface.
  ok({{"command", "wg_instance_sync_peers"},
      {"instance", "wg3"},
      {"peers", Json::array()},
      {"remove_unknown", true}});
  // The blank line that stood before the peer goes with it, so repeated syncs do not pile up empty
  // lines.
  EXPECT_EQ(root_.read("/etc/wireguard/wg3.conf"),
            "[Interface]\nAddress = 10.203.0.1/24\nPrivateKey = x\n");

  // An interface with neither file (or only an empty base) is not set up here: nothing is run
  // or written.
  root_.write("/etc/wireguard/wg4_base.conf", " \n");
  // Without this the calls of the two syncs above would still be listed, and the check for no
  // calls below could not hold.
  standins_.clear_calls();
  Json missing = run({{"command", "wg_instance_sync_peers"},
                      {"instance", "wg4"},
                      {"peers", Json::array()},
                      {"remove_unknown", true}});
  // Even an empty list is refused here: a base file of white space counts as no interface part,
  // and the message names the interface.
  EXPECT_EQ(missing["success"], false);
  EXPECT_NE(missing["message"].get<std::string>().find("wg4"), std::string::npos);
  EXPECT_FALSE(root_.exists("/etc/wireguard/wg4.conf"));
  EXPECT_EQ(lines(), Lines{});
}

TEST_F(WgCommandsTest, LongListsAreSetInBatches) {
  root_.write("/etc/wireguard/wg1.conf", kWg1Interface);
  running("wg1", {});
  Json peers = Json::array();
  // One peer more than a batch holds, so the last one needs a call of its own. The remainder keeps
  // the last number of the address between 0 and 249, whatever the batch size.
  for (size_t i = 0; i < WG_SET_PEERS_PER_CALL + 1; ++i) {
    peers.push_back(
        {{"public_key", key()}, {"allowed_ips", "10.201.1." + std::to_string(i % 250) + "/32"}});
  }
  ok({{"command", "wg1_sync_peers"}, {"peers", peers}, {"remove_unknown", true}});
  auto sets = standins_.calls("wg");
  // One `wg show` and two `wg set`.
  ASSERT_EQ(sets.size(), 3u);
  // Three words, "wg set wg1", and then four per peer: "peer", the key, "allowed-ips" and the
  // address. A batch of 2 would give 3 + 8 = 11.
  EXPECT_EQ(sets[1].argv.size(), 3 + 4 * WG_SET_PEERS_PER_CALL);
  EXPECT_EQ(sets[2].argv,
            (Lines{"wg", "set", "wg1", "peer", peers.back()["public_key"].get<std::string>(),
                   "allowed-ips", peers.back()["allowed_ips"].get<std::string>()}));
}

TEST_F(WgCommandsTest, FailuresOfWgAreReported) {
  root_.write("/etc/wireguard/wg1.conf", kWg1Interface);
  running("wg1", {});
  std::string a = key();
  Json sync = {{"command", "wg1_sync_peers"},
               {"peers", {{{"public_key", a}, {"allowed_ips", "10.201.0.2"}}}},
               {"remove_unknown", true}};

  // Only calls that start with "set" fail; `wg show` keeps its answer from running(), so the sync
  // gets as far as changing the interface.
  standins_.reply_to("wg", {"set"}, {.status = 1, .err = "Unable to modify interface\n"});
  Json result = run(sync);
  EXPECT_EQ(result["success"], false);
  // The error text of wg reaches the panel in the message.
  EXPECT_NE(result["message"].get<std::string>().find("Unable to modify interface"),
            std::string::npos);
  // The file holds the list, so the interface gets it on its next start.
  EXPECT_NE(root_.read("/etc/wireguard/wg1.conf").find(a), std::string::npos);

  // A wg that cannot answer fails the command instead of passing for an interface that is down.
  standins_.queue("wg", {.status = -9});  // the next call is `wg show`
  EXPECT_EQ(run(sync)["success"], false);
}

TEST_F(WgCommandsTest, PeerActionsAddAndDeleteOnePeer) {
  std::string a = key(), b = key();
  root_.write("/etc/wireguard/wg2.conf", "[Interface]\nListenPort = 51822\n\n[Peer]\nPublicKey = " +
                                             a + "\nAllowedIPs = 10.202.0.2/32\n");
  // The list stays at `a` alone for the whole test, even after `b` is added, which is why deleting
  // `b` below finds it not running.
  running("wg2", {a});
  auto action = [&](const char* what, const std::string& k, Json allowed) {
    return Json{{"command", "wg_instance_peer_action"},
                {"instance", "wg2"},
                {"action", what},
                {"username", "carol"},
                {"public_key", k},
                {"allowed_ips", allowed}};
  };

  ok(action("add", b, "10.202.0.3/32"));
  // The bare address gets its /32, and the section is changed in place, so `a` stays ahead of the
  // newer `b` and gains an owner line.
  ok(action("add", a, "10.202.0.9"));  // an existing peer gets the new address
  EXPECT_EQ(root_.read("/etc/wireguard/wg2.conf"),
            "[Interface]\nListenPort = 51822\n\n[Peer]\nPublicKey = " + a +
                "\nAllowedIPs = 10.202.0.9/32\n# User = carol\n\n[Peer]\nPublicKey = " + b +
                "\nAllowedIPs = 10.202.0.3/32\n# User = carol\n");
  // A delete needs no addresses; null is accepted here, while an add with null is refused.
  ok(action("delete", a, nullptr));
  ok(action("delete", b, nullptr));  // not on the running interface: only the file changes
  EXPECT_EQ(root_.read("/etc/wireguard/wg2.conf"), "[Interface]\nListenPort = 51822\n");
  // Each action first asks for the running peers. Before `a` is removed its counters are read from
  // the dump; no dump was prepared, and the removal follows at once without the stop seen in the
  // session end test. Deleting `b` runs no `wg set`.
  EXPECT_EQ(lines(),
            (Lines{"wg show wg2 peers", "wg set wg2 peer " + b + " allowed-ips 10.202.0.3/32",
                   "wg show wg2 peers", "wg set wg2 peer " + a + " allowed-ips 10.202.0.9/32",
                   "wg show wg2 peers", "wg show wg2 dump", "wg set wg2 peer " + a + " remove",
                   "wg show wg2 peers"}));
}

TEST_F(WgCommandsTest, ValuesThatAreNotValidRunNothing) {
  // Both files get a peer of their own, so a sync, delete or removal that got past the checks
  // would show as a changed or missing file.
  const std::string conf = std::string(kWg1Interface) + "\n[Peer]\nPublicKey = " + key() +
                           "\nAllowedIPs = 10.201.0.2/32\n";
  root_.write("/etc/wireguard/wg1.conf", conf);
  root_.write("/etc/wireguard/wg2.conf", conf);
  running("wg1", {});
  std::string a = key();
  // The builders take Json instead of strings, so that a case can also send null, a number or a
  // list of the wrong type.
  auto peer = [](Json key_value, Json allowed) {
    return Json{{"username", "u"}, {"public_key", key_value}, {"allowed_ips", allowed}};
  };
  auto sync = [](Json peers) {
    return Json{{"command", "wg1_sync_peers"}, {"peers", peers}, {"remove_unknown", true}};
  };
  auto action = [&](Json instance, Json what, Json key_value, Json allowed) {
    return Json{{"command", "wg_instance_peer_action"},
                {"instance", instance},
                {"action", what},
                {"username", "u"},
                {"public_key", key_value},
                {"allowed_ips", allowed}};
  };
  auto provision = [](Json instance, Json port, Json subnet) {
    return Json{{"command", "wg_instance_provision"},
                {"instance", instance},
                {"port", port},
                {"subnet", subnet}};
  };
  // Most cases break one value and leave the rest valid, so the refusal can be put down to it. A
  // key is 44 characters, so one less and one more are both tried. The same key twice is refused,
  // since the two addresses contradict each other. Ports 0 and 65536 lie just outside the range,
  // and a string, a boolean and a fraction are not taken as port numbers. A /31 has two addresses,
  // too few for a network address, the server and a peer; the /30 used further down is accepted.
  const Json cases[] = {
      sync(Json::object()),
      sync(Json::array({"u"})),
      sync(Json::array({peer(a.substr(1), "10.201.0.2")})),
      sync(Json::array({peer(a + "=", "10.201.0.2")})),
      sync(Json::array({peer("--help", "10.201.0.2")})),
      sync(Json::array({peer(a, "10.201.0.2; reboot")})),
      sync(Json::array({peer(a, "10.201.0.0/33")})),
      sync(Json::array({peer(a, 5)})),
      sync(Json::array({peer(a, "10.201.0.2"), peer(a, "10.201.0.3")})),
      {{"command", "wg1_sync_peers"}, {"peers", Json::array()}, {"remove_unknown", "yes"}},
      {{"command", "wg_instance_sync_peers"}, {"instance", "../wg1"}, {"peers", Json::array()}},
      {{"command", "wg_instance_sync_peers"}, {"peers", Json::array()}},
      action("wg2", "replace", a, "10.201.0.2"),
      action("wg2", "add", a, nullptr),
      action("wg2", "add", nullptr, "10.201.0.2"),
      action("wg2", "delete", "", nullptr),
      action("wg2;reboot", "delete", a, nullptr),
      action("abcdefghijklmnop", "delete", a, nullptr),
      action(2, "delete", a, nullptr),
      provision("wg5", 0, "10.205.0.0/24"),
      provision("wg5", 65536, "10.205.0.0/24"),
      provision("wg5", "51825", "10.205.0.0/24"),
      provision("wg5", true, "10.205.0.0/24"),
      provision("wg5", 51825.5, "10.205.0.0/24"),
      provision("wg5", 51825, "10.205.0.1/24"),
      provision("wg5", 51825, "10.205.0.0/31"),
      provision("wg5", 51825, "10.205.0.0/24 -o eth0"),
      provision("wg5", 51825, "fd00::/64"),
      provision("wg5", 51825, nullptr),
      provision("wg-5", 51825, "10.205.0.0/24"),
      provision("wg5/../../root", 51825, "10.205.0.0/24"),
      {{"command", "wg_instance_remove"}, {"instance", "wg2 wg1"}},
      {{"command", "wg_instance_remove"}, {"instance", ""}},
  };
  // All the cases run on the same root without a reset, so the checks after the loop cover them
  // together.
  for (const Json& command : cases) {
    Json result = run(command);
    EXPECT_EQ(result["success"], false) << command.dump();
    EXPECT_TRUE(result["message"].is_string() && !result["message"].get<std::string>().empty())
        << command.dump();
  }
  // Not even `wg show` or `ip route` ran: the values are checked before the node is looked at.
  EXPECT_EQ(lines(), Lines{});
  EXPECT_EQ(root_.read("/etc/wireguard/wg1.conf"), conf);
  EXPECT_EQ(root_.read("/etc/wireguard/wg2.conf"), conf);
  EXPECT_FALSE(root_.exists("/etc/wireguard/wg5.conf"));
  // A refused provisioning must not leave a key pair behind, as a later one would take it for the
  // installed pair.
  EXPECT_FALSE(root_.exists("/etc/wireguard/wg5_privatekey"));
}

class WgProvisionTest : public WgCommandsTest {
 protected:
  void SetUp() override {
    WgCommandsTest::SetUp();
    // The device of the default route, eth0, is the one that must appear in the NAT rules built by
    // interface() below.
    standins_.reply_to("ip", {"-4", "route", "show", "default"},
                       {.out = "default via 192.0.2.1 dev eth0 proto static\n"});
  }
  // The commands of a provisioning before its unit command.
  static Lines prepared(Lines more) {
    // These two calls open each provisioning that finds its private key in place. When the key is
    // missing, `wg genkey` and `wg pubkey` come before them.
    Lines out = {"ip -4 route show default", "sysctl -w net.ipv4.ip_forward=1"};
    out.insert(out.end(), more.begin(), more.end());
    return out;
  }
  static Json provision(int port, const char* subnet) {
    return {{"command", "wg_instance_provision"},
            {"instance", "wg2"},
            {"port", port},
            {"subnet", subnet}};
  }
  static std::string interface(const std::string& private_key, const char* address, int port,
                               const char* network) {
    // The same rule text goes into the check, the insert and the delete. If they differed,
    // PostDown would leave the rule behind or the check would never find it.
    const std::string nat = std::string("-s ") + network + " -o eth0 -j MASQUERADE";
    // PostUp inserts the rule only when the check does not find it, so starting again adds no
    // second copy. SaveConfig is off because wg-quick would otherwise write the running state over
    // this file when the interface stops.
    return "[Interface]\nAddress = " + std::string(address) +
           "\nListenPort = " + std::to_string(port) + "\nPrivateKey = " + private_key +
           "\nSaveConfig = false\nPostUp = iptables -t nat -C POSTROUTING " + nat +
           " 2>/dev/null || iptables -t nat -I POSTROUTING 1 " + nat +
           "\nPostDown = iptables -t nat -D POSTROUTING " + nat + "\n";
  }
};

TEST_F(WgProvisionTest, TheInstalledKeyPairIsUsedAndPeersSurviveAPortChange) {
  KeyPair pair = key_pair();
  root_.write("/etc/wireguard/wg2_privatekey", pair.private_key + "\n", 0600);
  // The public key file does not fit the private one; it must be rewritten from the private key,
  // which stays as it is.
  root_.write("/etc/wireguard/wg2_publickey", "stale\n", 0644);

  ok(provision(51822, "10.202.0.0/16"));
  EXPECT_EQ(root_.read("/etc/wireguard/wg2.conf"),
            interface(pair.private_key, "10.202.0.1/16", 51822, "10.202.0.0/16"));
  EXPECT_EQ(root_.mode("/etc/wireguard/wg2.conf"), 0600);
  EXPECT_EQ(root_.read("/etc/wireguard/wg2_privatekey"), pair.private_key + "\n");
  EXPECT_EQ(root_.read("/etc/wireguard/wg2_publickey"), pair.public_key + "\n");
  EXPECT_EQ(root_.mode("/etc/wireguard/wg2_publickey"), 0600);
  // No wg call is needed, since the private key is already there and the public one is computed
  // from it.
  EXPECT_EQ(lines(), prepared({"systemctl enable --now wg-quick@wg2"}));
  // Forwarding stays on after a reboot.
  EXPECT_NE(root_.read("/etc/sysctl.conf").find("\nnet.ipv4.ip_forward=1\n"), std::string::npos);

  // The same values again: nothing to restart.
  standins_.clear_calls();
  ok(provision(51822, "10.202.0.0/16"));
  // The preparing steps and the unit command are repeated, but with an unchanged file there is no
  // restart, which would cut the sessions of the peers.
  EXPECT_EQ(lines(), prepared({"systemctl enable --now wg-quick@wg2"}));

  // A new port: the peers stay and the running interface is restarted on the new file.
  std::string peer = key();
  // The interface must answer as running for the peer to be added to it; without a reply for wg2
  // the state would be left to chance.
  running("wg2", {});
  ok({{"command", "wg_instance_peer_action"},
      {"instance", "wg2"},
      {"action", "add"},
      {"username", "u"},
      {"public_key", peer},
      {"allowed_ips", "10.202.0.2/32"}});
  standins_.clear_calls();
  ok(provision(51900, "10.202.0.0/16"));
  // Only the port differs from the first file. The key, which the clients know by its public half,
  // and the peer with its owner line stay.
  const std::string conf = interface(pair.private_key, "10.202.0.1/16", 51900, "10.202.0.0/16") +
                           "\n[Peer]\nPublicKey = " + peer +
                           "\nAllowedIPs = 10.202.0.2/32\n# User = u\n";
  EXPECT_EQ(root_.read("/etc/wireguard/wg2.conf"), conf);
  // The peers are made anew with the interface: their counters are read first.
  EXPECT_EQ(lines(), prepared({"systemctl enable wg-quick@wg2", "wg show wg2 dump",
                               "systemctl restart wg-quick@wg2"}));

  // wg-quick itself reads the file (strip parses it without touching any interface); the owner
  // line is a comment to it.
  if (testing::on_path("/usr/bin/wg-quick")) {
    auto stripped =
        testing::tool_output({"/usr/bin/wg-quick", "strip", root_.path("/etc/wireguard/wg2.conf")});
    ASSERT_TRUE(stripped);
    // `strip` leaves out what only wg-quick understands: Address, SaveConfig, PostUp and PostDown.
    EXPECT_EQ(*stripped, "[Interface]\nListenPort = 51900\nPrivateKey = " + pair.private_key +
                             "\n\n[Peer]\nPublicKey = " + peer +
                             "\nAllowedIPs = 10.202.0.2/32\n# User = u\n\n");
  }
}

TEST_F(WgProvisionTest, AMissingKeyPairIsMadeWithTheWgTools) {
  KeyPair pair = key_pair();
  if (testing::on_path("/usr/bin/wg")) {  // the real tools, when installed, make the pair
    pair.private_key = pytext::strip(*testing::tool_output({"/usr/bin/wg", "genkey"}));
    pair.public_key =
        pytext::strip(*testing::tool_output({"/usr/bin/wg", "pubkey"}, pair.private_key + "\n"));
  }
  standins_.reply_to("wg", {"genkey"}, {.out = pair.private_key + "\n"});
  standins_.reply_to("wg", {"pubkey"}, {.out = pair.public_key + "\n"});

  ok(provision(51822, "192.168.50.0/30"));
  EXPECT_EQ(root_.read("/etc/wireguard/wg2_privatekey"), pair.private_key + "\n");
  EXPECT_EQ(root_.read("/etc/wireguard/wg2_publickey"), pair.public_key + "\n");
  for (const char* file : {"/etc/wireguard/wg2_privatekey", "/etc/wireguard/wg2_publickey",
                           "/etc/wireguard/wg2.conf"}) {
    EXPECT_EQ(root_.mode(file), 0600) << file;
  }
  // The /30 covers .0 to .3, so the server takes .1 and its clients have .2 left.
  EXPECT_EQ(root_.read("/etc/wireguard/wg2.conf"),
            interface(pair.private_key, "192.168.50.1/30", 51822, "192.168.50.0/30"));
  EXPECT_EQ(lines(),
            (Lines{"wg genkey", "wg pubkey", "ip -4 route show default",
                   "sysctl -w net.ipv4.ip_forward=1", "systemctl enable --now wg-quick@wg2"}));
  // The second wg call is `wg pubkey`. It gets the private key on its standard input, not as an
  // argument, where other users of the node could see it in the process list.
  EXPECT_EQ(standins_.calls("wg")[1].input, pair.private_key + "\n");
}

TEST_F(WgProvisionTest, AKeyFileThatHoldsNoKeyIsNeverReplaced) {
  root_.write("/etc/wireguard/wg2_privatekey", "not a key\n", 0600);
  // Making a new key here would change the public key that existing clients were set up with, so
  // the command fails and leaves the file to the administrator.
  Json result = run(provision(51822, "10.202.0.0/16"));
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(root_.read("/etc/wireguard/wg2_privatekey"), "not a key\n");
  EXPECT_FALSE(root_.exists("/etc/wireguard/wg2.conf"));
  // The key is checked before anything else, so neither the route nor the forwarding setting is
  // touched.
  EXPECT_EQ(lines(), Lines{});

  // A failing systemctl fails the command.
  root_.write("/etc/wireguard/wg2_privatekey", key_pair().private_key + "\n", 0600);
  // This reply holds for any systemctl call, and its error text must reach the panel in the
  // message.
  standins_.reply("systemctl", {.status = 1, .err = "Job for wg-quick@wg2.service failed.\n"});
  result = run(provision(51822, "10.202.0.0/16"));
  EXPECT_EQ(result["success"], false);
  EXPECT_NE(result["message"].get<std::string>().find("Job for wg-quick@wg2.service failed."),
            std::string::npos);
}

TEST_F(WgCommandsTest, RemovalStopsTheUnitAndKeepsTheKeys) {
  root_.write("/etc/wireguard/wg2.conf", "[Interface]\n", 0600);
  root_.write("/etc/wireguard/wg2_privatekey", "k\n", 0600);
  root_.write("/etc/wireguard/wg2_publickey", "p\n", 0600);

  // A unit that cannot be stopped keeps its file.
  standins_.queue("systemctl", {.status = 1, .err = "Failed to stop wg-quick@wg2.service\n"});
  EXPECT_EQ(run({{"command", "wg_instance_remove"}, {"instance", "wg2"}})["success"], false);
  EXPECT_TRUE(root_.exists("/etc/wireguard/wg2.conf"));

  ok({{"command", "wg_instance_remove"}, {"instance", "wg2"}});
  EXPECT_FALSE(root_.exists("/etc/wireguard/wg2.conf"));
  // With the keys kept, provisioning the instance again gives it the same public key, and clients
  // set up earlier still fit.
  EXPECT_EQ(root_.read("/etc/wireguard/wg2_privatekey"), "k\n");
  EXPECT_EQ(root_.read("/etc/wireguard/wg2_publickey"), "p\n");
  // Removing again finds nothing left to remove.
  ok({{"command", "wg_instance_remove"}, {"instance", "wg2"}});
  // Three equal calls: the failed one, the one that worked and the repeat. The unit is disabled
  // even when its file is already gone.
  EXPECT_EQ(lines(), (Lines(3, "systemctl disable --now wg-quick@wg2")));
}

}  // namespace
}  // namespace wg_commands_test
}  // namespace tarvo::agent
