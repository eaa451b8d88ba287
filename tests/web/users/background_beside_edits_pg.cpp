// The background changes of single users beside the users' own changes through the real HTTP
// routes, on both engines: the expiry sweep's disables beside L2TP switches and renewals, the
// traffic tick's disable tasks beside renewals, and the re-provisioning an edit starts beside a
// switch-off that follows it. In the end every user's OpenVPN per-client file, L2TP and Cisco
// lines and wg1 peer agree with its row, and the row is what the last change of the user made
// it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/beside_edits_fixture.hpp"
#include "users/edit/user_edit.hpp"
#include "users/enable.hpp"
#include "users/expiry_sweeps.hpp"
#include "users/traffic/tick_context.hpp"

namespace tarvo::app {
namespace background_beside_edits {

using pyjson::Json;

class BackgroundBesideEditsTest : public testing::BesideEditsTest {
 protected:
  // The users' owner, whose key the REST requests carry.
  void SetUp() override {
    BesideEditsTest::SetUp();
    if (IsSkipped()) return;
    shop_ = sub_admin("shop", [](core::SubAdmin& s) { s.is_active = true; });
    key_ = sub_admin_key(shop_);
  }

  // Every background task of the users has ended.
  static bool settled() {
    return tarvo::testing::eventually(
        [] {
          return users::sweep_disables_in_flight() == 0 &&
                 users::edit_reprovisions_in_flight() == 0 &&
                 users::enable_network_tasks_in_flight() == 0;
        },
        std::chrono::seconds(120));
  }

  // Runs `task` for every name, 8 threads at once.
  static void run_tasks(const std::vector<std::string>& names,
                        const std::function<void(const std::string&)>& task) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (std::size_t i = next++; i < names.size(); i = next++) task(names[i]);
      });
    }
    for (std::thread& thread : threads) thread.join();
  }

  // Every user's files agree with its row, the users in `on` are on and the others off, and
  // `row_ok` holds for every row; else the users that are not so, with their count.
  void expect_whole(const std::vector<std::string>& names, const std::set<std::string>& on,
                    const std::function<bool(const core::User&)>& row_ok) {
    const Agreement seen = agreement(names);
    std::map<std::string, std::string> wrong;  // by user name
    for (const std::string& line : seen.apart) wrong[line.substr(0, line.find(' '))] += line;
    for (const std::string& name : names) {
      const core::User row = reload(name);
      if (seen.on.contains(name) != on.contains(name) || !row_ok(row)) {
        wrong[name] += " / " + name + (seen.on.contains(name) ? " on" : " off") +
                       ", reason: " + row.disable_reason.value_or("none") +
                       ", l2tp: " + std::to_string(row.enable_l2tp);
      }
    }
    std::vector<std::string> lines;
    for (const auto& [name, text] : wrong) lines.push_back(text);
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << names.size()
                               << " not as their last change left them:\n"
                               << joined(lines);
  }

  // The requests of one user follow one another; this many users go at once. An edit of the REST
  // API holds its connection while it runs and opens more, and the tests' PostgreSQL pool of 8
  // serves the background work beside them, so there edits go 4 at once.
  int at_once() const { return postgres() ? 4 : 32; }
  bool postgres() const { return GetParam() == db::Engine::postgres; }

  // `request` once the user is stored off.
  RequestOf once_off(const RequestOf& request) {
    return [this, request](const std::string& name) {
      EXPECT_TRUE(tarvo::testing::eventually(
          [&] { return reload(name).disabled_until.has_value(); }, std::chrono::seconds(60),
          std::chrono::milliseconds(postgres() ? 20 : 1)))
          << name;
      return request(name);
    };
  }

  int64_t shop_ = 0;
  std::string key_;
};

// Users that expired are taken off by the sweep in the background; the moment each is stored off it
// is switched off L2TP, renewed and switched on L2TP again. Every user ends on, with every file of
// its row.
TEST_P(BackgroundBesideEditsTest, ExpirySweepDisablesGiveWayToLaterRenewalsAndSwitches) {
  const int kUsers = postgres() ? 80 : 200;
  const timeutil::DateTime lapsed = timeutil::add_days(timeutil::now_local(), -1);
  users_with(kUsers, shop_, true, [&](core::User& u) { u.expiry_date = lapsed; });
  const std::vector<std::string> names = names_of(kUsers);

  beside_batch([&] { users::check_expiry_dates(database(), client_); },
               [&] {
                 const std::set<std::string> refused =
                     send_all(names, at_once(),
                              {once_off(rest_edit(key_, R"({"enable_l2tp": false})")), renewal(),
                               rest_edit(key_, R"({"enable_l2tp": true})")});
                 EXPECT_TRUE(refused.empty()) << joined(refused);
               });
  ASSERT_TRUE(settled());

  expect_whole(names, std::set<std::string>(names.begin(), names.end()),
               [](const core::User& row) { return row.enable_l2tp && !row.disable_reason; });
}

// The tick stored the users off (a connected user's reason and end) and left their disable to a
// task; half of them are renewed while the tasks run, each before its own task runs. A renewed user
// stays on and whole with no reason; every other one is off everywhere with the reason its task was
// started for.
TEST_P(BackgroundBesideEditsTest, TickDisableTasksLeaveARenewedUserOn) {
  const int kUsers = postgres() ? 80 : 160;
  const timeutil::DateTime lapsed = timeutil::add_days(timeutil::now_local(), -1);
  const timeutil::DateTime until = timeutil::add_days(timeutil::now_local(), 3650);
  users_with(
      kUsers, shop_, true,
      [&](core::User& u) {
        u.expiry_date = lapsed;
        u.disable_reason = "EXPIRED";
        u.disabled_until = until;
      },
      true);
  const std::vector<std::string> names = names_of(kUsers);
  std::vector<std::string> renewed;
  for (int i = 0; i < kUsers; i += 2) renewed.push_back(name_of(i));
  const std::set<std::string> on(renewed.begin(), renewed.end());

  beside_batch(
      [&] {
        run_tasks(names, [&](const std::string& name) {
          // A renewed user's task runs once its renewal is stored: started before it, run after.
          if (on.contains(name)) {
            EXPECT_TRUE(tarvo::testing::eventually([&] { return !reload(name).disable_reason; },
                                                   std::chrono::seconds(60),
                                                   std::chrono::milliseconds(20)))
                << name;
          }
          traffic::disable_user_task(name, Json("EXPIRED")).func(database(), client_);
        });
      },
      [&] { EXPECT_TRUE(send_all(renewed, at_once() / 2, renewal()).empty()); });
  ASSERT_TRUE(settled());

  expect_whole(names, on, [&](const core::User& row) {
    return row.disable_reason ==
           (on.contains(row.username) ? std::nullopt : std::optional<std::string>("EXPIRED"));
  });
}

// A switch-off, an edit of the L2TP password (which lifts the switch-off's automatic reason and
// re-provisions the user in the background) and a switch-off again, back to back: every user
// ends off, with none of its files left.
TEST_P(BackgroundBesideEditsTest, AReprovisioningGivesWayToALaterSwitchOff) {
  constexpr int kUsers = 64;
  users_with(
      kUsers, shop_, true, [](core::User&) {}, true);
  const std::vector<std::string> names = names_of(kUsers);

  const std::set<std::string> refused = send_all(
      names, at_once(),
      {rest_toggle(key_), rest_edit(key_, R"({"l2tp_password": "changed-1"})"), rest_toggle(key_)});
  EXPECT_TRUE(refused.empty()) << joined(refused);
  ASSERT_TRUE(settled());

  expect_whole(names, {}, [](const core::User& row) { return row.disable_reason.has_value(); });
}

TARVO_ON_BOTH_ENGINES(BackgroundBesideEditsTest);

}  // namespace background_beside_edits
}  // namespace tarvo::app
