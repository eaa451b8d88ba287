// The bulk re-enable run of a sub-admin: real enables against fake node agents on loopback (one
// of them failing) over two pages, one enable failing on the main server, and with a stand-in
// per-user step the pages, chunks and skips, the failure count with its retry marker, the stop
// once the sub-admin may not serve and the summary row.
#include "users/sub_admins/reenable_worker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/timeutil.hpp"
#include "core/model/audit.hpp"
#include "users/edit/user_edit.hpp"
#include "users/enable_fixture.hpp"
#include "users/sub_admin_rows.hpp"

namespace tarvo::users {
namespace {

using testing::HttpReply;
using testing::HttpRequest;
using testing::Json;
using Names = std::vector<std::string>;

constexpr const char* kWg1Private = "YGoKDDLKQXlnWiiI+0IuhPg4enMbdIhwrhUCqYVBS2g=";
constexpr const char* kWg1Public = "gO6YZT2MmnAQWLW+fuueZXcIOUIbU9JYQwU7C/2AcjI=";

std::string numbered(const std::string& prefix, int i) {
  return fmt::format("{}{:03}", prefix, i);
}

class SubAdminReenableWorkerTest : public testing::UserEnableTest {
 protected:
  void SetUp() override {
    UserEnableTest::SetUp();
    clear_sub_admin_reenable_failures();
  }
  void TearDown() override {
    clear_sub_admin_reenable_failures();
    UserEnableTest::TearDown();
  }
  int64_t sub_admin(const std::string& name, bool serving = true) {
    return testing::store_sub_admin(database(), name,
                                    [&](core::SubAdmin& s) { s.is_active = serving; })
        .id;
  }
  // Users of `owner` stored in one go, disabled with `reason` until a year ahead.
  Names owned(int64_t owner, const Names& names,
              std::optional<std::string> reason = "SUB_ADMIN_QUOTA",
              const std::function<void(core::User&)>& edit = {}) {
    std::vector<core::User> rows;
    for (const std::string& name : names) {
      core::User& u = rows.emplace_back();
      u.username = name;
      u.sub_admin_id = owner;
      u.disable_reason = reason;
      u.disabled_until = until_;
      if (edit) edit(u);
    }
    db::UnitOfWork uow(database());
    core::users().insert_many(uow, rows);
    uow.commit();
    return names;
  }
  Names marked(int64_t owner, int n, const std::string& prefix = "m",
               const std::function<void(core::User&)>& edit = {}) {
    Names names;
    for (int i = 0; i < n; ++i) names.push_back(numbered(prefix, i));
    return owned(owner, names, "SUB_ADMIN_QUOTA", edit);
  }
  std::vector<std::string> summaries() {
    db::UnitOfWork uow(database());
    std::vector<std::string> details;
    for (const core::SubAdminLog& row : core::sub_admin_logs().select(uow, "ORDER BY id")) {
      EXPECT_EQ(row.action_type, "REENABLE_USERS");
      details.push_back(row.sub_admin_username + ": " + row.details.value_or(""));
    }
    return details;
  }
  std::vector<std::string> progress_lines() {
    std::vector<std::string> lines;
    std::string log = panel_log();
    for (size_t at = log.find("SubAdminReenable: sub-admin "); at != std::string::npos;
         at = log.find("SubAdminReenable: sub-admin ", at + 1)) {
      lines.push_back(log.substr(at, log.find('\n', at) - at));
    }
    return lines;
  }
  // Clears the user's disable state as the enable's database step does.
  void clear_reason(const std::string& name) {
    ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
      db::execute(uow,
                  "UPDATE \"user\" SET disable_reason = NULL, disabled_until = NULL "
                  "WHERE username = :u",
                  {{"u", name}});
    }));
  }
  // A stand-in step: records the call order and the most steps at once, and answers `ok`.
  ReenableCall recording(std::function<bool(const std::string&)> ok = {}) {
    return [this, ok](const ReenableItem& item) {
      int now = ++in_flight_;
      {
        std::lock_guard lock(mutex_);
        most_at_once_ = std::max(most_at_once_, now);
        called_.push_back(item.username);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      bool result = ok ? ok(item.username) : true;
      --in_flight_;
      return result;
    };
  }
  Names called() {
    std::lock_guard lock(mutex_);
    return called_;
  }

  timeutil::DateTime until_ = timeutil::add_days(timeutil::now_local(), 365);
  std::mutex mutex_;
  Names called_;
  std::atomic<int> in_flight_{0};
  int most_at_once_ = 0;
};

TEST_P(SubAdminReenableWorkerTest, RealEnablesOverTwoPagesDespiteAFailingAgent) {
  block(253);
  int64_t healthy = node(0);
  int64_t failing = node(1);
  listen(1, [](const HttpRequest&) { return HttpReply::json(R"({"error": "down"})", 500); });
  std::string both = std::to_string(healthy) + "," + std::to_string(failing);
  int64_t owner = sub_admin("res");
  Names names = marked(owner, 205, "r", [&](core::User& u) {
    u.allowed_nodes = both;
    if (u.username != "r150") return;
    u.enable_wg1 = true;
    u.wg1_private_key = kWg1Private;
    u.wg1_public_key = kWg1Public;
    u.wg1_ip = "10.201.0.5";
  });
  // The one wg1 user cannot be added on the main server: its enable fails after the database
  // step cleared its reason.
  standins_->reply_to("wg", {"set", "wg1", "peer", kWg1Public},
                      {.status = 1, .err = "Unable to modify interface"});

  ASSERT_TRUE(
      schedule_sub_admin_reenable(owner, sub_admin_reenable_body(database(), client_, nullptr)));
  ASSERT_TRUE(tarvo::testing::eventually([] { return sub_admin_reenables_running().empty(); },
                                         std::chrono::seconds(240)));
  settle();

  std::set<std::string> told;
  for (const Json& batch : batches(0)) {
    for (const Json& command : batch) {
      if (command.at("command") == "enable_user") told.insert(command.at("username"));
    }
  }
  for (const std::string& name : names) {
    core::User row = reload(name);
    if (name == "r150") {
      // The retry marker is back, with one failure counted.
      EXPECT_EQ(row.disable_reason, "SUB_ADMIN_QUOTA");
      EXPECT_EQ(row.disabled_until, until_);
      EXPECT_EQ(sub_admin_reenable_failures(name), 1);
      EXPECT_FALSE(told.contains(name));
      continue;
    }
    EXPECT_EQ(row.disable_reason, std::nullopt) << name;
    EXPECT_EQ(row.disabled_until, std::nullopt) << name;
    EXPECT_EQ(sub_admin_reenable_failures(name), 0) << name;
    EXPECT_TRUE(told.contains(name)) << name;
  }
  EXPECT_GT(requests(1), 0u);
  EXPECT_EQ(progress_lines(),
            (std::vector<std::string>{
                fmt::format("SubAdminReenable: sub-admin {} progress: 199 enabled, 1 failed, "
                            "0s elapsed.",
                            owner),
                fmt::format("SubAdminReenable: sub-admin {} progress: 204 enabled, 1 failed, "
                            "0s elapsed.",
                            owner)}));
  EXPECT_EQ(summaries(), (std::vector<std::string>{
                             "res: Re-enabled 204 user(s) in background (1 failed, will retry)."}));
}

TEST_P(SubAdminReenableWorkerTest, PagesOf200AndChunksOf25PassOverSkippedRows) {
  int64_t owner = sub_admin("res");
  int64_t other = sub_admin("else");
  // Rows the cursor passes but no enable takes: past their own expiry (exactly now), over their
  // own data limit (1 MB used of 1 MB).
  owned(owner, {"expired"}, "SUB_ADMIN_EXPIRED",
        [](core::User& u) { u.expiry_date = timeutil::now_local(); });
  owned(owner, {"full"}, "SUB_ADMIN_DISABLED", [](core::User& u) {
    u.data_limit = 1;
    u.data_limit_unit = "MB";
    u.download_bytes = 1048000;
    u.upload_bytes = 576;
  });
  // Never selected.
  owned(owner, {"limited"}, "SUB_ADMIN_LIMIT");
  owned(owner, {"manual"}, "MANUAL_DISABLE");
  owned(owner, {"banned"}, "CONNECTION_LIMIT");
  owned(owner, {"enabled"}, std::nullopt);
  owned(other, {"foreign"});
  const char* reasons[] = {"SUB_ADMIN_DISABLED", "SUB_ADMIN_QUOTA", "SUB_ADMIN_EXPIRED",
                           "SUB_ADMIN_NO_BALANCE"};
  int next = 0;
  Names names =
      marked(owner, 450, "p", [&](core::User& u) { u.disable_reason = reasons[next++ % 4]; });

  reenable_sub_admin_users_worker(database(), recording(), owner);

  Names order = called();
  ASSERT_EQ(std::set<std::string>(order.begin(), order.end()),
            std::set<std::string>(names.begin(), names.end()));
  ASSERT_EQ(order.size(), names.size());
  // Pages hold 198 (two rows skipped), 200 and 52 names; each page goes in chunks of 25, a
  // chunk only after the whole chunk before it.
  std::map<std::string, int> chunk_of;
  for (size_t i = 0; i < names.size(); ++i) {
    size_t page = i < 198 ? 0 : (i - 198) / 200 + 1;
    size_t start = page == 0 ? 0 : 198 + (page - 1) * 200;
    chunk_of[names[i]] = static_cast<int>(page * 100 + (i - start) / 25);
  }
  for (size_t i = 1; i < order.size(); ++i) {
    EXPECT_LE(chunk_of[order[i - 1]], chunk_of[order[i]]) << order[i - 1] << " " << order[i];
  }
  EXPECT_LE(most_at_once_, 12);
  std::string id = std::to_string(owner);
  EXPECT_EQ(
      progress_lines(),
      (std::vector<std::string>{
          "SubAdminReenable: sub-admin " + id + " progress: 198 enabled, 0 failed, 0s elapsed.",
          "SubAdminReenable: sub-admin " + id + " progress: 398 enabled, 0 failed, 0s elapsed.",
          "SubAdminReenable: sub-admin " + id + " progress: 450 enabled, 0 failed, 0s elapsed."}));
  EXPECT_EQ(summaries(), (std::vector<std::string>{
                             "res: Re-enabled 450 user(s) in background (0 failed, will retry)."}));
  EXPECT_EQ(reload("expired").disable_reason, "SUB_ADMIN_EXPIRED");
  EXPECT_EQ(reload("full").disabled_until, until_);
}

TEST_P(SubAdminReenableWorkerTest, FiveFailuresThenNoMoreAttempts) {
  int64_t owner = sub_admin("res");
  owned(owner, {"bad"}, "SUB_ADMIN_EXPIRED");
  owned(owner, {"flaky"}, "SUB_ADMIN_NO_BALANCE");
  owned(owner, {"taken"}, "SUB_ADMIN_QUOTA");
  std::map<std::string, int> attempts;
  std::mutex attempts_mutex;  // the enables of a chunk run side by side
  // Every attempt clears the reason first, as the enable does; "flaky" succeeds at its third
  // attempt, and "taken" is disabled by hand while its enable runs.
  ReenableCall step = recording([&](const std::string& name) {
    int n = 0;
    {
      std::lock_guard lock(attempts_mutex);
      n = ++attempts[name];
    }
    clear_reason(name);
    if (name == "taken") {
      EXPECT_TRUE(accepted([](db::UnitOfWork& uow) {
        db::execute(uow,
                    "UPDATE \"user\" SET disable_reason = 'MANUAL_DISABLE' "
                    "WHERE username = 'taken'");
      }));
    }
    return name == "flaky" && n == 3;
  });
  for (int run = 1; run <= 6; ++run) {
    reenable_sub_admin_users_worker(database(), step, owner);
    if (run <= 5) {
      core::User bad = reload("bad");
      EXPECT_EQ(bad.disable_reason, "SUB_ADMIN_EXPIRED") << run;
      EXPECT_EQ(bad.disabled_until, until_) << run;
      EXPECT_EQ(sub_admin_reenable_failures("bad"), run);
    }
    if (run == 2) {
      EXPECT_EQ(sub_admin_reenable_failures("flaky"), 2);
    }
  }
  EXPECT_EQ(attempts, (std::map<std::string, int>{{"bad", 5}, {"flaky", 3}, {"taken", 1}}));
  EXPECT_EQ(sub_admin_reenable_failures("flaky"), 0);
  EXPECT_EQ(reload("flaky").disable_reason, std::nullopt);
  // Another reason was set meanwhile: it stays, and the failure still counts.
  EXPECT_EQ(reload("taken").disable_reason, "MANUAL_DISABLE");
  EXPECT_EQ(sub_admin_reenable_failures("taken"), 1);
  // Run 6 attempted nothing: no summary for it.
  EXPECT_EQ(summaries(), (std::vector<std::string>{
                             "res: Re-enabled 0 user(s) in background (3 failed, will retry).",
                             "res: Re-enabled 0 user(s) in background (2 failed, will retry).",
                             "res: Re-enabled 1 user(s) in background (1 failed, will retry).",
                             "res: Re-enabled 0 user(s) in background (1 failed, will retry).",
                             "res: Re-enabled 0 user(s) in background (1 failed, will retry).",
                         }));
}

TEST_P(SubAdminReenableWorkerTest, StopsBeforeThePageAfterTheSubAdminMayNotServe) {
  int64_t owner = sub_admin("res");
  marked(owner, 210);
  std::atomic<int> calls{0};
  reenable_sub_admin_users_worker(
      database(), recording([&](const std::string&) {
        if (++calls == 1) {
          EXPECT_TRUE(accepted([owner](db::UnitOfWork& uow) {
            db::execute(uow, "UPDATE sub_admin SET is_active = :f WHERE id = :id",
                        {{"f", false}, {"id", owner}});
          }));
        }
        return true;
      }),
      owner);
  EXPECT_EQ(calls, 200);
  EXPECT_EQ(summaries(), (std::vector<std::string>{
                             "res: Re-enabled 200 user(s) in background (0 failed, will retry)."}));
}

TEST_P(SubAdminReenableWorkerTest, NothingIsDoneOrLoggedWithoutWorkToDo) {
  int64_t off = sub_admin("off", false);
  int64_t flagged = testing::store_sub_admin(database(), "flagged", [](core::SubAdmin& s) {
                      s.quota_exceeded = true;
                    }).id;
  int64_t idle = sub_admin("idle");
  marked(off, 3, "o");
  marked(flagged, 3, "f");
  owned(idle, {"kept"}, "SUB_ADMIN_LIMIT");
  for (int64_t id : {off, flagged, idle, int64_t{999}}) {
    reenable_sub_admin_users_worker(database(), recording(), id);
  }
  EXPECT_TRUE(called().empty());
  EXPECT_TRUE(progress_lines().empty());
  EXPECT_TRUE(summaries().empty());

  ASSERT_TRUE(accepted([](db::UnitOfWork& uow) {
    db::execute(uow, "ALTER TABLE \"user\" RENAME COLUMN disable_reason TO gone");
  }));
  reenable_sub_admin_users_worker(database(), recording(), idle);
  EXPECT_TRUE(summaries().empty());
  EXPECT_NE(panel_log().find("SubAdminReenable: batch query failed for sub-admin " +
                             std::to_string(idle) + ": "),
            std::string::npos);
}

// A failed enable puts the user's old state back before its edit lock goes: a renewal of the user
// that follows at once (waiting for the lock, as the route does) stands.
TEST_P(SubAdminReenableWorkerTest, AFailedEnableNeverUndoesARenewalThatFollows) {
  const int64_t shop = sub_admin("shop");
  owned(shop, {"aaa", "bbb"});
  const int64_t aaa = reload("aaa").id;
  const timeutil::DateTime renewed_until = timeutil::add_days(timeutil::now_local(), 30);
  auto renew = [&](int64_t id) {
    exec::KeyLocks::Guard guard = lock_user_edit(id);
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) {
      db::execute(uow,
                  "UPDATE \"user\" SET disable_reason = NULL, disabled_until = NULL, "
                  "expiry_date = :e WHERE id = :id",
                  {{"e", renewed_until}, {"id", id}});
    }));
  };
  std::atomic<bool> failed{false};
  reenable_sub_admin_users_worker(
      database(),
      [&](const ReenableItem& item) {
        if (item.username == "aaa") {
          clear_reason("aaa");  // what the enable's database step did before it failed
          failed = true;
          return false;
        }
        if (item.username == "bbb") {
          while (!failed) std::this_thread::yield();
          renew(aaa);
        }
        clear_reason(item.username);
        return true;
      },
      shop);
  const core::User row = reload("aaa");
  EXPECT_EQ(row.disable_reason, std::nullopt);
  EXPECT_EQ(row.disabled_until, std::nullopt);
  EXPECT_EQ(row.expiry_date, renewed_until);
  EXPECT_EQ(sub_admin_reenable_failures("aaa"), 1);
}

TARVO_ON_BOTH_ENGINES(SubAdminReenableWorkerTest);

}  // namespace
}  // namespace tarvo::users
