// The held-user sweep on both engines, run by its row of the job table when the one clock has
// moved one period: users held by their time, their data or their held-off sub-admin that no
// session brought before the tick are taken off the main server (OpenVPN per-client file, L2TP
// and Cisco lines, wg1 peer) and their node is told to drop them, once; users that another road
// owns are left alone; a renewal brings one back.
#include "users/traffic/held_sweep.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>

#include "app/job_table.hpp"
#include "app/scheduler.hpp"
#include "base/exec.hpp"
#include "protocols/l2tp_cisco/cisco_ocpasswd.hpp"
#include "protocols/l2tp_cisco/l2tp_secrets.hpp"
#include "protocols/wireguard/wg1/peers_store.hpp"
#include "support/eventually.hpp"
#include "users/enable.hpp"
#include "users/enable_fixture.hpp"
#include "users/sub_admin_rows.hpp"

namespace tarvo::traffic {
namespace {

using pyjson::Json;
using timeutil::DateTime;

// A wg1 key of the user's own: its name padded to the 44 characters of a key.
std::string wg1_key_of(const std::string& name) {
  std::string key = name + std::string(43 - name.size(), 'A');
  return key.substr(0, 43) + "=";
}

class HeldSweepTest : public users::testing::UserEnableTest {
 protected:
  void SetUp() override {
    UserEnableTest::SetUp();
    if (IsSkipped()) return;
    block_in(163, 1, 101);
    node_id_ = node(0);
  }
  void TearDown() override {
    if (scheduler_) scheduler_->shutdown();
    scheduler_.reset();
    UserEnableTest::TearDown();
  }

  // A user on every protocol of the main server, its node 0, with its files in place there.
  void on_servers(const std::string& name, const std::function<void(core::User&)>& edit = {}) {
    user(name, std::to_string(node_id_), [&](core::User& u) {
      u.enable_l2tp = true;
      u.l2tp_password = "l2tp-pass";
      u.enable_cisco = true;
      u.cisco_password = "cisco-pass";
      u.enable_wg1 = true;
      u.wg1_private_key = wg1_key_of(name + "p");
      u.wg1_public_key = wg1_key_of(name);
      u.wg1_ip = "10.201.0." + std::to_string(10 + peers_.size());
      if (edit) edit(u);
    });
    root().write("/etc/openvpn/server/ccd/" + name, "");
    ocpasswd_ += name + ":*:$6$x\n";
    chap_ += "\"" + name + "\" l2tpd \"l2tp-pass\" *\n";
    root().write(l2tp_cisco::CISCO_OCPASSWD_PATH, ocpasswd_);
    root().write(l2tp_cisco::L2TP_CHAP_SECRETS_PATH, chap_);
    peers_[name] = {{"public_key", wg1_key_of(name)},
                    {"allowed_ip", "10.201.0." + std::to_string(10 + peers_.size()) + "/32"}};
    wireguard::wg1_save_peers(peers_);
  }
  bool on_main_server(const std::string& name) {
    const bool ccd = root().exists("/etc/openvpn/server/ccd/" + name);
    const bool cisco =
        root().read(l2tp_cisco::CISCO_OCPASSWD_PATH).find(name + ":") != std::string::npos;
    const bool l2tp = root().read(l2tp_cisco::L2TP_CHAP_SECRETS_PATH).find("\"" + name + "\"") !=
                      std::string::npos;
    const bool wg1 = wireguard::wg1_load_peers().contains(name);
    EXPECT_TRUE(ccd == cisco && cisco == l2tp && l2tp == wg1)
        << name << ": ccd " << ccd << ", ocpasswd " << cisco << ", chap-secrets " << l2tp
        << ", wg1 " << wg1;
    return ccd || cisco || l2tp || wg1;
  }
  int64_t held_off_sub_admin(const std::string& name, bool active) {
    return users::testing::store_sub_admin(database(), name,
                                           [&](core::SubAdmin& row) {
                                             row.is_active = active;
                                             row.quota_exceeded = true;
                                           })
        .id;
  }

  bool ran(const std::string& line) {
    const std::vector<std::string> lines = standins_->lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // The job table's row on a scheduler of its own, added now.
  void schedule() {
    for (app::PeriodicJob& job : app::periodic_jobs(database(), client_)) {
      if (job.id != HELD_SWEEP_JOB_ID) continue;
      scheduler_ = std::make_unique<app::Scheduler>(threads_);
      scheduler_->add_job(
          job.id,
          [this, run = job.run] {
            run();
            ++runs_;
          },
          job.every);
    }
    ASSERT_TRUE(scheduler_);
  }
  // Moves the clock by the job's period and its longest jitter and waits for the run it makes.
  void one_period() {
    const int before = runs_;
    timeutil::advance(HELD_SWEEP_INTERVAL_SECONDS + HELD_SWEEP_JITTER_SECONDS);
    ASSERT_EQ(scheduler_->run_due(), 1u);
    ASSERT_TRUE(
        tarvo::testing::eventually([&] { return runs_ == before + 1; }, std::chrono::seconds(60)));
    settle();
  }
  // Every command node 0 received since `from` batches, none of which may serve a user again.
  std::vector<Json> node_commands_since(std::size_t from) {
    std::vector<Json> found;
    const std::vector<Json> all = batches(0);
    for (std::size_t b = from; b < all.size(); ++b) {
      for (const Json& command : all[b]) {
        EXPECT_NE(command["command"], "enable_user") << command.dump();
        EXPECT_NE(command["command"], "upload_ccd") << command.dump();
        EXPECT_NE(command.value("action", ""), "add") << command.dump();
        found.push_back(command);
      }
    }
    return found;
  }
  // The users that node 0 was told to drop (a "disable_user" command), since `from` batches.
  std::set<std::string> dropped_since(std::size_t from) {
    std::set<std::string> names;
    for (const Json& command : node_commands_since(from)) {
      if (command["command"] == "disable_user") names.insert(command.at("username"));
    }
    return names;
  }

  int64_t node_id_ = 0;
  Json peers_ = Json::object();
  std::string ocpasswd_, chap_;
  exec::ThreadPool threads_{1};
  std::unique_ptr<app::Scheduler> scheduler_;
  std::atomic<int> runs_{0};
};

TEST_P(HeldSweepTest, AHeldUserWithNoSessionIsTakenOffEveryServerOnceWithinTheMinute) {
  const DateTime now = timeutil::now_local();
  const int64_t held_off = held_off_sub_admin("seller", false);
  const int64_t still_busy = held_off_sub_admin("busy_seller", true);
  struct Case {
    std::string name;
    std::function<void(core::User&)> edit;
    std::optional<std::string> reason;   // the reason it is taken off with; none: left alone
    std::optional<std::string> details;  // its new "AUTO_DISABLE" record; none: no record
  };
  const std::vector<Case> cases = {
      // Never connected; its time runs out within the period.
      {"lapsed", [&](core::User& u) { u.expiry_date = timeutil::add_seconds(now, 20); }, "EXPIRED",
       "User disabled due to EXPIRED. Expiry date: 2024-03-20"},
      {"drained",
       [](core::User& u) {
         u.data_limit = 1;
         u.data_limit_unit = "MB";
         u.upload_bytes = 1048576;
       },
       "DATA_LIMIT_EXCEEDED", "User disabled due to DATA_LIMIT_EXCEEDED. Usage: 1 MB, Limit: 1 MB"},
      // The tick stored its reason while it was offline: no second record.
      {"ticked",
       [&](core::User& u) {
         u.expiry_date = timeutil::add_days(now, -1);
         u.disable_reason = "EXPIRED";
       },
       "EXPIRED", std::nullopt},
      {"owned", [&](core::User& u) { u.sub_admin_id = held_off; }, "SUB_ADMIN_QUOTA",
       "User disabled due to Sub-Admin quota exceeded"},
      // Left alone: within its time and data, already off, or its sub-admin's limits run has
      // yet to hold it off (and takes its users off then).
      {"fresh",
       [&](core::User& u) {
         u.expiry_date = timeutil::add_days(now, 1);
         u.data_limit = 1;
         u.upload_bytes = 1048575;
       },
       std::nullopt, std::nullopt},
      {"off",
       [&](core::User& u) {
         u.expiry_date = timeutil::add_days(now, -1);
         u.disable_reason = "MANUAL_DISABLE";
         u.disabled_until = timeutil::add_days(now, 3);
       },
       std::nullopt, std::nullopt},
      {"busy", [&](core::User& u) { u.sub_admin_id = still_busy; }, std::nullopt, std::nullopt},
  };
  std::map<std::string, std::optional<std::string>> reasons_before;
  for (const Case& c : cases) {
    on_servers(c.name, c.edit);
    reasons_before[c.name] = reload(c.name).disable_reason;
  }
  schedule();
  standins_->clear_calls();

  one_period();
  std::map<std::string, std::vector<core::UserLog>> records;
  for (core::UserLog& row : audit()) records[row.username].push_back(std::move(row));
  std::set<std::string> taken_off;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core::User row = reload(c.name);
    if (!c.reason) {
      EXPECT_TRUE(on_main_server(c.name));
      EXPECT_EQ(row.disable_reason, reasons_before[c.name]);
      EXPECT_EQ(records.count(c.name), 0u);
      continue;
    }
    taken_off.insert(c.name);
    EXPECT_FALSE(on_main_server(c.name));
    EXPECT_TRUE(ran("wg set wg1 peer " + wg1_key_of(c.name) + " remove"));
    EXPECT_EQ(row.disable_reason, c.reason);
    ASSERT_TRUE(row.disabled_until);
    EXPECT_GT(*row.disabled_until, timeutil::add_days(timeutil::now_local(), 3649));
    ASSERT_EQ(records[c.name].size(), c.details ? 1u : 0u);
    if (c.details) {
      EXPECT_EQ(records[c.name][0].action_type, "AUTO_DISABLE");
      EXPECT_EQ(records[c.name][0].details, c.details);
      EXPECT_EQ(records[c.name][0].new_value, c.reason);
    }
  }
  EXPECT_EQ(dropped_since(0), taken_off);

  // Taken off once: the next period finds nobody, and the node hears nothing more.
  const std::size_t sent = batches(0).size();
  standins_->clear_calls();
  one_period();
  EXPECT_EQ(batches(0).size(), sent);
  EXPECT_TRUE(standins_->calls("wg").empty());
  EXPECT_EQ(audit().size(), 3u);
}

// A renewal brings back a user that the sweep took off while it was offline, on the main server
// and its node, and the sweep leaves it alone from then on.
TEST_P(HeldSweepTest, ARenewalBringsBackAUserTakenOffWhileOffline) {
  on_servers("lapsed", [](core::User& u) {
    u.expiry_date = timeutil::add_seconds(timeutil::now_local(), -5);
  });
  schedule();
  one_period();
  ASSERT_FALSE(on_main_server("lapsed"));

  // What the renewal does: a new expiry with the disable cleared, then the enable.
  ASSERT_TRUE(accepted([](db::UnitOfWork& uow) {
    db::execute(
        uow,
        "UPDATE \"user\" SET expiry_date = :e, disabled_until = NULL, "
        "disable_reason = NULL WHERE username = :u",
        {{"e", timeutil::add_days(timeutil::now_local(), 30)}, {"u", std::string("lapsed")}});
  }));
  const std::size_t sent = batches(0).size();
  const users::EnableOutcome outcome =
      users::enable_user_outcome(database(), client_, nullptr, "lapsed");
  settle();
  EXPECT_TRUE(outcome.complete());
  EXPECT_FALSE(outcome.hold.holds());
  EXPECT_TRUE(root().exists("/etc/openvpn/server/ccd/lapsed"));
  EXPECT_NE(root().read(l2tp_cisco::CISCO_OCPASSWD_PATH).find("lapsed:"), std::string::npos);
  EXPECT_NE(root().read(l2tp_cisco::L2TP_CHAP_SECRETS_PATH).find("\"lapsed\""), std::string::npos);
  EXPECT_TRUE(wireguard::wg1_load_peers().contains("lapsed"));
  std::vector<std::string> names;
  const std::vector<std::string> all = command_names(0);
  names.assign(all.begin() + static_cast<std::ptrdiff_t>(sent), all.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"l2tp_single_action cisco_single_action wg1_peer_action",
                                      "upload_ccd enable_user"}));

  const std::size_t after = batches(0).size();
  one_period();
  EXPECT_TRUE(on_main_server("lapsed"));
  EXPECT_EQ(batches(0).size(), after);
}

// Users added under older rules (an older database, a restore) are taken off like any other. A
// user whose removal does not take everywhere is not stored as off: it stays held with no end,
// the log names it, and the next run takes it off once it can.
TEST_P(HeldSweepTest, EveryNameIsTakenOffAndAnUnfinishedRemovalIsTriedAgain) {
  const std::vector<std::string> odd = {"o'q", "sp ace", "\xda\xa9\xd8\xa7\xd8\xb1\xd8\xa8\xd8\xb1",
                                        "q\"d"};
  auto lapsed = [](core::User& u) {
    u.expiry_date = timeutil::add_days(timeutil::now_local(), -1);
  };
  for (const std::string& name : odd) on_servers(name, lapsed);
  on_servers("stuck", lapsed);
  // The place of its per-client file is a folder with a file in it: that removal fails.
  const std::string ccd = root().path("/etc/openvpn/server/ccd/stuck");
  std::filesystem::remove(ccd);
  root().write("/etc/openvpn/server/ccd/stuck/x", "");
  schedule();

  one_period();
  for (const std::string& name : odd) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(on_main_server(name));
    EXPECT_TRUE(reload(name).disabled_until.has_value());
  }
  const core::User stuck = reload("stuck");
  EXPECT_FALSE(stuck.disabled_until.has_value());
  EXPECT_EQ(stuck.disable_reason, "EXPIRED");
  EXPECT_EQ(root().read(l2tp_cisco::L2TP_CHAP_SECRETS_PATH).find("stuck"), std::string::npos);
  EXPECT_NE(panel_log().find("Held user stuck is not off every server yet"), std::string::npos);
  EXPECT_EQ(panel_log().find("User 'stuck' fully disabled."), std::string::npos);

  // Tried again on every run until it can go.
  one_period();
  EXPECT_FALSE(reload("stuck").disabled_until.has_value());
  std::filesystem::remove_all(ccd);
  one_period();
  EXPECT_TRUE(reload("stuck").disabled_until.has_value());
  EXPECT_FALSE(root().exists("/etc/openvpn/server/ccd/stuck"));
}

TARVO_ON_BOTH_ENGINES(HeldSweepTest);

}  // namespace
}  // namespace tarvo::traffic
