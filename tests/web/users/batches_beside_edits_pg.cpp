// The batches that take many users off the main server or bring them back, beside the users' own
// changes through the real HTTP routes on both engines: the held-user sweep and a sub-admin's
// disable run while some of their users are renewed (16 at once), and a sub-admin's re-enable run
// while some of its users have L2TP and Cisco switched off by an edit. In the end every user's
// OpenVPN per-client file, L2TP and Cisco lines agree with its row: each renewed user is whole and
// on, each edit stands, and every other user is as the batch left it.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/beside_edits_fixture.hpp"
#include "users/sub_admins/disable_worker.hpp"
#include "users/sub_admins/reenable_worker.hpp"
#include "users/traffic/held_sweep.hpp"

namespace tarvo::app {
namespace {

using pyjson::Json;

constexpr int kUsers = 240;
// Renewals at once; an edit of the REST API holds its connection while it runs, and the tests'
// PostgreSQL pool of 8 serves the batch beside them, so edits go 4 at once.
constexpr int kRenewals = 16;
constexpr int kEdits = 4;

class BatchesBesideEditsTest : public testing::BesideEditsTest {
 protected:
  void users_with(std::optional<int64_t> owner, bool on,
                  const std::function<void(core::User&)>& edit) {
    BesideEditsTest::users_with(kUsers, owner, on, edit);
  }

  // Every second user of the first two thirds: the part the batch is at work on while they go.
  static std::vector<std::string> picked() {
    std::vector<std::string> names;
    for (int i = 0; i < kUsers * 2 / 3; i += 2) names.push_back(name_of(i));
    return names;
  }

  // The renewals of the admin's page.
  std::set<std::string> renew_all(const std::vector<std::string>& names) {
    return send_all(names, kRenewals, renewal());
  }
  // An edit of the REST API with the owner's key that switches L2TP and Cisco off.
  std::set<std::string> switch_off_all(const std::vector<std::string>& names,
                                       const std::string& key) {
    return send_all(names, kEdits,
                    rest_edit(key, R"({"enable_l2tp": false, "enable_cisco": false})"));
  }
  Agreement agreement() { return BesideEditsTest::agreement(names_of(kUsers)); }
};

TEST_P(BatchesBesideEditsTest, RenewalsBesideTheHeldUserSweepStayWhole) {
  const timeutil::DateTime lapsed = timeutil::add_days(timeutil::now_local(), -1);
  users_with(std::nullopt, true, [&](core::User& u) {
    u.expiry_date = lapsed;
    u.disable_reason = "EXPIRED";
  });
  const std::vector<std::string> renewed = picked();
  beside_batch([&] { traffic::take_held_users_off(database(), client_); },
               [&] { EXPECT_TRUE(renew_all(renewed).empty()); });

  const Agreement seen = agreement();
  EXPECT_TRUE(seen.apart.empty()) << seen.apart.size() << " of " << kUsers << " apart:\n"
                                  << joined(seen.apart);
  EXPECT_EQ(seen.on, std::set<std::string>(renewed.begin(), renewed.end()));
}

TEST_P(BatchesBesideEditsTest, RenewalsBesideASubAdminsDisableRunStayWhole) {
  const int64_t shop = sub_admin("shop", [](core::SubAdmin& s) {
    s.is_active = false;
    s.quota_exceeded = true;
  });
  users_with(shop, true, [](core::User& u) { u.disable_reason = "SUB_ADMIN_QUOTA"; });
  std::vector<std::string> names;
  for (int i = 0; i < kUsers; ++i) names.push_back(name_of(i));
  const std::vector<std::string> renewed = picked();
  beside_batch([&] { users::sub_admin_disable_body(database(), client_)(shop, names); },
               [&] { EXPECT_TRUE(renew_all(renewed).empty()); });

  const Agreement seen = agreement();
  EXPECT_TRUE(seen.apart.empty()) << seen.apart.size() << " of " << kUsers << " apart:\n"
                                  << joined(seen.apart);
  EXPECT_EQ(seen.on, std::set<std::string>(renewed.begin(), renewed.end()));
  // A renewed user keeps what its renewal left: no reason of the run's.
  for (const std::string& name : renewed) EXPECT_EQ(reload(name).disable_reason, std::nullopt);
}

TEST_P(BatchesBesideEditsTest, EditsBesideASubAdminsReenableRunStand) {
  users::clear_sub_admin_reenable_failures();
  const int64_t shop = sub_admin("shop", [](core::SubAdmin& s) { s.is_active = true; });
  const timeutil::DateTime until = timeutil::add_days(timeutil::now_local(), 3650);
  users_with(shop, false, [&](core::User& u) {
    u.disable_reason = "SUB_ADMIN_QUOTA";
    u.disabled_until = until;
  });
  const std::vector<std::string> edited = picked();
  const std::string key = sub_admin_key(shop);
  beside_batch([&] { users::sub_admin_reenable_body(database(), client_, nullptr)(shop); },
               [&] { EXPECT_TRUE(switch_off_all(edited, key).empty()); });

  const Agreement seen = agreement();
  EXPECT_TRUE(seen.apart.empty()) << seen.apart.size() << " of " << kUsers << " apart:\n"
                                  << joined(seen.apart);
  EXPECT_EQ(seen.on.size(), static_cast<std::size_t>(kUsers));
  for (const std::string& name : edited) EXPECT_FALSE(reload(name).enable_l2tp) << name;
}

TARVO_ON_BOTH_ENGINES(BatchesBesideEditsTest);

}  // namespace
}  // namespace tarvo::app
