// The user side of the tick's commit on both engines: counters added in the database, a reset
// committed while the tick runs kept, and a tick failing after its deltas putting back the
// baselines and node totals of the users it did not commit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/log.hpp"
#include "core/model/audit.hpp"
#include "core/model/users.hpp"
#include "db/schema.hpp"
#include "support/db_engines.hpp"
#include "tick_fixture.hpp"
#include "users/traffic/delta_apply.hpp"
#include "users/traffic/tick_commit.hpp"
#include "users/traffic/user_activity.hpp"
#include "users/traffic/user_prepare.hpp"

namespace tarvo::traffic {
namespace {

using namespace testing;
using Counters = std::pair<int64_t, int64_t>;

class TickCommit : public TickDatabaseTest {
 protected:
  void SetUp() override {
    TickDatabaseTest::SetUp();
    if (IsSkipped()) return;
    for (const char* name : {"alice", "bob"}) add_user(name, 10000);
  }
  void add_user(const std::string& name, int64_t download_bytes = 0) {
    core::User row;
    row.username = name;
    row.download_bytes = download_bytes;
    db::UnitOfWork uow(database());
    core::users().insert(uow, row);
    uow.commit();
  }
  // The tick's accounting over these sessions, up to (not including) its commit.
  void run(TickContext& ctx, db::UnitOfWork& uow, const std::vector<Json>& raws,
           const std::function<void(UserTick&)>& after_user = {}) {
    MergedSessions m = merged(raws, cache);
    ASSERT_TRUE(prepare_tick_users(ctx, uow, m.user_sessions_map));
    for (TickUser& user : ctx.user_objs) {
      UserTick ut = begin_user(ctx, user, sessions_of(m, user.username), cache);
      apply_user_deltas(ctx, ut, usage_of(m, ut.username));
      if (after_user) after_user(ut);
    }
  }
  // alice and bob grow again and are both disabled, each with an audit record, up to the commit.
  void run_disabling_both(TickContext& ctx, db::UnitOfWork& uow) {
    run(ctx, uow, {ovpn("alice", 150, 1500, "node_3"), ovpn("bob", 260, 2600, "node_3")},
        [&](UserTick& ut) {
          log_tick_user_action(ctx, ut.username, "AUTO_DISABLE", "limit of " + ut.username);
          ctx.user_row_writes.set(*ut.user, "disable_reason", std::string("DATA_LIMIT_EXCEEDED"));
        });
  }
  // A whole tick that commits.
  void committed_tick(const std::vector<Json>& raws) {
    TickContext ctx;
    db::UnitOfWork uow(database());
    run(ctx, uow, raws);
    commit_tick_changes(ctx, uow);
    timeutil::advance(12);
  }
  std::pair<int64_t, int64_t> counters(const std::string& name) {
    db::UnitOfWork uow(database());
    core::User row = *core::users().first(uow, "WHERE username = :u", {{"u", name}});
    return {row.download_bytes.value_or(-1), row.upload_bytes.value_or(-1)};
  }
  SessionActivityCache cache;
};

TEST_P(TickCommit, TheCommitAddsTheDeltas) {
  // The readers' counters are the server's: what it sent is the user's download.
  committed_tick({ovpn("alice", 100, 1000), ovpn("bob", 200, 2000, "node_3")});
  committed_tick({ovpn("alice", 150, 1500), ovpn("bob", 260, 2600, "node_3")});
  EXPECT_EQ(counters("alice"), (Counters{10500, 50}));
  EXPECT_EQ(counters("bob"), (Counters{10600, 60}));
  EXPECT_EQ(node_totals(), (Json{{"node_3", {{"total_rx", 600}, {"total_tx", 60}}}}));
}

TEST_P(TickCommit, AFailedTickPutsTheBaselinesBack) {
  committed_tick({ovpn("alice", 1000, 100), ovpn("bob", 2000, 200, "node_3")});
  set_node_totals({{"node_4", {{"total_rx", 1}, {"total_tx", 1}}}});
  Json state_before = traffic_state();
  Json totals_before = node_totals();
  {
    TickContext ctx;
    db::UnitOfWork uow(database());
    run(ctx, uow, {ovpn("alice", 1500, 150), ovpn("bob", 2600, 260, "node_3")});
    EXPECT_NE(traffic_state(), state_before);
    // The tick fails before its commit: the unit of work goes without committing.
    uow.release();
    put_back_uncommitted(ctx);
  }
  EXPECT_EQ(traffic_state(), state_before);
  EXPECT_EQ(node_totals(), totals_before);
  EXPECT_EQ(counters("alice").first, 10000);

  // The next tick counts the bytes of the failed one.
  timeutil::advance(12);
  committed_tick({ovpn("alice", 1600, 160), ovpn("bob", 2600, 260, "node_3")});
  EXPECT_EQ(counters("alice"), (Counters{10060, 600}));
  EXPECT_EQ(counters("bob"), (Counters{10060, 600}));
  EXPECT_EQ(node_totals()["node_3"], (Json{{"total_rx", 60}, {"total_tx", 600}}));
}

TEST_P(TickCommit, APutBackRestoresEachUsersEntryWhereverTheStateHasItNow) {
  add_user("carol");
  committed_tick({ovpn("alice", 1000, 100), ovpn("bob", 2000, 200)});
  Json before = traffic_state();
  {
    TickContext ctx;
    db::UnitOfWork uow(database());
    // carol's first session began after the last reading and counts from zero: she had no
    // entry before this tick.
    ctx.previous_reading = timeutil::now() - 12;
    Json carol = ovpn("carol", 50, 5);
    carol["connected_at"] = timeutil::now();
    run(ctx, uow, {ovpn("alice", 1500, 150), ovpn("bob", 2600, 260), carol});
    // Meanwhile another writer drops bob's entry and adds one of its own.
    Json state = traffic_state();
    state.erase("bob");
    state["dave"] = Json::object();
    set_traffic_state(state);
    uow.release();
    put_back_uncommitted(ctx);
  }
  // alice where she was, carol gone, bob back at the end after dave.
  Json expected = Json::object();
  expected["alice"] = before["alice"];
  expected["dave"] = Json::object();
  expected["bob"] = before["bob"];
  EXPECT_EQ(traffic_state().dump(), expected.dump());
}

TEST_P(TickCommit, AFailedTickLeavesTheStateFileByteForByteAsItFoundIt) {
  add_user("carol");
  committed_tick({ovpn("alice", 1000, 100)});
  // alice: her session's reading (overwritten), one of a session gone long ago and a
  // hand-edited one (both dropped), a recent one of a session gone (kept as it is); bob: a
  // value that is no object; carol: none.
  Json state = traffic_state();
  const double now = timeutil::now();
  state["alice"]["alice|main|openvpn|old"] = {
      {"rx", 1}, {"tx", 2}, {"last_seen", now - 700.25}, {"server_id", "main"}};
  state["alice"]["alice|main|openvpn|hand"] = {{"rx", "7"}, {"note", Json::array({1})}};
  state["alice"]["alice|main|openvpn|recent"] = {
      {"rx", 3}, {"tx", 4}, {"last_seen", now - 100.5}, {"server_id", " node_9 "}};
  state["bob"] = Json::array({1, "x"});
  set_traffic_state(state);
  core::save_traffic_state();
  const std::string before = root().read(core::TRAFFIC_STATE_FILE);
  {
    TickContext ctx;
    db::UnitOfWork uow(database());
    // The new sessions began after the last reading and count from zero.
    ctx.previous_reading = timeutil::now() - 12;
    auto fresh = [&](Json raw, const char* v_ip) {
      raw["v_ip"] = v_ip;
      raw["session_id"] = v_ip;
      raw["connected_at"] = timeutil::now();
      return raw;
    };
    run(ctx, uow,
        {ovpn("alice", 1500, 150), fresh(ovpn("alice", 50, 5), "10.8.0.20"),
         fresh(ovpn("bob", 60, 6), "10.8.0.21"), fresh(ovpn("carol", 70, 7), "10.8.0.22")});
    const Json during = traffic_state();
    EXPECT_EQ(during["alice"].size(), 3u);  // her two sessions and the recent reading
    EXPECT_TRUE(during["bob"].is_object());
    EXPECT_TRUE(during.contains("carol"));
    uow.release();
    put_back_uncommitted(ctx);
  }
  core::save_traffic_state();
  EXPECT_EQ(root().read(core::TRAFFIC_STATE_FILE), before);
  EXPECT_EQ(counters("alice").first, 10000);
}

TEST_P(TickCommit, AnAuditRecordIsStoredByTheTicksCommitWithItsChangesOrNotAtAll) {
  committed_tick({ovpn("alice", 100, 1000, "node_3"), ovpn("bob", 200, 2000, "node_3")});
  auto records = [&] {
    db::UnitOfWork uow(database());
    std::vector<std::string> out;
    for (const core::UserLog& row : core::user_logs().select(uow, "ORDER BY id"))
      out.push_back(row.username + " " + row.action_type + " " + row.details.value_or("-"));
    return out;
  };
  auto tick = [&](bool commits) {
    TickContext ctx;
    db::UnitOfWork uow(database());
    run_disabling_both(ctx, uow);
    if (commits) {
      commit_tick_changes(ctx, uow);
      return;
    }
    uow.release();
    put_back_uncommitted(ctx);
  };
  // A tick that fails before its commit stores neither the reasons nor their records, and its
  // counters go back with it.
  const Json totals_before = node_totals();
  tick(false);
  EXPECT_THAT(records(), ::testing::IsEmpty());
  EXPECT_EQ(counters("alice").first, 10000);
  {
    db::UnitOfWork uow(database());
    EXPECT_EQ(core::users().count(uow, "WHERE disable_reason IS NULL"), 2);
  }
  EXPECT_EQ(node_totals(), totals_before);

  timeutil::advance(12);
  ::testing::internal::CaptureStdout();
  tick(true);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(records(), (std::vector<std::string>{"alice AUTO_DISABLE limit of alice",
                                                 "bob AUTO_DISABLE limit of bob"}));
  EXPECT_THAT(out,
              ::testing::HasSubstr("LOG SUCCESS: AUTO_DISABLE logged for user alice by System\n"
                                   "LOG SUCCESS: AUTO_DISABLE logged for user bob by System\n"));
  EXPECT_EQ(counters("alice").first, 10500);
  EXPECT_EQ(counters("bob").first, 10600);
  {
    db::UnitOfWork uow(database());
    EXPECT_EQ(core::users().count(uow, "WHERE disable_reason = 'DATA_LIMIT_EXCEEDED'"), 2);
  }
}

TEST_P(TickCommit, RecordsThatCannotBeWrittenAreLeftOutAndTheChangesCommitted) {
  committed_tick({ovpn("alice", 100, 1000, "node_3"), ovpn("bob", 200, 2000, "node_3")});
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
    if (engine() == db::Engine::postgres) {
      db::execute(uow,
                  "CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION "
                  "'audit refused'; END $$ LANGUAGE plpgsql");
      db::execute(uow,
                  "CREATE TRIGGER refuse BEFORE INSERT ON user_logs FOR EACH ROW EXECUTE "
                  "FUNCTION refuse()");
    } else {
      db::execute(uow,
                  "CREATE TRIGGER refuse BEFORE INSERT ON user_logs BEGIN SELECT "
                  "RAISE(ABORT, 'audit refused'); END");
    }
  }));
  TickContext ctx;
  db::UnitOfWork uow(database());
  run_disabling_both(ctx, uow);
  ::testing::internal::CaptureStdout();
  commit_tick_changes(ctx, uow);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // As one audit write that fails: reported, and the tick's own changes committed without it.
  EXPECT_THAT(out, ::testing::HasSubstr("LOG CRITICAL ERROR: "));
  EXPECT_THAT(out, ::testing::HasSubstr("audit refused"));
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("LOG SUCCESS")));
  EXPECT_EQ(counters("alice").first, 10500);
  EXPECT_EQ(counters("bob").first, 10600);
  db::UnitOfWork check(database());
  EXPECT_EQ(core::users().count(check, "WHERE disable_reason = 'DATA_LIMIT_EXCEEDED'"), 2);
  EXPECT_EQ(core::user_logs().count(check, ""), 0);
}

TEST_P(TickCommit, AResetCommittedDuringTheTickIsKept) {
  committed_tick({ovpn("alice", 100, 1000)});
  TickContext ctx;
  db::UnitOfWork uow(database());
  run(ctx, uow, {ovpn("alice", 150, 1500)});
  // The operator's reset, after the tick loaded the row. On SQLite it waits for the tick's
  // write lock and so lands after the tick's commit.
  std::thread reset([&] {
    EXPECT_TRUE(accepted([](db::UnitOfWork& other) {
      other.begin_write();
      db::execute(other,
                  "UPDATE \"user\" SET download_bytes = 0, upload_bytes = 0 "
                  "WHERE username = 'alice'");
    }));
  });
  if (engine() == db::Engine::postgres) reset.join();
  commit_tick_changes(ctx, uow);
  if (reset.joinable()) reset.join();
  auto expected = engine() == db::Engine::postgres ? Counters{500, 50} : Counters{0, 0};
  EXPECT_EQ(counters("alice"), expected);
}

TARVO_ON_BOTH_ENGINES(TickCommit);

}  // namespace
}  // namespace tarvo::traffic
