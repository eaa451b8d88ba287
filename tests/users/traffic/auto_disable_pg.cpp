// The automatic disable of the tick's per-user loop on both engines: which rows it disables
// and with which reason, the audit records and far-off ends it writes, the complete disable it
// queues for a connected user and the offline status of one that is not, and the sub-admin
// sums it feeds.
#include "users/traffic/auto_disable.hpp"

#include "user_turn_fixture.hpp"

namespace tarvo::traffic {
namespace {

using namespace testing;
using timeutil::DateTime;

class AutoDisable : public UserTurnTest {
 protected:
  static DateTime now_local() { return timeutil::now_local(); }
  static DateTime ten_years() { return timeutil::add_days(now_local(), AUTO_DISABLE_DAYS); }
};

struct DisableCase {
  std::string name;
  std::function<void(core::User&)> edit;
  std::optional<std::string> reason;   // the reason the turn ends with, nothing: not disabled
  std::optional<std::string> details;  // the audit record's details, nothing: no record
};

TEST_P(AutoDisable, DisablesByTheFirstTestThatHolds) {
  allow_missing_sub_admins();
  const int64_t gb10 = 10737418240;
  const int64_t quota_id = add_sub_admin("flagged", true);
  const int64_t open_id = add_sub_admin("open");
  const DateTime future = timeutil::add_days(now_local(), 1);
  const DateTime past = timeutil::add_days(now_local(), -1);
  auto limit = [](double value, std::optional<std::string> unit, int64_t down) {
    return [=](core::User& u) {
      u.data_limit = value;
      u.data_limit_unit = unit;
      u.download_bytes = down;
    };
  };
  // 0.01 MB is 10485.76 bytes; the null download counter is 0.
  auto upload_only = [](int64_t up) {
    return [=](core::User& u) {
      u.data_limit = 0.01;
      u.data_limit_unit = "MB";
      u.download_bytes = std::nullopt;
      u.upload_bytes = up;
    };
  };
  const std::vector<DisableCase> cases = {
      {"gb_below", limit(10, "GB", gb10 - 1), {}, {}},
      {"gb_at", limit(10, "GB", gb10), "DATA_LIMIT_EXCEEDED",
       "User disabled due to DATA_LIMIT_EXCEEDED. Usage: 10 GB, Limit: 10 GB"},
      {"mb_at", limit(500, "MB", 524288000), "DATA_LIMIT_EXCEEDED",
       "User disabled due to DATA_LIMIT_EXCEEDED. Usage: 500 MB, Limit: 500 MB"},
      {"mb_below", limit(500, "MB", 524287999), {}, {}},
      // Any unit but "MB" is gigabytes.
      {"lower_mb", limit(500, "mb", 524288000), {}, {}},
      {"mixed_gb", limit(500, "Gb", 524288000), {}, {}},
      {"empty_unit", limit(500, "", 524288000), {}, {}},
      {"null_unit", limit(500, std::nullopt, 524288000), {}, {}},
      {"lower_mb_at", limit(1.5, "mb", 1610612736), "DATA_LIMIT_EXCEEDED",
       "User disabled due to DATA_LIMIT_EXCEEDED. Usage: 1.5 GB, Limit: 1.5 GB"},
      {"no_limit", [](core::User& u) { u.download_bytes = int64_t{1} << 60; }, {}, {}},
      {"zero_limit", limit(0, "GB", int64_t{1} << 60), {}, {}},
      // 0.01 MB is 10485.76 bytes; a null counter is 0.
      {"null_download", upload_only(10486), "DATA_LIMIT_EXCEEDED",
       "User disabled due to DATA_LIMIT_EXCEEDED. Usage: 10.24 KB, Limit: 10.24 KB"},
      {"null_download_below", upload_only(10485), {}, {}},
      {"expires_now", [](core::User& u) { u.expiry_date = timeutil::now_local(); }, "EXPIRED",
       "User disabled due to EXPIRED. Expiry date: 2024-03-20"},
      {"expires_later",
       [](core::User& u) { u.expiry_date = timeutil::add_microseconds(timeutil::now_local(), 1); },
       {},
       {}},
      {"expired_march",
       [](core::User& u) {
         u.expiry_date = DateTime{2024, 3, 1};
       },
       "EXPIRED", "User disabled due to EXPIRED. Expiry date: 2024-03-01"},
      {"over_and_expired",
       [&](core::User& u) {
         limit(10, "GB", gb10)(u);
         u.expiry_date = past;
       },
       "DATA_LIMIT_EXCEEDED",
       "User disabled due to DATA_LIMIT_EXCEEDED. Usage: 10 GB, Limit: 10 GB"},
      {"banned_over_limit",
       [&](core::User& u) {
         limit(10, "GB", gb10)(u);
         u.disabled_until = future;
         u.disable_reason = "CONNECTION_LIMIT_PENALTY";
       },
       "CONNECTION_LIMIT", "User disabled due to CONNECTION_LIMIT"},
      {"banned",
       [&](core::User& u) {
         u.disabled_until = future;
         u.disable_reason = "CONNECTION_LIMIT";
       },
       "CONNECTION_LIMIT",
       {}},
      {"manual_until_future",
       [&](core::User& u) {
         u.disabled_until = future;
         u.disable_reason = "MANUAL_DISABLE";
       },
       {},
       {}},
      {"no_reason_until_future", [&](core::User& u) { u.disabled_until = future; }, {}, {}},
      {"ban_over",
       [&](core::User& u) {
         u.disabled_until = past;
         u.disable_reason = "CONNECTION_LIMIT";
       },
       {},
       {}},
      {"quota", [&](core::User& u) { u.sub_admin_id = quota_id; }, "SUB_ADMIN_QUOTA",
       "User disabled due to Sub-Admin quota exceeded"},
      // The reason of the hold that marked it stays.
      {"quota_no_balance",
       [&](core::User& u) {
         u.sub_admin_id = quota_id;
         u.disable_reason = "SUB_ADMIN_NO_BALANCE";
       },
       "SUB_ADMIN_NO_BALANCE",
       {}},
      // Off for a reason of its own: the owner's hold takes nothing over.
      {"quota_by_hand",
       [&](core::User& u) {
         u.sub_admin_id = quota_id;
         u.disabled_until = future;
         u.disable_reason = "GENERAL_DISABLE";
       },
       {},
       {}},
      {"quota_manual",
       [&](core::User& u) {
         u.sub_admin_id = quota_id;
         u.disabled_until = future;
         u.disable_reason = "MANUAL_DISABLE";
       },
       {},
       {}},
      {"open_sub_admin", [&](core::User& u) { u.sub_admin_id = open_id; }, {}, {}},
      {"missing_sub_admin", [](core::User& u) { u.sub_admin_id = 999; }, {}, {}},
      {"zero_sub_admin", [](core::User& u) { u.sub_admin_id = 0; }, {}, {}},
  };
  std::vector<Json> sessions;
  std::map<std::string, core::User> before;
  for (const DisableCase& c : cases) {
    before[c.name] = add_user(c.name, c.edit);
    sessions.push_back(ovpn(c.name, 100, 10));
  }

  Turn t = turn(sessions);
  std::map<std::string, core::UserLog> records;
  for (core::UserLog& row : audit()) records[row.username] = row;
  for (const DisableCase& c : cases) {
    SCOPED_TRACE(c.name);
    const core::User& old = before[c.name];
    const core::User row = stored(c.name);
    EXPECT_EQ(t.disabled.count(c.name) == 1, c.reason.has_value());
    EXPECT_EQ(row.disable_reason, c.reason ? c.reason : old.disable_reason);
    auto record = records.find(c.name);
    ASSERT_EQ(record != records.end(), c.details.has_value());
    if (c.details) {
      EXPECT_EQ(record->second.action_type, "AUTO_DISABLE");
      EXPECT_EQ(record->second.details, c.details);
      EXPECT_EQ(record->second.old_value, old.disable_reason);
      EXPECT_EQ(record->second.new_value, c.reason);
      EXPECT_EQ(record->second.performed_by, "System");
    }
    // A far-off end only where there was none, and never for a running ban.
    bool gets_end = c.details && !old.disabled_until && c.reason != "CONNECTION_LIMIT";
    EXPECT_EQ(row.disabled_until, gets_end ? ten_years() : old.disabled_until);
  }
}

TEST_P(AutoDisable, AnEndAlreadySetStaysEvenInThePast) {
  const DateTime long_ago{2024, 1, 1, 8};
  add_user("old", [&](core::User& u) {
    u.expiry_date = DateTime{2024, 2, 1};
    u.disabled_until = long_ago;
  });
  turn({ovpn("old", 1, 1)});
  EXPECT_EQ(stored("old").disable_reason, "EXPIRED");
  EXPECT_EQ(stored("old").disabled_until, long_ago);
}

TEST_P(AutoDisable, AConnectedUserGetsOneRecordAndATaskInEveryTick) {
  add_user("over", [](core::User& u) {
    u.data_limit = 1;
    u.data_limit_unit = "MB";
    u.download_bytes = 1048576;
  });
  set_connection_strike("over", {3, timeutil::now() - 700});
  const Json disable =
      Json::array({"disable_user_completely", Json::array({"over", "DATA_LIMIT_EXCEEDED"})});

  Turn first = turn({ovpn("over", 100, 10)});
  EXPECT_EQ(first.tasks, Json::array({disable}));
  EXPECT_EQ(first.changed, (std::set<std::string>{"over"}));
  EXPECT_EQ(audit().size(), 1u);
  // The disable writes the status when it runs; the connection limit does not run.
  EXPECT_FALSE(status("over"));

  timeutil::advance(12);
  Turn second = turn({ovpn("over", 200, 20)});
  EXPECT_EQ(second.tasks, Json::array({disable}));
  EXPECT_EQ(audit().size(), 1u);
  core::User row = stored("over");
  EXPECT_EQ(*row.download_bytes + *row.upload_bytes, 1048576 + 110);
  EXPECT_FALSE(status("over"));
  // The strike record was neither counted nor dropped.
  ASSERT_TRUE(connection_strike("over"));
  EXPECT_EQ(connection_strike("over")->count, 3);
}

// A user stored disabled for a reason no test gives (disabled by hand) that is still seen
// connected gets its sessions cut again in every tick; a disable that has run out does not.
TEST_P(AutoDisable, AUserStoredDisabledAndSeenConnectedIsCutInEveryTick) {
  add_user("held", [](core::User& u) {
    u.disable_reason = "GENERAL_DISABLE";
    u.disabled_until = timeutil::add_days(timeutil::now_local(), 3650);
  });
  add_user("over", [](core::User& u) {
    u.disable_reason = "GENERAL_DISABLE";
    u.disabled_until = timeutil::add_seconds(timeutil::now_local(), -60);
  });
  const Json cut = Json::array({"cut_disabled_user", Json::array({"held"})});
  EXPECT_EQ(turn({ovpn("held", 100, 10), ovpn("over", 100, 10)}).tasks, Json::array({cut}));
  timeutil::advance(12);
  EXPECT_EQ(turn({ovpn("held", 200, 20)}).tasks, Json::array({cut}));
  EXPECT_TRUE(audit().empty());
  EXPECT_EQ(stored("held").disable_reason, "GENERAL_DISABLE");
}

// An offline user gets its reason and record but no end: it is still on the servers until the
// held-user sweep takes it off.
TEST_P(AutoDisable, AnOfflineUserIsShownOffline) {
  add_user("offline", [](core::User& u) { u.expiry_date = DateTime{2024, 3, 1}; });
  // No session, but a traffic state entry: the tick still processes the user.
  set_traffic_state({{"offline", {{"main|openvpn|x", {{"rx", 1}, {"tx", 1}}}}}});
  Turn t = turn({});
  EXPECT_TRUE(t.tasks.empty());
  EXPECT_EQ(audit().size(), 1u);
  EXPECT_EQ(stored("offline").disable_reason, "EXPIRED");
  EXPECT_EQ(stored("offline").disabled_until, std::nullopt);
  ASSERT_TRUE(status("offline"));
  EXPECT_EQ(status("offline")->active, 0);
  EXPECT_EQ(status("offline")->last_update, timeutil::now());
}

TEST_P(AutoDisable, AUserWithOnlyGhostSessionsIsShownOffline) {
  add_user("idle", [](core::User& u) { u.expiry_date = DateTime{2024, 3, 1}; });
  turn({ovpn("idle", 100, 10)});
  users::set_user_live_status("idle", {5, 0});
  // The counters stand still for more than a minute: the session is a ghost.
  timeutil::advance(61);
  Turn t = turn({ovpn("idle", 100, 10)});
  EXPECT_TRUE(t.tasks.empty());
  ASSERT_TRUE(status("idle"));
  EXPECT_EQ(status("idle")->active, 0);
  EXPECT_EQ(status("idle")->last_update, timeutil::now());
}

TEST_P(AutoDisable, TheGrowthOfASubAdminsUsersFeedsItsSums) {
  allow_missing_sub_admins();
  const int64_t owner = add_sub_admin("reseller", true);
  add_user("a", [&](core::User& u) { u.sub_admin_id = owner; });
  add_user("b", [&](core::User& u) { u.sub_admin_id = owner; });
  add_user("orphan", [](core::User& u) { u.sub_admin_id = 999; });
  add_user("still", [&](core::User& u) { u.sub_admin_id = owner; });
  // First sightings set baselines only: nothing grew, no sums.
  Turn first = turn({ovpn("a", 100, 10), ovpn("b", 100, 10), ovpn("orphan", 100, 10)});
  EXPECT_TRUE(first.sums.empty());
  timeutil::advance(12);
  // The sums are fed before the tests: the flagged sub-admin's users count.
  Turn second = turn(
      {ovpn("a", 150, 15), ovpn("b", 300, 30), ovpn("orphan", 900, 90), ovpn("still", 100, 10)});
  // The sums are the users' download and upload: the server's bytes sent, then received.
  EXPECT_EQ(second.sums, (std::map<int64_t, std::pair<int64_t, int64_t>>{{owner, {25, 250}}}));
  EXPECT_EQ(second.disabled, (std::set<std::string>{"a", "b", "still"}));
}

TARVO_ON_BOTH_ENGINES(AutoDisable);

}  // namespace
}  // namespace tarvo::traffic
