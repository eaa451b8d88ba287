// The per-user commands of the agent (credentials, wg1 peer, OpenVPN files, enable, disable and
// removal), run through its command registry under a temporary root with recording stand-ins for
// wg, occtl, kill and systemctl: the files they leave, the commands they run and the names they
// refuse before anything reaches a path or a command.
#include "agent/user_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "agent/credential_commands.hpp"
#include "agent/user_sessions.hpp"
#include "agent/wg_commands.hpp"
#include "base/crypto.hpp"
#include "protocols/openvpn/mgmt_console.hpp"
#include "protocols/openvpn/paths.hpp"
#include "support/standins.hpp"
#include "support/temp_root.hpp"

namespace tarvo::agent {
namespace user_commands_test {
namespace {

using pyjson::Json;
using Lines = std::vector<std::string>;

constexpr const char* kSecrets = "/etc/ppp/chap-secrets";
constexpr const char* kOcpasswd = "/etc/ocserv/ocpasswd";
constexpr const char* kWg1 = "/etc/wireguard/wg1.conf";
// Ends in one line feed with no blank line after it: the blank line belongs to the peer block that
// follows, so the file must equal this text again once its last peer is removed.
constexpr const char* kInterface = "[Interface]\nAddress = 10.201.0.1/16\nPrivateKey = x\n";

// A fresh, well-formed key at each call. wg1_peer_action refuses malformed keys, so made-up text
// would not do.
std::string key() {
  return *crypto::wg_public_key(crypto::generate_wg_private_key());
}

class UserCommandsTest : public testing::TempRootTest {
 protected:
  void SetUp() override {
    add_wireguard_commands(commands_);
    add_credential_commands(commands_);
    add_user_commands(commands_);
    add_kill_command(commands_);
    standins_.install({"wg", "occtl", "kill", "systemctl"});
    // Nothing listens there: the console step of a session end fails at once.
    openvpn::set_local_console_host("127.0.106.1");
  }
  // The console host is a setting of the process, not of the fixture, and would otherwise carry
  // over into later tests.
  void TearDown() override { openvpn::set_local_console_host("127.0.0.1"); }

  Json run(const Json& command) { return commands_.run(command); }
  // Expects without aborting, so a test goes on to its file checks after a failure; the dumped
  // reply gives the reason.
  Json ok(const Json& command) {
    Json result = run(command);
    EXPECT_EQ(result["success"], true) << result.dump();
    return result;
  }
  // Sets a fixed answer to "wg show wg1 peers", one key per line. It does not follow the "wg set"
  // calls, so a test has to call this again when the set of running peers should change.
  void running(const Lines& keys) {
    std::string out;
    for (const std::string& k : keys) out += k + "\n";
    standins_.reply_to("wg", {"show", "wg1", "peers"}, {.out = out});
  }

  CommandRegistry commands_;
  testing::Standins standins_;
};

TEST_F(UserCommandsTest, L2tpAndCiscoEntriesFollowTheActions) {
  // The comment and bob's entry are not the command's to change and must come through each action
  // as they are.
  root_.write(kSecrets, "# mine\n\"bob\" l2tpd \"b\" *\n");
  ok({{"command", "l2tp_single_action"},
      {"username", "alice"},
      {"password", "p1"},
      {"action", "add"}});
  ok({{"command", "l2tp_single_action"},
      {"username", "alice"},
      {"password", "p2"},
      {"action", "update"}});
  // The update replaced alice's line; a second line for her would leave the old password in the
  // file.
  EXPECT_EQ(root_.read(kSecrets), "# mine\n\"bob\" l2tpd \"b\" *\n\"alice\" l2tpd \"p2\" *\n");
  // A removal needs no password, so null is accepted here.
  ok({{"command", "l2tp_single_action"},
      {"username", "bob"},
      {"password", nullptr},
      {"action", "remove"}});
  EXPECT_EQ(root_.read(kSecrets), "# mine\n\"alice\" l2tpd \"p2\" *\n");

  ok({{"command", "cisco_single_action"},
      {"username", "alice"},
      {"password", "c1"},
      {"action", "add"}});
  // Only the start is compared: the password is stored as a salted SHA-512 crypt hash, which
  // differs from run to run.
  EXPECT_TRUE(root_.read(kOcpasswd).starts_with("alice:*:$6$")) << root_.read(kOcpasswd);
  ok({{"command", "cisco_single_action"},
      {"username", "alice"},
      {"password", nullptr},
      {"action", "delete"}});
  // Removing the last entry leaves an empty file, not a missing one.
  EXPECT_EQ(root_.read(kOcpasswd), "");
}

TEST_F(UserCommandsTest, CredentialChangesThatMayNotReachTheFilesAreRefused) {
  root_.write(kSecrets, "\"bob\" l2tpd \"b\" *\n");
  // Each command has one field that does not fit. A line feed would start a new line in the file,
  // a double quote would end the quoted secret early, and a colon is the field separator of
  // ocpasswd. An empty password, an unknown action and a malformed key are refused too.
  const Json refused[] = {
      {{"command", "l2tp_single_action"},
       {"username", "al\nice"},
       {"password", "p"},
       {"action", "add"}},
      {{"command", "l2tp_single_action"},
       {"username", "alice"},
       {"password", "p\" *\n\"x"},
       {"action", "add"}},
      {{"command", "l2tp_single_action"},
       {"username", "alice"},
       {"password", ""},
       {"action", "add"}},
      {{"command", "l2tp_single_action"},
       {"username", "alice"},
       {"password", "p"},
       {"action", "purge"}},
      {{"command", "cisco_single_action"},
       {"username", "../alice"},
       {"password", "p"},
       {"action", "add"}},
      {{"command", "cisco_single_action"},
       {"username", "alice"},
       {"password", "a:b"},
       {"action", "update"}},
      {{"command", "wg1_peer_action"},
       {"username", "alice"},
       {"public_key", "nokey"},
       {"allowed_ips", "10.201.0.2/32"},
       {"action", "add"}},
      {{"command", "wg1_peer_action"},
       {"username", "alice"},
       {"public_key", key()},
       {"allowed_ips", "10.201.0.2/32\nPostUp = x"},
       {"action", "add"}},
  };
  for (const Json& command : refused) {
    Json result = run(command);
    EXPECT_EQ(result["success"], false) << command.dump();
    EXPECT_FALSE(result["message"].get<std::string>().empty());
  }
  EXPECT_EQ(root_.read(kSecrets), "\"bob\" l2tpd \"b\" *\n");
  EXPECT_FALSE(root_.exists(kOcpasswd));
  // Not even a query such as "wg show" is run: the refusal comes before the first command.
  EXPECT_TRUE(standins_.lines().empty());
}

// A password from the panel that holds a character ending or rewriting its line of chap-secrets
// or ocpasswd: the reply names the user and the field, and the file stays as it was.
TEST_F(UserCommandsTest, APasswordThatWouldBreakItsLineIsRefusedByName) {
  root_.write(kSecrets, "\"bob\" l2tpd \"b\" *\n");
  // The NUL needs a std::string of a given length, as a plain literal would end at it. The last
  // entry is U+2029 in UTF-8.
  const std::pair<std::string, const char*> breakers[] = {
      {"\n", "a line feed"},
      {"\r", "a carriage return"},
      {std::string(1, '\0'), "a NUL"},
      {"\xe2\x80\xa9", "a paragraph separator (U+2029)"}};
  for (const char* command : {"l2tp_single_action", "cisco_single_action"}) {
    for (const auto& [breaker, named] : breakers) {
      SCOPED_TRACE(std::string(command) + ": " + named);
      // The character stands between "p" and "x", so trimming the ends of the password could not
      // get rid of it.
      Json result = run({{"command", command},
                         {"username", "alice"},
                         {"password", "p" + breaker + "x"},
                         {"action", "add"}});
      EXPECT_EQ(result["success"], false);
      EXPECT_NE(result["message"].get<std::string>().find(
                    "user alice: password holds " + std::string(named) +
                    ", which cannot stand on a line of a credential file"),
                std::string::npos)
          << result.dump();
    }
  }
  EXPECT_EQ(root_.read(kSecrets), "\"bob\" l2tpd \"b\" *\n");
  EXPECT_FALSE(root_.exists(kOcpasswd));
}

TEST_F(UserCommandsTest, Wg1PeerActionKeepsOnePeerPerUserAndResetsOnRequest) {
  const std::string other = key(), old_key = key(), new_key = key();
  // This peer has no owner line and belongs to nobody the test names; alice's changes must leave
  // it alone.
  root_.write(kWg1, std::string(kInterface) + "\n[Peer]\nPublicKey = " + other +
                        "\nAllowedIPs = 10.201.0.9/32\n");
  running({other});
  ok({{"command", "wg1_peer_action"},
      {"username", "alice"},
      {"public_key", old_key},
      {"allowed_ips", "10.201.0.5/32"},
      {"action", "add"},
      {"reset_first", true}});
  EXPECT_EQ(root_.read(kWg1), std::string(kInterface) + "\n[Peer]\nPublicKey = " + other +
                                  "\nAllowedIPs = 10.201.0.9/32\n\n[Peer]\nPublicKey = " + old_key +
                                  "\nAllowedIPs = 10.201.0.5/32\n# User = alice\n");
  // reset_first has nothing to do yet: the key is not among the running peers, so it is only set
  // and no removal precedes it.
  EXPECT_EQ(standins_.lines(), (Lines{"wg show wg1 peers", "wg set wg1 peer " + old_key +
                                                               " allowed-ips 10.201.0.5/32"}));

  // A new key for the user: the old peer goes; the running one is removed before it is set again.
  standins_.clear_calls();
  // Both of alice's keys count as running now, which gives the reset a live peer to remove under
  // the new key as well.
  running({other, old_key, new_key});
  ok({{"command", "wg1_peer_action"},
      {"username", "alice"},
      {"public_key", new_key},
      {"allowed_ips", "10.201.0.6"},
      {"action", "add"},
      {"reset_first", true}});
  EXPECT_EQ(root_.read(kWg1), std::string(kInterface) + "\n[Peer]\nPublicKey = " + other +
                                  "\nAllowedIPs = 10.201.0.9/32\n\n[Peer]\nPublicKey = " + new_key +
                                  "\nAllowedIPs = 10.201.0.6/32\n# User = alice\n");
  // The order matters: the dump reads the counters while the peers still exist, one call then
  // removes both keys, and only after that is the new key set again.
  EXPECT_EQ(standins_.lines(),
            (Lines{"wg show wg1 peers", "wg show wg1 dump",
                   "wg set wg1 peer " + old_key + " remove peer " + new_key + " remove",
                   "wg set wg1 peer " + new_key + " allowed-ips 10.201.0.6/32"}));

  // A later full sync keeps the owner line of a peer that stays.
  ok({{"command", "wg1_sync_peers"},
      {"peers", {{{"public_key", new_key}, {"allowed_ips", "10.201.0.7"}}}},
      {"remove_unknown", true}});
  standins_.clear_calls();
  // The sync removed the other peer as unknown, so alice's key is the only one left running.
  running({new_key});
  // The key sent is a new one that no peer has. The peer is found through its "# User = alice"
  // line, so the recorded removal names new_key.
  ok({{"command", "wg1_peer_action"},
      {"username", "alice"},
      {"public_key", key()},
      {"allowed_ips", nullptr},
      {"action", "delete"}});
  EXPECT_EQ(root_.read(kWg1), std::string(kInterface));
  EXPECT_EQ(standins_.lines(), (Lines{"wg show wg1 peers", "wg show wg1 dump",
                                      "wg set wg1 peer " + new_key + " remove"}));
}

TEST_F(UserCommandsTest, ProfileAndCcdUploadsReplaceLinksAndNeverFollowThem) {
  const std::string outside = root_.path("/etc/outside");
  root_.write("/etc/outside", "keep\n", 0644);
  std::filesystem::create_directories(root_.path("/etc/openvpn/server/ccd"));
  // The link points to a real file inside the temporary root. A write that followed it would
  // change that file, which the last check on /etc/outside would show.
  std::filesystem::create_symlink(outside, root_.path("/etc/openvpn/server/ccd/alice"));

  ok({{"command", "upload_ovpn"}, {"username", "alice"}, {"ovpn_content", "client\nremote x 1\n"}});
  EXPECT_EQ(root_.read("/root/ovpnfiles/alice.ovpn"), "client\nremote x 1\n");
  // The profile is for its owner only, whereas the ccd file below is readable by all.
  EXPECT_EQ(root_.mode("/root/ovpnfiles/alice.ovpn"), 0600);

  ok({{"command", "disable_user"}, {"username", "alice"}});  // the link is not read through
  EXPECT_FALSE(std::filesystem::is_symlink(root_.path("/etc/openvpn/server/ccd/alice")));
  // Nothing but the new line: had the link been read, the "keep" of its target would stand before
  // it.
  EXPECT_EQ(root_.read("/etc/openvpn/server/ccd/alice"), "disable\n");
  // An upload replaces the whole file, so the disable line goes with the old content.
  ok({{"command", "upload_ccd"}, {"username", "alice"}, {"content", "push \"route 1\"\n"}});
  EXPECT_EQ(root_.read("/etc/openvpn/server/ccd/alice"), "push \"route 1\"\n");
  EXPECT_EQ(root_.mode("/etc/openvpn/server/ccd/alice"), 0644);
  EXPECT_EQ(root_.read("/etc/outside"), "keep\n");

  ok({{"command", "delete_ccd"}, {"username", "alice"}});
  EXPECT_FALSE(root_.exists("/etc/openvpn/server/ccd/alice"));
  ok({{"command", "delete_ccd"}, {"username", "alice"}});  // nothing left to remove
  // No file: the servers admit only clients that have one, so the enable makes it.
  ok({{"command", "enable_user"}, {"username", "alice"}});
  // An empty file is enough to admit the client, as it holds no disable line.
  EXPECT_EQ(root_.read("/etc/openvpn/server/ccd/alice"), "");
  EXPECT_EQ(root_.mode("/etc/openvpn/server/ccd/alice"), 0644);
}

TEST(CcdDisableLine, IsAddedOnceAndTakenOutWholly) {
  // text is the file before the change and want the file after it. Text without a final line feed
  // gets one before "disable" is appended. When disabling, the first disable line stays exactly as
  // written, with its comment and carriage return, and further ones are dropped. When enabling,
  // all of them go, indented ones too, but a commented line or a longer word such as
  // "disabled-thing" is not the directive.
  struct Case {
    std::string text;
    bool disabled;
    std::string want;
  } cases[] = {
      {"", true, "disable\n"},
      {"push \"x\"", true, "push \"x\"\ndisable\n"},
      {"disable\npush \"x\"\n", true, "disable\npush \"x\"\n"},
      {" disable # by hand\r\ndisable\n", true, " disable # by hand\r\n"},
      {"disable\npush \"x\"\n  disable\n", false, "push \"x\"\n"},
      {"# disable\ndisabled-thing\n", false, "# disable\ndisabled-thing\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ccd_with_disable(c.text, c.disabled), c.want) << c.text;
  }
}

TEST_F(UserCommandsTest, DisableRefusesTheClientAndEndsItsSessionsEnableLetsItIn) {
  root_.write("/etc/openvpn/server/ccd/alice", "push \"route 1\"\n", 0640);
  ok({{"command", "disable_user"}, {"username", "alice"}});
  EXPECT_EQ(root_.read("/etc/openvpn/server/ccd/alice"), "push \"route 1\"\ndisable\n");
  // Only the occtl call is recorded. The OpenVPN session is ended through the console, where
  // nobody answers in this test, and that must not fail the command.
  EXPECT_EQ(standins_.lines(), (Lines{"occtl disconnect user alice"}));
  ok({{"command", "enable_user"}, {"username", "alice"}});
  // Disabling and enabling again gives back the exact text from before.
  EXPECT_EQ(root_.read("/etc/openvpn/server/ccd/alice"), "push \"route 1\"\n");
}

TEST_F(UserCommandsTest, DeleteCompletelyRemovesEveryTraceOfTheUser) {
  // bob has an entry beside alice's in each shared file, and a profile of his own, to show that
  // only her traces go.
  const std::string alice = key(), bob = key();
  root_.write("/etc/openvpn/server/ccd/alice", "disable\n");
  root_.write("/root/ovpnfiles/alice.ovpn", "client\n");
  root_.write("/root/ovpnfiles/bob.ovpn", "client\n");
  root_.write(kSecrets, "\"alice\" l2tpd \"a\" *\n\"bob\" l2tpd \"b\" *\n");
  root_.write(kOcpasswd, "alice:*:$6$x$y\nbob:*:$6$x$z\n");
  root_.write(kWg1, std::string(kInterface) + "\n[Peer]\nPublicKey = " + alice +
                        "\nAllowedIPs = 10.201.0.5/32\n# User = alice\n\n[Peer]\nPublicKey = " +
                        bob + "\nAllowedIPs = 10.201.0.6/32\n# User = bob\n");
  // This answer stays the same for the whole test, so alice's key is still listed as running after
  // its removal.
  running({alice, bob});

  ok({{"command", "delete_user_completely"}, {"username", "alice"}});
  EXPECT_FALSE(root_.exists("/etc/openvpn/server/ccd/alice"));
  EXPECT_FALSE(root_.exists("/root/ovpnfiles/alice.ovpn"));
  EXPECT_TRUE(root_.exists("/root/ovpnfiles/bob.ovpn"));
  EXPECT_EQ(root_.read(kSecrets), "\"bob\" l2tpd \"b\" *\n");
  EXPECT_EQ(root_.read(kOcpasswd), "bob:*:$6$x$z\n");
  EXPECT_EQ(root_.read(kWg1), std::string(kInterface) + "\n[Peer]\nPublicKey = " + bob +
                                  "\nAllowedIPs = 10.201.0.6/32\n# User = bob\n");
  // The peer goes, its counters read first; the later session reset finds nothing of alice's
  // left to reset.
  EXPECT_EQ(standins_.lines(),
            (Lines{"wg show wg1 peers", "wg show wg1 dump", "wg set wg1 peer " + alice + " remove",
                   "occtl disconnect user alice", "wg show wg1 peers"}));
}

TEST_F(UserCommandsTest, UnsafeNamesNeverReachAPathOrACommand) {
  for (const char* command : {"upload_ovpn", "upload_ccd", "delete_ccd", "enable_user",
                              "disable_user", "delete_user_completely", "kill", "wg1_peer_action",
                              "l2tp_single_action", "cisco_single_action"}) {
    // "-rf" would read as options to occtl and name a file "-rf".
    for (const char* name : {"../../etc/passwd", "", "a b", "..", "-rf"}) {
      // One command carries the fields of all the commands tried, with usable values, so the
      // username is what gets refused. The password is missing for the two credential commands,
      // yet the reply is still "Invalid username": the name is checked first.
      Json result = run({{"command", command},
                         {"username", name},
                         {"ovpn_content", "x"},
                         {"content", "x"},
                         {"public_key", key()},
                         {"allowed_ips", "10.201.0.5"},
                         {"action", "add"}});
      EXPECT_EQ(result["success"], false) << command << " " << name;
      EXPECT_EQ(result["message"], "Invalid username") << command << " " << name;
    }
  }
  // Nothing may run for any of these names, not even the session end that "kill" and
  // "disable_user" would otherwise start.
  EXPECT_TRUE(standins_.lines().empty());
  EXPECT_FALSE(root_.exists("/etc/passwd"));
  // The folders are absent too, so the name is refused before a folder is made for the file.
  EXPECT_FALSE(root_.exists("/root/ovpnfiles"));
  EXPECT_FALSE(root_.exists(openvpn::CCD_DIR));
  EXPECT_FALSE(root_.exists(kSecrets));
  EXPECT_FALSE(root_.exists(kOcpasswd));
}

}  // namespace
}  // namespace user_commands_test
}  // namespace tarvo::agent
