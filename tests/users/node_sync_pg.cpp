// The OpenVPN state of one user pushed to the node agents: the batch of each action on allowed
// and other nodes, the profile pointed at each node, the choice of targets and how replies are
// judged.
#include "users/node_sync.hpp"

#include <gtest/gtest.h>

#include <ranges>

#include "base/timeutil.hpp"
#include "node_sync_fixture.hpp"
#include "support/line_breakers.hpp"
#include "users/openvpn_client.hpp"

namespace tarvo::users {
namespace {

using testing::HttpReply;
using testing::HttpRequest;
using testing::Json;
using Names = std::vector<std::string>;

class UserNodeSyncTest : public testing::NodeSideTest {
 protected:
  void profile(const std::string& name, const std::string& text) {
    root().write(std::string(OVPN_FILES_DIR) + "/" + name + ".ovpn", text);
  }
  void ccd(const std::string& name, const std::string& text) {
    root().write(std::string(CCD_DIR) + "/" + name, text);
  }
};

TEST_P(UserNodeSyncTest, EnableUploadsToAllowedNodesAndDeletesElsewhere) {
  block(41);
  int64_t n0 = node(0, "online", true, [](core::Node& row) {
    row.protocol = "tcp";
    row.openvpn_port = "443";
  });
  int64_t n1 = node(1, "online", true, [](core::Node& row) { row.wg_ip = "10.8.0.2"; });
  node(2);
  user("alice", std::to_string(n0) + "," + std::to_string(n1));
  profile("alice",
          "client\nproto udp-6\nremote 127.0.0.1 1194 udp\nremote vpn.example.com 1194\n"
          "remote ::1 1194\nremote host\n");
  ccd("alice", "ifconfig-push 10.8.0.9 255.255.255.0\n");
  EXPECT_TRUE(sync_user_to_nodes(database(), client_, "alice", "enable"));

  ASSERT_EQ(batches(0).size(), 1u);
  std::string a0 = address(0);
  EXPECT_EQ(batches(0)[0],
            Json::parse(R"([{"command": "upload_ovpn", "username": "alice", "ovpn_content": )"
                        R"("client\nproto tcp-6\nremote )" +
                        a0 + R"( 443 udp\nremote )" + a0 +
                        R"( 443\nremote ::1 1194\nremote host\n"}, )"
                        R"({"command": "upload_ccd", "username": "alice", )"
                        R"("content": "ifconfig-push 10.8.0.9 255.255.255.0\n"}, )"
                        R"({"command": "enable_user", "username": "alice"}])"));
  ASSERT_EQ(batches(1).size(), 1u);
  // The tunnel address goes into the profile; the request still went to the public address.
  EXPECT_EQ(batches(1)[0][0]["ovpn_content"],
            "client\nproto udp-6\nremote 10.8.0.2 1194 udp\nremote 10.8.0.2 1194\n"
            "remote ::1 1194\nremote host\n");
  EXPECT_EQ(command_names(2), Names{"disable_user kill delete_ccd delete_user_completely"});

  // allowed_nodes read strictly: empty, blanks only, or a piece with a blank.
  std::string id0 = std::to_string(n0);
  struct Case {
    std::string allowed;
    Names on_node0;
  } cases[] = {
      {"", {"disable_user kill delete_ccd delete_user_completely"}},
      {"   ", {"disable_user kill delete_ccd delete_user_completely"}},
      {"7, " + id0, {"disable_user kill delete_ccd delete_user_completely"}},
      {"7," + id0, {"upload_ccd enable_user"}},
  };
  int i = 0;
  for (const Case& c : cases) {
    std::string name = "u" + std::to_string(i++);
    user(name, c.allowed);
    size_t before = batches(0).size();
    EXPECT_TRUE(sync_user_to_nodes(database(), client_, name, "add", std::nullopt));
    Names names = command_names(0);
    EXPECT_EQ(Names(names.begin() + before, names.end()), c.on_node0) << c.allowed;
  }
}

TEST_P(UserNodeSyncTest, BatchOfEachActionAndFileState) {
  block(51);
  int64_t n0 = node(0);
  std::string allowed = std::to_string(n0);
  struct Case {
    std::string action;
    bool has_profile, has_ccd, openvpn;
    Names sent;
  } cases[] = {
      {"enable", false, false, true, {"upload_ccd enable_user"}},
      {"enable", false, true, false, {"enable_user"}},
      {"add", true, false, false, {"upload_ovpn enable_user"}},
      {"disable", true, true, true, {"disable_user kill delete_ccd"}},
      {"delete", true, true, true, {"disable_user kill delete_ccd delete_user_completely"}},
      {"zap", true, true, true, {}},
  };
  int i = 0;
  for (const Case& c : cases) {
    std::string name = "v" + std::to_string(i++);
    user(name, allowed, [&](core::User& row) { row.enable_openvpn = c.openvpn; });
    if (c.has_profile) profile(name, "remote 127.0.0.1 1194\n");
    if (c.has_ccd) ccd(name, "push x\n");
    size_t before = batches(0).size();
    EXPECT_TRUE(sync_user_to_nodes(database(), client_, name, c.action));
    std::vector<Json> sent = batches(0);
    Names names = command_names(0);
    EXPECT_EQ(Names(names.begin() + before, names.end()), c.sent) << c.action << " " << i;
    if (c.action == "enable" && c.openvpn && !c.has_ccd) {
      EXPECT_EQ(sent.back()[0]["content"], "");
    }
  }
}

TEST_P(UserNodeSyncTest, GivenNodeAndTargetsChoice) {
  block(61);
  int64_t off = node(0, "offline");
  int64_t going = node(1, "deleting");
  node(2, "online", false, [](core::Node& row) { row.ip_address = ""; });
  user("bob", std::to_string(off));
  db::UnitOfWork uow(database());
  core::Node offline = *core::nodes().get(uow, off);
  core::Node deleting = *core::nodes().get(uow, going);
  uow.release();

  EXPECT_FALSE(sync_user_to_nodes(database(), client_, "nobody", "disable", offline));
  EXPECT_EQ(requests(0), 0u);
  // Only the node without an address is online: nothing to serve.
  EXPECT_TRUE(sync_user_to_nodes(database(), client_, "bob", "disable"));
  EXPECT_TRUE(sync_user_to_nodes(database(), client_, "bob", "enable", offline));
  EXPECT_EQ(command_names(0), Names{"upload_ccd enable_user"});
  EXPECT_TRUE(sync_user_to_nodes(database(), client_, "bob", "disable", deleting));
  EXPECT_EQ(requests(1), 0u);
  // A stored name that may not become a path or a node command is refused.
  user("../evil");
  EXPECT_FALSE(sync_user_to_nodes(database(), client_, "../evil", "disable", offline));
  EXPECT_EQ(requests(0), 1u);
  EXPECT_NE(panel_log().find("unsafe user name"), std::string::npos);
}

TEST_P(UserNodeSyncTest, RepliesAreJudgedPerNode) {
  block(71);
  auto replying = [](int status, std::string body) {
    return [status, body](const HttpRequest&) { return HttpReply::json(body, status); };
  };
  for (int k = 0; k < 6; ++k) node(k, "online", k != 5);
  listen(0,
         replying(200, R"({"results": [{"success": true}, {"success": 1}, {"success": "ok"}]})"));
  listen(1, replying(200, R"({"results": [{"success": true}, {"success": false}]})"));
  listen(2, replying(200, R"({"results": [{"success": true}, {"message": "?"}]})"));
  listen(3, replying(200, R"([1, 2])"));
  listen(4, replying(500, R"({"results": [{"success": false}]})"));
  user("carol");
  EXPECT_TRUE(sync_user_to_nodes(database(), client_, "carol", "disable"));
  for (int k = 0; k < 5; ++k) EXPECT_EQ(requests(k), 1u) << k;
  std::string log = panel_log();
  auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("Partial sync failure for carol on node " + address(1)), 1u);
  EXPECT_EQ(count("Partial sync failure for carol on node " + address(2)), 1u);
  EXPECT_EQ(count("Sync connection error for carol on node " + address(3) + ": "), 1u);
  EXPECT_EQ(count("Sync connection error for carol on node " + address(5) + ": "), 1u);
  EXPECT_EQ(count("Partial sync failure"), 2u);
  EXPECT_EQ(count("Sync connection error"), 2u);
  // The dead node is left alone for the transport's cool-down, then tried again.
  listen(5);
  EXPECT_TRUE(sync_user_to_nodes(database(), client_, "carol", "disable"));
  EXPECT_EQ(requests(5), 0u);
  log = panel_log();
  EXPECT_EQ(count("Sync connection error for carol on node " + address(5) + ": its agent failed"),
            1u);
  timeutil::advance(nodes::FAILURE_COOLDOWN);
  EXPECT_TRUE(sync_user_to_nodes(database(), client_, "carol", "disable"));
  EXPECT_EQ(requests(5), 1u);
}

// A node whose tunnel address, OpenVPN port or protocol holds a line feed, a carriage return or a
// NUL would give every profile sent to it lines of its own: its batch is not sent, the log names
// the node and the field, and the other nodes get theirs.
TEST_P(UserNodeSyncTest, ANodeValueThatWouldBreakAProfileLineKeepsItsBatchUnsent) {
  block_in(161, 1, 101);
  int64_t sound = node(0);
  const std::pair<const char*, std::string> fields[] = {
      {"wg_ip", "10.8.0.2"}, {"openvpn_port", "1194"}, {"protocol", "udp"}};
  int k = 1;
  std::string ids = std::to_string(sound);
  for (const auto& [column, value] : fields) {
    for (const auto& breaker : tarvo::testing::kLineBreakers | std::views::keys) {
      if (tarvo::testing::is_nul(breaker) && engine() == db::Engine::postgres) continue;
      const std::string stored = value + breaker + "up x";
      const int64_t id = node(k, "online", true, [&](core::Node& row) {
        if (std::string(column) == "wg_ip") row.wg_ip = stored;
        if (std::string(column) == "openvpn_port") row.openvpn_port = stored;
        if (std::string(column) == "protocol") row.protocol = stored;
      });
      ids += "," + std::to_string(id);
      ++k;
    }
  }
  user("alice", ids);
  profile("alice", "client\nproto udp\nremote 127.0.0.1 1194\n");
  EXPECT_TRUE(sync_user_to_nodes(database(), client_, "alice", "enable"));
  EXPECT_EQ(requests(0), 1u);
  const std::string log = panel_log();
  k = 1;
  for (const auto& [column, value] : fields) {
    for (const auto& [breaker, named] : tarvo::testing::kLineBreakers) {
      if (tarvo::testing::is_nul(breaker) && engine() == db::Engine::postgres) continue;
      SCOPED_TRACE(std::string(column) + " with " + named);
      EXPECT_EQ(requests(k), 0u);
      EXPECT_NE(log.find("Sync of alice to node " + address(k) + " not sent: node "),
                std::string::npos)
          << log;
      EXPECT_NE(log.find(std::string("): ") + column + " holds " + named +
                         ", which cannot stand on a line of a client profile"),
                std::string::npos)
          << log;
      ++k;
    }
  }
}

TARVO_ON_BOTH_ENGINES(UserNodeSyncTest);

}  // namespace
}  // namespace tarvo::users
