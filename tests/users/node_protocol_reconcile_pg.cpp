// The per-node reconcile on a node root played by the sshpass stand-in: the one read, the adds
// and kills sent to a fake agent, and the removals run by the real tools, with names a node may
// hold that are not plain words.
#include "users/node_protocol_reconcile.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/timeutil.hpp"
#include "node_reconcile_fixture.hpp"

namespace tarvo::users {
namespace node_protocol_reconcile_pg {
namespace {

using testing::Json;
using Names = std::set<std::string>;

class NodeProtocolReconcileTest : public testing::NodeReconcileTest {
 protected:
  void reconcile(int64_t id, const NodeWantedNames& wanted, const PasswordMap& l2tp = {},
                 const PasswordMap& cisco = {}) {
    reconcile_all_protocols_on_node(database(), client_, node_row(id), wanted, NodeUserPaths{},
                                    l2tp, cisco);
  }
  static NodeWantedNames only_undef() { return {{"UNDEF"}, {"UNDEF"}, {"UNDEF"}}; }
};

TEST_P(NodeProtocolReconcileTest, ZombiesWithHostileNamesAreKilledAndRemovedAsPlainText) {
  block_in(212, 1, 101);
  int64_t id = ssh_node(0);
  agent_ok(0);
  ccd_files({"UNDEF", "keep", "$(touch pwned)", "it's", "-x", "*", "a b"});
  for (const char* name : {"keep", "-x", "it's"}) {
    ssh_->write(std::string("/root/ovpnfiles/") + name + ".ovpn", "client\n");
  }
  ssh_->write(kChap,
              "# Secrets for L2TP/IPsec authentication\n"
              "#\tclient\tserver\tsecret\tIP addresses\n"
              "\"keep\" l2tpd \"k\" *\n"
              "\"UNDEF\" l2tpd \"u\" *\n"
              "\"$(touch /pwned)\" l2tpd \"p\" *\n"
              "\"it's\" l2tpd \"p\" *\n"
              "\"-x\" l2tpd \"p\" *\n"
              "\".*\" l2tpd \"p\" *\n"
              "   \"bob\" l2tpd \"p\" *\n"
              "\t\"tab\" l2tpd \"p\" *\n"
              "\"a/b\" l2tpd \"p\" *\n"
              "\"back\\slash\" l2tpd \"p\" *\n"
              "\"[k]eep\" l2tpd \"p\" *\n"
              "plain l2tpd \"p\" *\n");
  ocpasswd_users({"keep", "UNDEF", "$(touch /pwned)", "-x", ".*", "it's"});
  const NodeWantedNames wanted{{"UNDEF", "keep"}, {"UNDEF", "keep"}, {"UNDEF", "keep"}};

  reconcile(id, wanted);

  EXPECT_EQ(ccd_names(), (Names{"UNDEF", "keep"}));
  EXPECT_TRUE(ssh_->exists("/root/ovpnfiles/keep.ovpn"));
  EXPECT_FALSE(ssh_->exists("/root/ovpnfiles/-x.ovpn"));
  EXPECT_FALSE(ssh_->exists("/root/ovpnfiles/it's.ovpn"));
  // Lines with blanks before the quote go too; the unquoted entry is no name and stays.
  EXPECT_EQ(ssh_->read(kChap),
            "# Secrets for L2TP/IPsec authentication\n"
            "#\tclient\tserver\tsecret\tIP addresses\n"
            "\"keep\" l2tpd \"k\" *\n"
            "\"UNDEF\" l2tpd \"u\" *\n"
            "plain l2tpd \"p\" *\n");
  EXPECT_EQ(ocpasswd_names(), (Names{"keep", "UNDEF"}));
  EXPECT_FALSE(anywhere_on_node("pwned"));

  EXPECT_EQ(killed(0), (Names{"$(touch pwned)", "*", "$(touch /pwned)", "it's", "-x", ".*", "a b",
                              "bob", "tab", "a/b", "back\\slash", "[k]eep"}));
  ASSERT_EQ(batches(0).size(), 1u);
  // 5 OpenVPN names (2 removals each), 9 L2TP and 4 Cisco: 23 commands in lines of 10.
  std::vector<std::string> lines = ssh_->commands();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(
      lines[0],
      "ls -1 /etc/openvpn/server/ccd 2>/dev/null; echo '___SEP___'; cat /etc/ppp/chap-secrets "
      "2>/dev/null; echo '___SEP___'; cat /etc/ocserv/ocpasswd 2>/dev/null");
  auto joints = [](const std::string& line) {
    size_t n = 0;
    for (size_t at = line.find(" && "); at != std::string::npos; at = line.find(" && ", at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(joints(lines[1]), 9u);
  EXPECT_EQ(joints(lines[2]), 9u);
  EXPECT_EQ(joints(lines[3]), 2u);
  EXPECT_EQ(log_lines("Found Zombies"),
            std::vector<std::string>{
                "⚔️ Reconcile n0: Found Zombies -> OVPN:5 ['$(touch pwned)', '*', '-x', 'a b', "
                "\"it's\"], L2TP:9 ['$(touch /pwned)', '-x', '.*', '[k]eep', 'a/b', "
                "'back\\\\slash', 'bob', \"it's\", 'tab'], Cisco:4 ['$(touch /pwned)', '-x', '.*', "
                "\"it's\"]"});
  EXPECT_EQ(log_lines("Cleanup finished").size(), 1u);
}

TEST_P(NodeProtocolReconcileTest, ANameWantedByTheTimeOfTheKillKeepsItsEntries) {
  block_in(212, 4, 104);
  int64_t id = ssh_node(0);
  agent_ok(0);
  const std::string here = std::to_string(id), elsewhere = std::to_string(id + 1);
  auto l2tp = [](core::User& u) { u.enable_l2tp = true; };
  // Valid or granted after the run's snapshot, which wanted none of them.
  user("late", here, l2tp);
  user("soon", here, [&](core::User& u) {
    l2tp(u);
    u.expiry_date = timeutil::add_seconds(timeutil::now_local(), 1);
  });
  user("l2only", " x, " + here, [&](core::User& u) {
    l2tp(u);
    u.enable_openvpn = false;
  });
  // Still not wanted here.
  user("other", elsewhere, l2tp);
  user("expnow", here, [&](core::User& u) {
    l2tp(u);
    u.expiry_date = timeutil::now_local();
  });
  user("dispast", here, [&](core::User& u) {
    l2tp(u);
    u.disabled_until = timeutil::add_seconds(timeutil::now_local(), -3600);
  });
  const std::vector<std::string> all{"late",   "soon",    "l2only", "other",
                                     "expnow", "dispast", "gone"};
  ccd_files(all);
  std::string chap;
  for (const std::string& name : all) chap += "\"" + name + "\" l2tpd \"p\" *\n";
  ssh_->write(kChap, chap);
  ssh_->write(kOcpasswd, "");

  reconcile(id, only_undef());

  EXPECT_EQ(ccd_names(), (Names{"late", "soon"}));
  EXPECT_EQ(ssh_->read(kChap),
            "\"late\" l2tpd \"p\" *\n\"soon\" l2tpd \"p\" *\n"
            "\"l2only\" l2tpd \"p\" *\n");
  // l2only's client-config file is a zombie still, so its sessions end as well.
  EXPECT_EQ(killed(0), (Names{"l2only", "other", "expnow", "dispast", "gone"}));
  EXPECT_EQ(log_lines("Found Zombies"),
            std::vector<std::string>{
                "⚔️ Reconcile n0: Found Zombies -> OVPN:5 ['dispast', 'expnow', 'gone', "
                "'l2only', 'other'], L2TP:4 ['dispast', 'expnow', 'gone', 'other'], Cisco:0 []"});
}

TEST_P(NodeProtocolReconcileTest, ZombiesAllWantedAgainMeanNoKillAndNoRemoval) {
  block_in(212, 7, 107);
  int64_t id = ssh_node(0);
  agent_ok(0);
  user("back", std::to_string(id));
  ccd_files({"back"});
  ssh_->write(kOcpasswd, "");
  reconcile(id, only_undef());
  EXPECT_EQ(ccd_names(), (Names{"back"}));
  EXPECT_EQ(requests(0), 0u);
  EXPECT_EQ(ssh_->commands().size(), 1u);
  EXPECT_EQ(panel_log(), "");
}

TEST_P(NodeProtocolReconcileTest, MissingUsersWithAPasswordAreAddedInOneRequest) {
  block_in(212, 10, 110);
  int64_t id = ssh_node(0);
  agent_ok(0);
  // No client-config folder and no L2TP file; u1's only entry is unquoted, so it is missing.
  ssh_->write(kChap, "u1 l2tpd \"pu\" *\n");
  ocpasswd_users({"UNDEF"});
  const NodeWantedNames wanted{{"UNDEF", "a"}, {"UNDEF", "a", "b", "u1"}, {"UNDEF", "c", "d"}};

  reconcile(id, wanted, {{"a", "pa"}, {"b", ""}, {"u1", "pu"}, {"UNDEF", "x"}},
            {{"c", "pc"}, {"UNDEF", "x"}});

  std::vector<Json> sent = batches(0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(pyjson::dumps(sent[0]),
            R"([{"command": "l2tp_single_action", "username": "a", "password": "pa", )"
            R"("action": "add"}, {"command": "l2tp_single_action", "username": "u1", )"
            R"("password": "pu", "action": "add"}, {"command": "cisco_single_action", )"
            R"("username": "c", "password": "pc", "action": "add"}])");
  EXPECT_EQ(log_lines("Provisioning"),
            std::vector<std::string>{"➕ Reconcile n0: Provisioning missing -> L2TP:3 ['a', 'b', "
                                     "'u1'], Cisco:2 ['c', 'd']"});
  EXPECT_EQ(ssh_->commands().size(), 1u);

  // Only a user without a password missing: nothing to send, nothing logged.
  const std::string before = panel_log();
  reconcile(id, {{"UNDEF"}, {"UNDEF", "b", "u1"}, {"UNDEF"}}, {{"b", ""}});
  EXPECT_EQ(batches(0).size(), 1u);
  EXPECT_EQ(panel_log(), before);
}

TEST_P(NodeProtocolReconcileTest, ANodeWithoutTheCiscoFileIsLeftAlone) {
  block_in(212, 13, 113);
  int64_t id = ssh_node(0);
  agent_ok(0);
  ccd_files({"z1"});
  ssh_->write(kChap, "\"z2\" l2tpd \"p\" *\n");
  reconcile(id, {{"UNDEF"}, {"UNDEF", "a"}, {"UNDEF"}}, {{"a", "pa"}});
  EXPECT_EQ(ccd_names(), (Names{"z1"}));
  EXPECT_EQ(ssh_->read(kChap), "\"z2\" l2tpd \"p\" *\n");
  EXPECT_EQ(requests(0), 0u);
  EXPECT_EQ(ssh_->commands().size(), 1u);
  EXPECT_EQ(panel_log(), "");
}

TARVO_ON_BOTH_ENGINES(NodeProtocolReconcileTest);

// The listing as the read prints it, also where the node's files are odd.
TEST(NodeUserListing, PartsAndLinesAsTheNodePrintsThem) {
  NodeWantedNames found = parse_node_user_listing(
      "UNDEF\na b\n-x\n___SEP___\n# comment\n  \"bob\" l2tpd \"p\" *\n\"\" empty\nplain x\n"
      "\"open\n___SEP___\n# note: here\n:nameless\n alice :*:h\nUNDEF:*:h\n");
  EXPECT_EQ(found.ovpn, (Names{"UNDEF", "a b", "-x"}));
  EXPECT_EQ(found.l2tp, (Names{"bob"}));
  EXPECT_EQ(found.cisco, (Names{"# note", "alice ", "UNDEF"}));
  EXPECT_TRUE(parse_node_user_listing("only\nfiles").l2tp.empty());
  EXPECT_EQ(sed_pattern_text("a.b*[c]^$d\\e/f&g"), "a\\.b\\*\\[c\\]\\^\\$d\\\\e\\/f&g");
}

}  // namespace
}  // namespace node_protocol_reconcile_pg
}  // namespace tarvo::users
