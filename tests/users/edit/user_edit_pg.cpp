// The user edit procedure on both engines: the result triple, the owner's permission gate, the
// error path, and two edits of one user at once.
#include "users/edit/user_edit.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/timeutil.hpp"

#include "users/edit/user_edit_fixture.hpp"

namespace tarvo::users {
namespace {

using pyjson::Json;
using testing::UserEditTest;

class EditFrameTest : public UserEditTest {};

TEST_P(EditFrameTest, AnEditWithoutChangesSucceedsAndWritesNoAuditEntry) {
  user("alice", "", [](core::User& u) { u.max_clients = 2; });
  EditResult result = edit("alice", Json::object(), true);
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.message, "User updated successfully.");
  ASSERT_TRUE(result.user);
  EXPECT_EQ(result.user->username, "alice");
  EXPECT_EQ(result.user->max_clients, 2);
  EXPECT_TRUE(audit().empty());
  EXPECT_EQ(reload("alice").max_clients, 2);
}

TEST_P(EditFrameTest, TheOwnersPermissionsTurnOffTheSwitchesThatWereSent) {
  core::SubAdmin owner = add_sub_admin("reseller", [](core::SubAdmin& s) {
    s.allow_openvpn = false;
    s.allow_l2tp = false;
    s.allow_singbox = false;
  });
  user("alice", "", [&](core::User& u) { u.sub_admin_id = owner.id; });
  user("bob");
  Json sent = {{"enable_openvpn", true},
               {"enable_l2tp", "on"},
               {"enable_cisco", true},
               {"enable_wg1", true}};
  ASSERT_TRUE(edit("alice", sent).ok);
  // sing-box was not sent and stays absent; the allowed switches keep their values.
  EXPECT_EQ(last_data_, (Json{{"enable_openvpn", false},
                              {"enable_l2tp", false},
                              {"enable_cisco", true},
                              {"enable_wg1", true}}));
  // A user without an owner passes unchanged.
  ASSERT_TRUE(edit("bob", sent).ok);
  EXPECT_EQ(last_data_, sent);
}

TEST_P(EditFrameTest, LiftingAnAutomaticDisableReprovisionsTheUserInTheBackground) {
  user("alice", "", [](core::User& u) {
    u.disable_reason = "EXPIRED";
    u.disabled_until = timeutil::add_days(timeutil::now_local(), 10);
    u.expiry_date = timeutil::DateTime{2024, 3, 1, 10, 0, 0, 0};
  });
  EditResult result = edit("alice", {{"expiry_date_str", "2025-01-31"}});
  EXPECT_TRUE(result.ok) << result.message;
  settle();
  std::vector<core::UserLog> logs = audit();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].action_type, "UPDATE");
  EXPECT_EQ(
      logs[0].details,
      "expiry_date: 2024-03-01 -> 2025-01-31; disable_reason: EXPIRED -> None (auto-enabled)");
  EXPECT_EQ(logs[1].action_type, "MANUAL_ENABLE");
  EXPECT_EQ(logs[1].details, "User manually enabled by System");
  // The user is back on the main server: its OpenVPN per-client file is there.
  EXPECT_TRUE(root().exists("/etc/openvpn/server/ccd/alice"));
}

TEST_P(EditFrameTest, AnErrorRollsBackAndAnswersWithItsText) {
  user("alice");
  db::UnitOfWork uow(database());
  core::User row = *core::users().first(uow, "WHERE username = :u", {{"u", std::string("alice")}});
  uow.commit();
  ASSERT_TRUE(accepted([&](db::UnitOfWork& other) { core::users().remove(other, row.id); }));
  Json data = {{"notes", "x"}};
  EditResult result = update_user_logic(services(), uow, row, data);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.message, "Error: User alice no longer exists");
  EXPECT_FALSE(result.user);
  EXPECT_NE(panel_log().find("Error updating user alice: User alice no longer exists"),
            std::string::npos);
  EXPECT_TRUE(audit().empty());
}

TEST_P(EditFrameTest, AnEditWaitsForTheEditBeforeItAndSeesItsResult) {
  core::User alice = user("alice");
  std::future<EditResult> second;
  {
    // The first edit holds the user; the second starts from the row as it was before.
    exec::KeyLocks::Guard first = lock_user_edit(alice.id);
    second = std::async(std::launch::async, [&] {
      return edit("alice", {{"max_clients", 4}, {"notes", "second"}});
    });
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
      db::execute(uow,
                  "UPDATE " + db::quote_identifier("user") +
                      " SET max_clients = 4, notes = 'first' WHERE id = :id",
                  {{"id", alice.id}});
    }));
  }
  EditResult result = second.get();
  EXPECT_TRUE(result.ok) << result.message;
  std::vector<core::UserLog> logs = audit();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].details, "notes: first -> second");
  EXPECT_EQ(reload("alice").max_clients, 4);
}

TEST_P(EditFrameTest, TwoEditsOfOneUserAtOnceBothLand) {
  user("alice");
  std::vector<std::future<EditResult>> edits;
  for (int round = 0; round < 4; ++round) {
    Json data = round % 2 ? Json{{"max_clients", 2 + round}} : Json{{"notes", round}};
    edits.push_back(std::async(std::launch::async, [this, data]() mutable {
      db::UnitOfWork uow(database());
      core::User row =
          *core::users().first(uow, "WHERE username = :u", {{"u", std::string("alice")}});
      return update_user_logic(services(), uow, row, data, true);
    }));
  }
  for (auto& e : edits) {
    EditResult result = e.get();
    EXPECT_TRUE(result.ok) << result.message;
  }
  EXPECT_EQ(audit().size(), 4u);
  core::User row = reload("alice");
  EXPECT_TRUE(row.max_clients == 3 || row.max_clients == 5);
  EXPECT_TRUE(row.notes == "0" || row.notes == "2");
}

TARVO_ON_BOTH_ENGINES(EditFrameTest);

}  // namespace
}  // namespace tarvo::users
