// The credential push of one user to the node agents: which nodes are chosen for each action,
// the batch each rule gives, and the failures that stay quiet or go to standard error only.
#include "users/credential_push.hpp"

#include <gtest/gtest.h>

#include "node_sync_fixture.hpp"

namespace tarvo::users {
namespace {

using testing::Json;

class CredentialPushTest : public testing::NodeSideTest {};

TEST_P(CredentialPushTest, NodesChosenByActionTargetsAndAllowedNodes) {
  block(1);
  int64_t n0 = node(0), n1 = node(1), n2 = node(2, "offline");
  node(3, "online", false, [](core::Node& row) { row.ip_address = ""; });
  user("alice", std::to_string(n0) + "," + std::to_string(n2));
  user("bob", "");
  user("carol", "x, -1,");
  struct Case {
    const char* what;
    std::string username;
    std::string action;
    std::optional<std::vector<int64_t>> targets;
    std::vector<int> reached;  // agent addresses
  } cases[] = {
      {"allowed online nodes", "alice", "add", std::nullopt, {0}},
      {"delete reaches every online node", "alice", "delete", std::nullopt, {0, 1}},
      {"delete with targets", "alice", "delete", std::vector<int64_t>{n1}, {1}},
      {"targets: negative and offline skipped",
       "ghost",
       "add",
       std::vector<int64_t>{n0, -2, n2, n1},
       {0, 1}},
      {"empty target list", "alice", "add", std::vector<int64_t>{}, {}},
      {"no such user", "ghost", "update", std::nullopt, {}},
      {"empty allowed_nodes", "bob", "add", std::nullopt, {}},
      {"allowed_nodes without a number", "carol", "remove", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    size_t before[2] = {requests(0), requests(1)};
    sync_single_credential_to_nodes(database(), client_, c.username, "L", "C", c.action, c.targets);
    std::vector<int> reached;
    for (int k : {0, 1}) {
      if (requests(k) > before[k]) reached.push_back(k);
    }
    EXPECT_EQ(reached, c.reached) << c.what;
  }
  EXPECT_EQ(panel_log().find("Error"), std::string::npos);
}

TEST_P(CredentialPushTest, BatchFollowsThePasswordAndWg1Rules) {
  block(11);
  int64_t n0 = node(0);
  using Opt = std::optional<std::string>;
  const Opt none;
  struct Case {
    Opt l2tp, cisco;
    std::string action;
    Opt key, ip, wg_action;
    const char* batch;  // "" for no request
  } cases[] = {
      {"", "C", "add", "K", "10.201.0.5", none,
       R"([{"command": "cisco_single_action", "username": "u1", "password": "C", "action": "add"}, )"
       R"({"command": "wg1_peer_action", "username": "u1", "public_key": "K", )"
       R"("allowed_ips": "10.201.0.5/32", "action": "add", "reset_first": true}])"},
      {none, "C", "update", none, none, none,
       R"([{"command": "l2tp_single_action", "username": "u1", "password": null, "action": "delete"}, )"
       R"({"command": "cisco_single_action", "username": "u1", "password": "C", "action": "update"}])"},
      {none, none, "delete", none, none, none,
       R"([{"command": "l2tp_single_action", "username": "u1", "password": null, "action": "delete"}, )"
       R"({"command": "cisco_single_action", "username": "u1", "password": null, "action": "delete"}])"},
      {none, "C", "remove", none, none, none,
       R"([{"command": "cisco_single_action", "username": "u1", "password": "C", "action": "remove"}])"},
      {none, none, "add", "K", none, none, ""},
      {none, none, "add", "K", "", "delete",
       R"([{"command": "wg1_peer_action", "username": "u1", "public_key": "K", )"
       R"("allowed_ips": null, "action": "delete", "reset_first": false}])"},
      {"L", none, "add", "K", " 10.0.0.2/24 ", "update",
       R"([{"command": "l2tp_single_action", "username": "u1", "password": "L", "action": "add"}, )"
       R"({"command": "wg1_peer_action", "username": "u1", "public_key": "K", )"
       R"("allowed_ips": "10.0.0.2/24", "action": "update", "reset_first": false}])"},
      {"", "", "add", "", "10.0.0.3", none, ""},
      {none, none, "remove", "K", none, none,
       R"([{"command": "wg1_peer_action", "username": "u1", "public_key": "K", )"
       R"("allowed_ips": null, "action": "remove", "reset_first": false}])"},
  };
  for (const Case& c : cases) {
    size_t before = requests(0);
    sync_single_credential_to_nodes(database(), client_, "u1", c.l2tp, c.cisco, c.action,
                                    std::vector<int64_t>{n0}, c.key, c.ip, c.wg_action);
    std::string sent = requests(0) > before ? pyjson::dumps(batches(0).back()) : "";
    EXPECT_EQ(sent, c.batch) << c.action << " " << c.l2tp.value_or("-") << " "
                             << c.wg_action.value_or("-");
  }
}

TEST_P(CredentialPushTest, FailuresStayOffThePanelLogAndOtherNodesGoOn) {
  block(21);
  int64_t dead = node(0, "online", false), live = node(1);
  std::vector<int64_t> both{dead, live};
  ::testing::internal::CaptureStderr();
  sync_single_credential_to_nodes(database(), client_, "dave", "secret-L", "secret-C", "add", both);
  EXPECT_EQ(requests(1), 1u);
  // The unreachable node cools down: the next push leaves it alone even once it answers.
  listen(0);
  sync_single_credential_to_nodes(database(), client_, "dave", "secret-L", "secret-C", "add", both);
  EXPECT_EQ(requests(0), 0u);
  EXPECT_EQ(requests(1), 2u);
  // A name that may not go into a node command is refused before anything is sent.
  sync_single_credential_to_nodes(database(), client_, "../x y", "secret-L", std::nullopt, "add",
                                  std::vector<int64_t>{live});
  drop_nodes();
  sync_single_credential_to_nodes(database(), client_, "dave", "secret-L", std::nullopt, "delete");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(requests(1), 2u);
  EXPECT_NE(err.find("Error syncing credentials to nodes: unsafe user name refused"),
            std::string::npos)
      << err;
  // The second line is the failed node query.
  size_t first = err.find("Error syncing credentials to nodes:");
  size_t second = err.find("Error syncing credentials to nodes:", first + 1);
  EXPECT_NE(second, std::string::npos) << err;
  EXPECT_EQ(err.find("Error syncing credentials to nodes:", second + 1), std::string::npos);
  std::string log = panel_log();
  EXPECT_EQ(log.find("Error syncing"), std::string::npos);
  // The passwords themselves (a column's name may say "secret").
  for (const char* password : {"secret-L", "secret-C"}) {
    EXPECT_EQ(log.find(password), std::string::npos) << password;
    EXPECT_EQ(err.find(password), std::string::npos) << password;
  }
}

TARVO_ON_BOTH_ENGINES(CredentialPushTest);

}  // namespace
}  // namespace tarvo::users
