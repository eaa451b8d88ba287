// The end of the tick's database work on both engines: the sub-admins' totals, daily rows and
// wallets booked from the tick's sums, the flag with the marking of the users, a balance and a
// total changed elsewhere while the tick runs kept, and the commit before the state saves.
#include "users/traffic/sub_admin_accounting.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "core/model/audit.hpp"
#include "core/model/users.hpp"
#include "db/model.hpp"
#include "db/schema.hpp"
#include "support/db_engines.hpp"
#include "tick_fixture.hpp"
#include "users/sub_admin_rows.hpp"

namespace tarvo::traffic {
namespace {

using namespace testing;
using users::testing::store_sub_admin;
// Quotas and prices per GB are counted in this binary unit: a price of 1000 charges 500 for GiB /
// 2 bytes.
constexpr int64_t GiB = 1073741824;

// The daily rows book rx as the download and tx as the upload; totals, quotas and wallets use the
// sum of the two.
struct Sums {
  int64_t rx = 0;
  int64_t tx = 0;
};

// One tick's unit of work with the sub-admins loaded as the per-user preparation loads them.
struct Tick {
  Tick(db::Database& db, const std::map<int64_t, Sums>& sums) : uow(db) {
    // The write begins before the rows are read. On SQLite this takes the write lock, so no other
    // writer can get between the loading and the commit.
    uow.begin_write();
    for (const auto& [id, s] : sums) {
      // The aggregator keeps a pointer to the row inside sub_admin_map, so both lead to one copy.
      // The map's elements must therefore stay where they are while further ids are loaded. Each
      // id must exist, as the result is dereferenced unchecked.
      core::SubAdmin& row = ctx.sub_admin_map[id] = *core::sub_admins().get(uow, id);
      ctx.reseller_aggregator[id] = {s.rx, s.tx, &row};
    }
    // Any sub-admin in the sums marks the tick as changed, even with sums of zero. An empty map
    // leaves the flag off, and then nothing is committed.
    ctx.traffic_changed = !sums.empty();
  }
  void finish() {
    // The booking has to come first, since the second call commits the transaction and then saves
    // the state files.
    account_sub_admins(ctx, uow);
    finish_tick_database_work(ctx, uow);
  }
  TickContext ctx;
  db::UnitOfWork uow;
};

class SubAdminAccounting : public TickDatabaseTest {
 protected:
  int64_t sub_admin(const std::string& name, const std::function<void(core::SubAdmin&)>& edit) {
    return store_sub_admin(database(), name, edit).id;
  }
  // The result captures price and wallet by value, so it can be used after this call has returned,
  // also inside another edit that adds a quota.
  static std::function<void(core::SubAdmin&)> credit(double price, std::optional<double> wallet) {
    return [=](core::SubAdmin& s) {
      s.allocation_mode = "credit";
      s.price_per_gb = price;
      s.wallet_balance = wallet;
    };
  }
  // The allocation mode is left at its default here; no value and 0 both mean that there is no
  // limit.
  static std::function<void(core::SubAdmin&)> quota(std::optional<double> gb) {
    return [=](core::SubAdmin& s) { s.total_usage_quota_gb = gb; };
  }
  core::User user(const std::string& name, int64_t owner,
                  std::optional<std::string> reason = std::nullopt) {
    core::User row;
    row.username = name;
    row.sub_admin_id = owner;
    row.disable_reason = reason;
    db::UnitOfWork uow(database());
    core::users().insert(uow, row);
    uow.commit();
    // The row is returned after the insert so that a test can find it again by its id.
    return row;
  }
  void tick(const std::map<int64_t, Sums>& sums) {
    Tick t(database(), sums);
    t.finish();
  }
  // Each reader opens its own unit of work, so it sees what the tick has committed and not the
  // rows the tick held in memory.
  core::SubAdmin stored(int64_t id) {
    db::UnitOfWork uow(database());
    return *core::sub_admins().get(uow, id);
  }
  std::optional<std::string> reason(const std::string& name) {
    db::UnitOfWork uow(database());
    return core::users().first(uow, "WHERE username = :u", {{"u", name}})->disable_reason;
  }
  std::vector<core::SubAdminDailyUsage> daily(int64_t id) {
    db::UnitOfWork uow(database());
    return core::sub_admin_daily_usages().select(uow, "WHERE sub_admin_id = :s ORDER BY id",
                                                 {{"s", id}});
  }
  std::vector<core::UserLog> audit() {
    db::UnitOfWork uow(database());
    return core::user_logs().select(uow, "ORDER BY id");
  }
  // A log that was never written counts as empty. Within one test the log grows from tick to tick,
  // so a search must be for text that only one tick can have written.
  std::string panel_log() { return root().exists("/panel.log") ? root().read("/panel.log") : ""; }
};

TEST_P(SubAdminAccounting, ASumOfZeroBooksNothing) {
  // Even a used-up wallet is neither charged nor tested without traffic.
  int64_t broke = sub_admin("broke", credit(1000, 0));
  int64_t even = sub_admin("even", quota(1));
  user("b1", broke);
  // The second sub-admin's -GiB and GiB cancel out. The sum is tested before the size of each
  // direction, so even this negative rx is not logged.
  tick({{broke, {0, 0}}, {even, {-GiB, GiB}}});
  for (int64_t id : {broke, even}) {
    core::SubAdmin row = stored(id);
    EXPECT_EQ(row.total_data_used_bytes, 0);
    EXPECT_FALSE(row.quota_exceeded);
    EXPECT_TRUE(daily(id).empty());
  }
  EXPECT_EQ(stored(broke).wallet_balance, 0);
  EXPECT_EQ(reason("b1"), std::nullopt);
  EXPECT_TRUE(audit().empty());
  EXPECT_EQ(panel_log().find("Unusually"), std::string::npos);
}

TEST_P(SubAdminAccounting, SumsBeyondTheCycleCapAreLoggedAndBookedAsTheyAre) {
  struct Case {
    Sums sums;
    bool logged;
  };
  // The cap itself still passes without a line, and one byte more in either direction is logged. A
  // negative direction is logged too, even if the sum is positive: -5 and 105 book 100.
  const Case cases[] = {
      {{SANE_CYCLE_CAP, 0}, false},
      {{0, SANE_CYCLE_CAP}, false},
      {{SANE_CYCLE_CAP + 1, 0}, true},
      {{0, SANE_CYCLE_CAP + 1}, true},
      {{-5, 105}, true},
  };
  for (const Case& c : cases) {
    // The rows of earlier cases stay in the database, so the sums go into the name to keep it
    // unique.
    int64_t id = sub_admin("s" + std::to_string(c.sums.rx) + "_" + std::to_string(c.sums.tx),
                           [](core::SubAdmin& s) { s.total_data_used_bytes = 1000; });
    tick({{id, c.sums}});
    // The whole line is compared, id included, because the log still holds the lines of the cases
    // before.
    std::string line = "Unusually large/negative traffic delta for sub-admin " +
                       std::to_string(id) +
                       " (recorded as-is, matches the card): rx=" + std::to_string(c.sums.rx) +
                       ", tx=" + std::to_string(c.sums.tx) + "\n";
    EXPECT_EQ(panel_log().find(line) != std::string::npos, c.logged) << line;
    EXPECT_EQ(stored(id).total_data_used_bytes, 1000 + c.sums.rx + c.sums.tx);
    std::vector<core::SubAdminDailyUsage> rows = daily(id);
    ASSERT_EQ(rows.size(), 1u);
    // The directions are booked unclamped, so the last case leaves a daily download of -5.
    EXPECT_EQ(rows[0].download_bytes, c.sums.rx);
    EXPECT_EQ(rows[0].upload_bytes, c.sums.tx);
  }
}

TEST_P(SubAdminAccounting, ThePayAsYouGoWalletIsChargedPerGibibyteUntilItIsUsedUp) {
  // A quota far below the traffic: never tested in this mode.
  int64_t id = sub_admin("payg", [](core::SubAdmin& s) {
    credit(1000, 1500)(s);
    s.total_usage_quota_gb = 0.1;
  });
  int64_t null_wallet = sub_admin("nowallet", credit(1000, std::nullopt));
  user("p1", id);
  // Half a GiB at 1000 per GiB costs 500 and takes the wallet from 1500 to 1000. That is already
  // well over the quota of 0.1, yet the flag stays off.
  tick({{id, {GiB / 4, GiB / 4}}});
  EXPECT_DOUBLE_EQ(*stored(id).wallet_balance, 1000.0);
  EXPECT_FALSE(stored(id).quota_exceeded);

  // Exactly used up, and a wallet that reads back as null: both flagged.
  tick({{id, {GiB, 0}}, {null_wallet, {1, 0}}});
  core::SubAdmin row = stored(id);
  EXPECT_DOUBLE_EQ(*row.wallet_balance, 0.0);
  EXPECT_TRUE(row.quota_exceeded);
  // The total covers both ticks: half a GiB from the first and a whole one from the second, which
  // cost the remaining 1000.
  EXPECT_EQ(row.total_data_used_bytes, GiB / 2 + GiB);
  EXPECT_EQ(reason("p1"), "SUB_ADMIN_NO_BALANCE");
  EXPECT_TRUE(stored(null_wallet).quota_exceeded);
  // The missing wallet stays null; the charge does not turn it into a negative number.
  EXPECT_EQ(stored(null_wallet).wallet_balance, std::nullopt);
}

TEST_P(SubAdminAccounting, TheQuotaFlagsFromItsExactByteCount) {
  int64_t shy = sub_admin("shy", quota(10.50));
  int64_t at = sub_admin("at", quota(10.50));
  // Credit at price 0 counts against its quota.
  int64_t free_credit = sub_admin("free", [](core::SubAdmin& s) {
    credit(0, 5)(s);
    s.total_usage_quota_gb = 1;
    s.total_data_used_bytes = GiB - 10;
  });
  int64_t no_quota = sub_admin("open", quota(std::nullopt));
  int64_t zero_quota = sub_admin("zero", quota(0));
  user("shy1", shy);
  user("at1", at);
  // 10.5 GiB in whole numbers is 11274289152 bytes. The first sub-admin ends one byte below it and
  // is not flagged; the second reaches it exactly and is.
  int64_t exact = GiB * 21 / 2;
  tick({{shy, {exact - 101, 100}},
        {at, {exact - 100, 100}},
        {free_credit, {6, 4}},
        {no_quota, {exact, 0}},
        {zero_quota, {exact, 0}}});
  EXPECT_FALSE(stored(shy).quota_exceeded);
  EXPECT_EQ(reason("shy1"), std::nullopt);
  EXPECT_TRUE(stored(at).quota_exceeded);
  EXPECT_EQ(reason("at1"), "SUB_ADMIN_QUOTA");
  EXPECT_TRUE(stored(free_credit).quota_exceeded);
  EXPECT_DOUBLE_EQ(*stored(free_credit).wallet_balance, 5.0);
  // Neither a missing quota nor one of 0 sets a limit, so 10.5 GiB flags nobody here.
  EXPECT_FALSE(stored(no_quota).quota_exceeded);
  EXPECT_FALSE(stored(zero_quota).quota_exceeded);
}

TEST_P(SubAdminAccounting, AFlaggedSubAdminsUsersAreMarkedButThoseOffForTheirOwnReasonsKept) {
  int64_t id = sub_admin("flag", quota(1));
  int64_t other = sub_admin("other", quota(std::nullopt));
  user("free", id);
  // This reason came from the sub-admin's account and not from the user, so the new flag replaces
  // it with its own.
  user("held", id, "SUB_ADMIN_NO_BALANCE");
  // Reasons that belong to the user must survive. If they were overwritten, the record of why the
  // user was off would be lost.
  const std::vector<std::string> own = {
      "EXPIRED",          "MANUAL_DISABLE",           "GENERAL_DISABLE",
      "CONNECTION_LIMIT", "CONNECTION_LIMIT_PENALTY", "DATA_LIMIT_EXCEEDED"};
  for (const std::string& r : own) user("own_" + r, id, r);
  user("elsewhere", other);
  Tick t(database(), {{id, {GiB, 0}}});
  t.finish();
  // The change is announced once for the whole sub-admin, by a key made of "SUB_" and the id, and
  // not by the names of the users.
  EXPECT_TRUE(t.ctx.users_changed_in_db.count("SUB_" + std::to_string(id)));
  EXPECT_EQ(reason("free"), "SUB_ADMIN_QUOTA");
  EXPECT_EQ(reason("held"), "SUB_ADMIN_QUOTA");
  for (const std::string& r : own) EXPECT_EQ(reason("own_" + r), r);
  EXPECT_EQ(reason("elsewhere"), std::nullopt);
  std::vector<core::UserLog> logs = audit();
  // There is one entry for each user whose reason changed, in the order the users were stored. The
  // six kept users and the other sub-admin's user leave none.
  ASSERT_EQ(logs.size(), 2u);
  const char* names[] = {"free", "held"};
  for (size_t i = 0; i < logs.size(); ++i) {
    EXPECT_EQ(logs[i].username, names[i]);
    EXPECT_EQ(logs[i].action_type, "AUTO_DISABLE");
    EXPECT_EQ(logs[i].details, "User disabled due to SUB_ADMIN_QUOTA");
    EXPECT_EQ(logs[i].old_value, std::nullopt);
    EXPECT_EQ(logs[i].new_value, "SUB_ADMIN_QUOTA");
    EXPECT_EQ(logs[i].performed_by, "System");
  }

  // Already flagged: still counted (and charged), but nobody is marked again.
  db::UnitOfWork uow(database());
  // The mark is cleared by hand so that a second marking would be visible; left in place, the
  // reason would look the same either way.
  db::execute(uow, "UPDATE \"user\" SET disable_reason = NULL WHERE username = 'free'");
  uow.commit();
  // This one starts out flagged with a wallet below zero. One GiB at 1000 takes it from -5 to
  // -1005, so the flag stops the marking and not the charge.
  int64_t broke = sub_admin("broke", [](core::SubAdmin& s) {
    credit(1000, -5)(s);
    s.quota_exceeded = true;
  });
  user("broke1", broke);
  tick({{id, {GiB, 0}}, {broke, {GiB, 0}}});
  EXPECT_EQ(stored(id).total_data_used_bytes, 2 * GiB);
  EXPECT_DOUBLE_EQ(*stored(broke).wallet_balance, -1005.0);
  EXPECT_EQ(daily(broke).size(), 1u);
  EXPECT_EQ(reason("free"), std::nullopt);
  EXPECT_EQ(reason("broke1"), std::nullopt);
  // Still the two entries of the first tick: marking happens only when the flag goes from off to
  // on.
  EXPECT_EQ(audit().size(), 2u);
}

TEST_P(SubAdminAccounting, EachLocalDayHasItsOwnDailyRow) {
  int64_t id = sub_admin("days", quota(std::nullopt));
  tick({{id, {100, 10}}});
  // The same local day again: these sums are added to the existing row (100 + 50 and 10 + 5) and
  // no second row is made.
  tick({{id, {50, 5}}});
  // 12:00 in Tehran: midnight is 12 hours away.
  timeutil::advance(12 * 3600);
  tick({{id, {7, 3}}});
  std::vector<core::SubAdminDailyUsage> rows = daily(id);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].usage_date, (timeutil::Date{2024, 3, 20}));
  EXPECT_EQ(rows[0].download_bytes, 150);
  EXPECT_EQ(rows[0].upload_bytes, 15);
  EXPECT_EQ(rows[1].usage_date, (timeutil::Date{2024, 3, 21}));
  EXPECT_EQ(rows[1].download_bytes, 7);
  EXPECT_EQ(rows[1].upload_bytes, 3);
  // The running total knows no days: 110 + 55 + 10 = 175.
  EXPECT_EQ(stored(id).total_data_used_bytes, 175);
}

TEST_P(SubAdminAccounting, WithoutAChangeNothingIsCommitted) {
  int64_t id = sub_admin("idle", quota(std::nullopt));
  core::User row = user("idle1", id);
  Tick t(database(), {});
  // A write is queued although the tick has no traffic. It must not reach the database, because
  // finishing without a change skips the commit.
  t.ctx.user_row_writes.set(row, "notes", std::string("pending"));
  t.finish();
  db::UnitOfWork uow(database());
  EXPECT_EQ(core::users().get(uow, row.id)->notes, std::nullopt);
  EXPECT_FALSE(root().exists(core::TRAFFIC_STATE_FILE));
  EXPECT_FALSE(root().exists(core::NODE_TRAFFIC_STATE_FILE));
}

// A write committed by another unit of work after the tick loaded its rows. On SQLite it waits
// for the tick's write lock and so lands after the tick's commit; on PostgreSQL it lands first.
class SubAdminConcurrency : public SubAdminAccounting {
 protected:
  // Runs `sql` from another unit of work while the tick has loaded its rows, then ends the tick.
  void tick_beside(const std::map<int64_t, Sums>& sums, const std::string& sql) {
    // The rows are loaded before the other thread starts, so the tick works from values that the
    // other write makes out of date.
    Tick t(database(), sums);
    std::thread other([&] {
      EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) {
        uow.begin_write();
        db::execute(uow, sql);
      }));
    });
    // PostgreSQL lets the other write commit while the tick is open, so it is waited for here to
    // fix the order. On SQLite it is blocked by the lock the tick holds, and waiting before
    // finish() would leave the two waiting for each other.
    if (engine() == db::Engine::postgres) other.join();
    t.finish();
    if (other.joinable()) other.join();
  }
};

TEST_P(SubAdminConcurrency, ATopUpDuringTheTickAndTheChargeBothCount) {
  int64_t id = sub_admin("payg", credit(1000, 1000));
  tick_beside({{id, {GiB / 2, 0}}},
              "UPDATE sub_admin SET wallet_balance = wallet_balance + 300 WHERE username = 'payg'");
  // 1000 + 300 - 500 = 800 in either order, because the charge is taken from the stored balance.
  // Writing back the loaded 1000 less 500 would lose the top-up on PostgreSQL.
  EXPECT_DOUBLE_EQ(*stored(id).wallet_balance, 800.0);
}

TEST_P(SubAdminConcurrency, ATotalRecountedDuringTheTickIsKept) {
  // The quota test still reads the loaded total plus the tick's sum.
  int64_t id = sub_admin("recount", [](core::SubAdmin& s) {
    s.total_usage_quota_gb = 1;
    s.total_data_used_bytes = GiB - 100;
  });
  tick_beside({{id, {60, 40}}},
              "UPDATE sub_admin SET total_data_used_bytes = 5000 WHERE username = 'recount'");
  core::SubAdmin row = stored(id);
  // On PostgreSQL the recount lands first and the tick adds its 100 to it. On SQLite the recount
  // comes after the commit and replaces the total.
  EXPECT_EQ(row.total_data_used_bytes, engine() == db::Engine::postgres ? 5100 : 5000);
  // The loaded GiB - 100 plus 60 + 40 reaches the quota of 1 GiB exactly, so the flag is set
  // although the stored total is only about 5000.
  EXPECT_TRUE(row.quota_exceeded);
}

TEST_P(SubAdminAccounting, TheStateFilesFollowTheCommitEachOnlyWhenItChanged) {
  struct Case {
    bool state;
    bool nodes;
  };
  for (Case c : {Case{true, false}, Case{false, true}, Case{true, true}}) {
    // Files left by the round before would hide a save that did not happen, so both are removed
    // first.
    std::filesystem::remove(root().path(core::TRAFFIC_STATE_FILE));
    std::filesystem::remove(root().path(core::NODE_TRAFFIC_STATE_FILE));
    set_traffic_state({{"u", Json::object()}});
    set_node_totals({{"node_1", {{"total_rx", 1}, {"total_tx", 2}}}});
    Tick t(database(), {});
    // There are no sums here, so the flag is set by hand; without it finish() would stop before
    // the commit and the saves.
    t.ctx.traffic_changed = true;
    t.ctx.state_file_needs_save = c.state;
    t.ctx.node_state_file_needs_save = c.nodes;
    t.finish();
    EXPECT_EQ(root().exists(core::TRAFFIC_STATE_FILE), c.state);
    EXPECT_EQ(root().exists(core::NODE_TRAFFIC_STATE_FILE), c.nodes);
  }
  EXPECT_EQ(root().read(core::NODE_TRAFFIC_STATE_FILE),
            R"({"node_1": {"total_rx": 1, "total_tx": 2}})");

  // A commit that fails saves neither file.
  std::filesystem::remove(root().path(core::TRAFFIC_STATE_FILE));
  std::filesystem::remove(root().path(core::NODE_TRAFFIC_STATE_FILE));
  core::User row = user("broken", sub_admin("s", quota(std::nullopt)));
  Tick t(database(), {});
  t.ctx.traffic_changed = true;
  t.ctx.state_file_needs_save = true;
  t.ctx.node_state_file_needs_save = true;
  // The unknown column makes the database refuse the queued write, so finish() throws before the
  // saves. Files saved then would hold readings whose traffic was never booked.
  t.ctx.user_row_writes.set(row, "no_such_column", int64_t{1});
  EXPECT_ANY_THROW(t.finish());
  EXPECT_FALSE(root().exists(core::TRAFFIC_STATE_FILE));
  EXPECT_FALSE(root().exists(core::NODE_TRAFFIC_STATE_FILE));
}

TARVO_ON_BOTH_ENGINES(SubAdminAccounting);
// The derived fixture needs its own line: a TEST_P runs only for the class it names, once that
// class is instantiated.
TARVO_ON_BOTH_ENGINES(SubAdminConcurrency);

}  // namespace
}  // namespace tarvo::traffic
