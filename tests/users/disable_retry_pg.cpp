// The periodic kill of disabled and expired users on the online nodes, one batch per node; the
// cool-down of an unreachable node and the retry once it is back; the per-node retry helper.
#include "users/disable_retry.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/timeutil.hpp"
#include "node_sync_fixture.hpp"
#include "protocols/l2tp_cisco/cisco_ocpasswd.hpp"
#include "protocols/l2tp_cisco/l2tp_secrets.hpp"
#include "support/eventually.hpp"

namespace tarvo::users {
namespace {

using testing::Json;
using Names = std::vector<std::string>;

class DisableRetryTest : public testing::NodeSideTest {
 protected:
  static timeutil::DateTime in(double seconds) {
    return timeutil::add_seconds(timeutil::now_local(), seconds);
  }
  void disabled(const std::string& name) {
    user(name, "", [](core::User& u) { u.disabled_until = in(3600); });
  }
  // The user names of the kills of each batch agent k received, sorted.
  std::vector<Names> killed(int k) const {
    std::vector<Names> all;
    for (const Json& list : batches(k)) {
      Names names;
      for (const Json& command : list) {
        EXPECT_EQ(command.size(), 2u);
        EXPECT_EQ(command.at("command"), "kill");
        names.push_back(command.at("username").get<std::string>());
      }
      std::sort(names.begin(), names.end());
      all.push_back(names);
    }
    return all;
  }
};

TEST_P(DisableRetryTest, OneBatchPerOnlineNodeWithEveryDisabledOrExpiredUser) {
  block(131);
  node(0);
  node(1);
  node(2, "offline");
  node(3, "installing");
  user("d1", "", [](core::User& u) { u.disabled_until = in(3600); });
  user("e1", "", [](core::User& u) { u.expiry_date = in(-86400); });
  user("both", "", [](core::User& u) {
    u.disabled_until = in(60);
    u.expiry_date = in(-1);
  });
  user("past", "", [](core::User& u) {
    u.disabled_until = in(-3600);
    u.expiry_date = in(86400);
  });
  user("pastnull", "", [](core::User& u) { u.disabled_until = in(-1); });
  user("ok");
  disabled("bad name");
  retry_disabled_users_run(database(), client_);
  for (int k : {0, 1}) EXPECT_EQ(killed(k), (std::vector<Names>{{"both", "d1", "e1"}})) << k;
  EXPECT_EQ(requests(2) + requests(3), 0u);
  // Nothing changed in the rows.
  db::UnitOfWork uow(database());
  EXPECT_TRUE(core::users().get(uow, 2)->expiry_date.has_value());
  EXPECT_FALSE(core::users().get(uow, 2)->disabled_until.has_value());
}

TEST_P(DisableRetryTest, NothingSentWithoutUsersNodesOrDatabase) {
  block(141);
  node(0);
  node(1, "offline");
  user("fine");
  retry_disabled_users_run(database(), client_);
  EXPECT_EQ(requests(0), 0u);
  ASSERT_TRUE(accepted(
      [](db::UnitOfWork& uow) { db::execute(uow, "UPDATE node SET status = 'offline'"); }));
  disabled("d1");
  retry_disabled_users_run(database(), client_);
  EXPECT_EQ(requests(0) + requests(1), 0u);
  drop_nodes();
  retry_disabled_users_run(database(), client_);
  EXPECT_EQ(panel_log(), "");
}

TEST_P(DisableRetryTest, UnreachableNodeCoolsDownAndGetsTheBatchOnceBack) {
  block(151);
  node(0, "online", false);
  node(1);
  disabled("d1");
  retry_disabled_users_run(database(), client_);
  EXPECT_EQ(requests(1), 1u);
  listen(0);
  retry_disabled_users_run(database(), client_);
  EXPECT_EQ(requests(0), 0u);
  timeutil::advance(61);
  // The job's own entry starts the run on a thread of its own.
  check_and_retry_disabled_users(database(), client_);
  EXPECT_TRUE(tarvo::testing::eventually([] { return retry_runs_in_flight() == 0; }));
  EXPECT_EQ(requests(1), 3u);
  EXPECT_EQ(killed(0), (std::vector<Names>{{"d1"}}));
}

TEST_P(DisableRetryTest, PerNodeRetryGoesOnPastAFailedUser) {
  block(161);
  int64_t id = node(0);
  std::vector<core::User> list = {user("u1"), user("x y"), user("u3")};
  db::UnitOfWork uow(database());
  core::Node row = *core::nodes().get(uow, id);
  uow.release();
  retry_disable_on_node(database(), client_, row, {});
  EXPECT_EQ(requests(0), 0u);
  ::testing::internal::CaptureStdout();
  retry_disable_on_node(database(), client_, row, list);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(command_names(0), (Names{"kill", "disable_user kill delete_ccd", "kill",
                                     "disable_user kill delete_ccd"}));
  EXPECT_EQ(batches(0)[3][0]["username"], "u3");
  EXPECT_NE(out.find("⚠️ Retry disable failed for user x y on node n0: "), std::string::npos)
      << out;
  EXPECT_EQ(out.find("u1"), std::string::npos);
}

// A disabled user whose lines a disable could not remove loses them at the next run, with no
// node online; an active user keeps its own.
// What a disable left on the main server goes, for a name of older rules too; an active user
// keeps its own.
TEST_P(DisableRetryTest, LinesADisableLeftOnTheMainServerAreRemoved) {
  disabled("kept");
  disabled("o'q");
  user("active");
  for (const char* name : {"kept", "o'q", "active"}) {
    root().write(std::string("/etc/openvpn/server/ccd/") + name, "");
    l2tp_cisco::write_l2tp_change(name, {.action = "add", .password = "pw1"});
    l2tp_cisco::write_cisco_change(name, {.action = "add", .password = "pw2"});
  }
  retry_disabled_users_run(database(), client_);
  const std::string secrets = root().read(l2tp_cisco::L2TP_CHAP_SECRETS_PATH);
  const std::string ocpasswd = root().read(l2tp_cisco::CISCO_OCPASSWD_PATH);
  for (const char* name : {"kept", "o'q"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(secrets.find(std::string("\"") + name + "\""), std::string::npos) << secrets;
    EXPECT_EQ(ocpasswd.find(std::string(name) + ":"), std::string::npos) << ocpasswd;
    EXPECT_FALSE(root().exists(std::string("/etc/openvpn/server/ccd/") + name));
  }
  EXPECT_NE(secrets.find("\"active\""), std::string::npos);
  EXPECT_NE(ocpasswd.find("active:"), std::string::npos);
  EXPECT_TRUE(root().exists("/etc/openvpn/server/ccd/active"));
  EXPECT_NE(panel_log().find("Retry disable: the OpenVPN access of kept is removed"),
            std::string::npos);
}

TARVO_ON_BOTH_ENGINES(DisableRetryTest);

}  // namespace
}  // namespace tarvo::users
