// The complete disable of a user: the row, the live count, the main server's access and files,
// the node batches and the disconnects, with fake node agents on loopback and recording
// stand-ins for what would change the host.
#include "users/disable.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/exec.hpp"
#include "base/timeutil.hpp"
#include "disable_fixture.hpp"
#include "protocols/l2tp_cisco/cisco_ocpasswd.hpp"
#include "protocols/l2tp_cisco/l2tp_secrets.hpp"
#include "users/status_cache.hpp"

namespace tarvo::users {
namespace {

constexpr const char* kKey = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";

class UserDisableTest : public testing::UserDisableSideTest {
 protected:
  std::vector<core::UserLog> audit() {
    db::UnitOfWork uow(database());
    return core::user_logs().select(uow, "ORDER BY id");
  }
  bool disable(const std::string& name, const pyjson::Json& arg = nullptr) {
    return disable_user_completely(database(), client_, name, arg);
  }
};

TEST_P(UserDisableTest, UnknownUserChangesNothing) {
  block(225);
  node(0);
  EXPECT_FALSE(disable("ghost", "EXPIRED"));
  EXPECT_EQ(requests(0), 0u);
  EXPECT_TRUE(standins_->calls().empty());
  EXPECT_FALSE(user_status_snapshot().contains("ghost"));
  EXPECT_EQ(panel_log().find("ghost"), std::string::npos);
}

TEST_P(UserDisableTest, AccessIsWithdrawnEverywhereThenSessionsEnd) {
  block(228);
  node(0);
  user("alice", "", [](core::User& u) {
    u.wg1_public_key = kKey;
    u.wg1_ip = "10.8.0.5";
  });
  ASSERT_TRUE(l2tp_cisco::manage_l2tp_user_local_single("alice", "pw1", "add"));
  ASSERT_TRUE(l2tp_cisco::manage_cisco_user_local_single("alice", "pw2", "add"));
  ASSERT_TRUE(l2tp_cisco::manage_l2tp_user_local_single("bob", "pw3", "add"));
  root().write("/etc/openvpn/server/ccd/alice", "");
  set_user_live_status("alice", {.active = 3, .last_update = 1});

  EXPECT_TRUE(disable("alice", "EXPIRED"));

  core::User row = reload("alice");
  EXPECT_EQ(row.disable_reason, "EXPIRED");
  ASSERT_TRUE(row.disabled_until);
  EXPECT_EQ(*row.disabled_until, timeutil::add_days(timeutil::now_local(), 3650));
  std::vector<core::UserLog> logs = audit();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].action_type, "MANUAL_DISABLE");
  EXPECT_EQ(logs[0].details, "User disabled. Reason: EXPIRED");
  EXPECT_EQ(logs[0].old_value, std::nullopt);
  EXPECT_EQ(logs[0].new_value, "EXPIRED");
  EXPECT_EQ(user_status_snapshot().at("alice").active, 0);
  EXPECT_FALSE(root().exists("/etc/openvpn/server/ccd/alice"));
  std::string secrets = root().read(l2tp_cisco::L2TP_CHAP_SECRETS_PATH);
  EXPECT_EQ(secrets.find("\"alice\""), std::string::npos);
  EXPECT_NE(secrets.find("\"bob\""), std::string::npos);
  EXPECT_EQ(root().read(l2tp_cisco::CISCO_OCPASSWD_PATH).find("alice:"), std::string::npos);
  // The node's disable batch, the credential deletion with the wg1 peer, then the kill.
  EXPECT_EQ(
      command_names(0),
      (std::vector<std::string>{"disable_user kill delete_ccd",
                                "l2tp_single_action cisco_single_action wg1_peer_action", "kill"}));
  bool wg_removed = false, occtl_disconnect = false;
  for (const tarvo::testing::Call& call : standins_->calls()) {
    if (call.line() == std::string("wg set wg1 peer ") + kKey + " remove") wg_removed = true;
    if (call.line() == "occtl disconnect user alice") occtl_disconnect = true;
  }
  EXPECT_TRUE(wg_removed);
  EXPECT_TRUE(occtl_disconnect);
  std::string log = panel_log();
  EXPECT_NE(log.find("DisableUser: User 'alice' marked as disabled in DB."), std::string::npos);
  EXPECT_NE(log.find("DisableUser: User 'alice' fully disabled."), std::string::npos);
}

TEST_P(UserDisableTest, TheSecondArgumentChoosesReasonAndEnd) {
  block(231);
  struct Case {
    std::optional<std::string> stored;
    pyjson::Json arg;
    std::string reason;
    double minutes;                                       // from now to disabled_until
    std::optional<std::string> details;                   // audit details; nothing: no audit record
    std::optional<double> stored_minutes = std::nullopt;  // the stored end, from now
  };
  const double kTen = 3650.0 * 24 * 60;
  const Case cases[] = {
      {"MANUAL_DISABLE", nullptr, "MANUAL_DISABLE", kTen, std::nullopt},
      {"EXPIRED", "", "EXPIRED", kTen, std::nullopt},
      {"EXPIRED", -5, "EXPIRED", kTen, std::nullopt},
      {std::nullopt, 0, "GENERAL_DISABLE", kTen, "User disabled. Reason: GENERAL_DISABLE"},
      {std::nullopt, true, "GENERAL_DISABLE", kTen, "User disabled. Reason: GENERAL_DISABLE"},
      {"MANUAL_DISABLE", 30, "CONNECTION_LIMIT", 30,
       "User disabled due to CONNECTION_LIMIT for 30 minutes"},
      {std::nullopt, 2.9, "CONNECTION_LIMIT", 2,
       "User disabled due to CONNECTION_LIMIT for 2 minutes"},
      {std::nullopt, 0.5, "CONNECTION_LIMIT", kTen, "User disabled. Reason: CONNECTION_LIMIT"},
      // A running connection-limit ban enforced again without a length keeps its end.
      {"CONNECTION_LIMIT", nullptr, "CONNECTION_LIMIT", 30, std::nullopt, 30},
      {"CONNECTION_LIMIT_PENALTY", nullptr, "CONNECTION_LIMIT_PENALTY", 30, std::nullopt, 30},
      {"CONNECTION_LIMIT", 10, "CONNECTION_LIMIT", 10, std::nullopt, 30},
      {"CONNECTION_LIMIT", "EXPIRED", "EXPIRED", kTen, "User disabled. Reason: EXPIRED", 30},
      {"CONNECTION_LIMIT", nullptr, "CONNECTION_LIMIT", kTen, std::nullopt, -1},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string name = "u" + std::to_string(n++);
    user(name, "", [&](core::User& u) {
      u.disable_reason = c.stored;
      if (c.stored_minutes) {
        u.disabled_until = timeutil::add_seconds(timeutil::now_local(), *c.stored_minutes * 60);
      }
    });
    size_t before = audit().size();
    ASSERT_TRUE(disable(name, c.arg)) << c.arg.dump();
    core::User row = reload(name);
    EXPECT_EQ(row.disable_reason, c.reason) << c.arg.dump();
    EXPECT_EQ(*row.disabled_until, timeutil::add_seconds(timeutil::now_local(), c.minutes * 60))
        << c.arg.dump();
    std::vector<core::UserLog> logs = audit();
    if (c.details) {
      ASSERT_EQ(logs.size(), before + 1) << c.arg.dump();
      EXPECT_EQ(logs.back().details, *c.details);
      EXPECT_EQ(logs.back().old_value, c.stored);
    } else {
      EXPECT_EQ(logs.size(), before) << c.arg.dump();
    }
  }
}

TEST_P(UserDisableTest, ListsThatCannotBeReadAreLoggedAndTheRestRuns) {
  block(234);
  user("carol", "", [](core::User& u) {
    u.allowed_wg_instances = "not json";
    u.allowed_singbox_inbounds = "";
  });
  EXPECT_TRUE(disable("carol"));
  std::string log = panel_log();
  EXPECT_NE(log.find("(carol) of table user: its allowed_wg_instances holds not json, not a JSON "
                     "list; it is read as an empty list"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("sing-box"), std::string::npos);  // an empty inbound list skips the step
  EXPECT_NE(log.find("DisableUser: User 'carol' fully disabled."), std::string::npos);
}

// A credential file that refuses the removal: the disable is stored and told with what failed,
// the other file and the sessions are handled all the same, and the log does not call it whole.
TEST_P(UserDisableTest, AFileThatKeepsTheUserIsToldAndItsSessionsEndAllTheSame) {
  user("dora");
  ASSERT_TRUE(l2tp_cisco::manage_cisco_user_local_single("dora", "pw2", "add"));
  std::filesystem::create_directories(root().path(l2tp_cisco::L2TP_CHAP_SECRETS_PATH));

  DisableOutcome outcome = disable_user_outcome(database(), client_, "dora");

  EXPECT_TRUE(outcome.stored);
  EXPECT_EQ(outcome.failures,
            (std::vector<std::string>{
                "L2TP could not be updated: the main server's L2TP secrets file did not take the "
                "change (the panel's log says why)."}));
  EXPECT_TRUE(reload("dora").disabled_until);
  EXPECT_EQ(root().read(l2tp_cisco::CISCO_OCPASSWD_PATH).find("dora:"), std::string::npos);
  bool occtl_disconnect = false;
  for (const tarvo::testing::Call& call : standins_->calls()) {
    if (call.line() == "occtl disconnect user dora") occtl_disconnect = true;
  }
  EXPECT_TRUE(occtl_disconnect);
  std::string log = panel_log();
  EXPECT_NE(log.find("Disable of dora partly failed: L2TP could not be updated: "),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("User 'dora' fully disabled."), std::string::npos) << log;
  // The boolean form still says the user is disabled.
  EXPECT_TRUE(disable("dora"));
}

// A name from an older database or a restore that holds a line break makes no line of its own:
// each line that names the user writes it escaped.
TEST_P(UserDisableTest, ANameWithALineBreakStaysInsideTheLinesThatNameIt) {
  const std::string name = "eve\nDisableUser: User 'mallory' fully disabled.";
  const std::string shown = R"("eve\nDisableUser: User 'mallory' fully disabled.")";
  user(name);
  std::filesystem::create_directories(root().path(l2tp_cisco::L2TP_CHAP_SECRETS_PATH));

  EXPECT_TRUE(disable_user_outcome(database(), client_, name).stored);

  std::string log = panel_log();
  for (const std::string& line : {"DisableUser: User '" + shown + "' marked as disabled in DB.\n",
                                  "\nDisable of " + shown + " partly failed: ",
                                  "\nDisableUser: User '" + shown + "' is disabled and its "}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(log.find("\nDisableUser: User 'mallory'"), std::string::npos) << log;
}

TEST_P(UserDisableTest, DisablesSideBySideAllLandWithTheirAuditRecords) {
  std::vector<std::function<bool()>> disables;
  for (int i = 0; i < 12; ++i) {
    std::string name = "p" + std::to_string(i);
    user(name);
    disables.emplace_back([this, name] { return disable(name, "SUB_ADMIN_LIMIT"); });
  }
  for (const auto& result : exec::run_bounded_values<bool>(12, std::move(disables))) {
    EXPECT_EQ(result.value, true) << result.error;
  }
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(reload("p" + std::to_string(i)).disable_reason, "SUB_ADMIN_LIMIT") << i;
  }
  EXPECT_EQ(audit().size(), 12u);
}

TARVO_ON_BOTH_ENGINES(UserDisableTest);

}  // namespace
}  // namespace tarvo::users
