// The traffic reset of one user through the web application on both engines: the sessions
// ended on the main server (recording occtl, kill and wg) and on an online node (a fake agent on
// 127.0.178.x), the session state forgotten and saved, the counters zeroed, the audit line, and
// the re-enable decision by disable reason and expiry, with its refusals and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/timeutil.hpp"
#include "core/model/audit.hpp"
#include "core/model/servers.hpp"
#include "core/traffic_state.hpp"
#include "nodes/agent_channel.hpp"
#include "protocols/openvpn/mgmt_console.hpp"
#include "protocols/wireguard/wg1/peers_store.hpp"
#include "protocols/wireguard/wg1/sync_worker.hpp"
#include "support/eventually.hpp"
#include "support/http_server.hpp"
#include "support/traffic_reset_checks.hpp"
#include "support/user_route_fixture.hpp"
#include "users/edit/user_edit.hpp"
#include "users/enable.hpp"
#include "users/traffic/counted_ends.hpp"
#include "web/users/traffic_reset.hpp"

namespace tarvo::app {
namespace {

using pyjson::Json;
using tarvo::testing::HttpReply;
using tarvo::testing::HttpRequest;
using tarvo::testing::HttpServer;
// Replies are compared whatever the order of their keys.
using AnyOrder = nlohmann::json;
using testing::RouteReply;

// 1.5 times 1073741824 bytes, which the audit line prints as 1.5 GB.
constexpr int64_t kOneAndAHalfGb = 1610612736;
using testing::give_wg1;
using testing::kWg1Public;

class TrafficResetTest : public testing::OneNodeRouteTest {
 protected:
  int agent_octet() const override { return 178; }
  // Two resellers are created for the ownership tests: shop_ owns a user there, and other_ is the
  // stranger who must be refused.
  void before_start() override {
    OneNodeRouteTest::before_start();
    shop_ = sub_admin("shop");
    other_ = sub_admin("other");
  }

  // A user with 1.5 GB down and 1.5 KB up, its expiry a day away.
  core::User add_user(const std::string& name, std::function<void(core::User&)> edit = {}) {
    // The row is inserted directly, not through a route, and the tests that compare a user's whole
    // audit list count on it starting empty.
    core::User row;
    row.username = name;
    row.download_bytes = kOneAndAHalfGb;
    row.upload_bytes = 1536;
    // The counters start above zero, so a zero found afterwards is the reset's work and not a
    // default.
    row.total_used_bytes = kOneAndAHalfGb + 1536;
    row.last_session_download = 5;
    row.last_session_upload = 6;
    row.expiry_date = timeutil::add_days(timeutil::now_local(), 1);
    // Runs after the defaults, so a test can replace any of them, such as the expiry.
    if (edit) edit(row);
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::users().insert(uow, row); }));
    return row;
  }
  // Adds a hold of 3650 days with the given reason. The caller's edit again comes last and can
  // override both.
  core::User disabled(const std::string& name, const std::string& reason,
                      std::function<void(core::User&)> edit = {}) {
    return add_user(name, [&](core::User& u) {
      u.disable_reason = reason;
      u.disabled_until = timeutil::add_days(timeutil::now_local(), 3650);
      if (edit) edit(u);
    });
  }
  std::vector<std::string> killed_on_node() const { return testing::killed_on_node(*agent_); }
  RouteReply reset(const std::string& name, const Json& session = admin()) {
    return call("POST", "/reset_traffic/" + name, session);
  }

  int64_t shop_ = 0, other_ = 0;
};

constexpr const char* kResetAudit =
    "RESET_TRAFFIC: Traffic reset. Previous: Download=1.5 GB, Upload=1.5 KB";

// The counters are zeroed whatever the reason; what the reason decides is whether the hold goes
// too.
TEST_P(TrafficResetTest, ReEnablesUnlessTheReasonIsBlocked) {
  // Read from the route's own list, so a reason added there is tested here without a change.
  std::vector<std::string> blocked(web::RESET_BLOCKED_REASONS.begin(),
                                   web::RESET_BLOCKED_REASONS.end());
  // Reasons a reset lets go: none, the data limit, an expiry since moved on, any other.
  std::vector<std::string> lifted = {"", "DATA_LIMIT_EXCEEDED", "EXPIRED", "GENERAL_DISABLE"};
  int n = 0;
  for (const auto& [reasons, re_enabled] : {std::pair{lifted, true}, std::pair{blocked, false}}) {
    for (const std::string& reason : reasons) {
      std::string name = "u" + std::to_string(n++);
      // An empty reason stands for a user who was not disabled at all. The reply still says
      // re-enabled, and an enable is still audited.
      core::User before = reason.empty() ? add_user(name) : disabled(name, reason);
      RouteReply r = reset(name);
      ASSERT_EQ(r.status, 200) << reason << r.body;
      EXPECT_EQ(r.json["message"], "Traffic successfully reset for '" + name + "'.");
      EXPECT_EQ(r.json["user_re_enabled"], re_enabled) << reason;
      std::vector<std::string> keys;
      for (const auto& [key, value] : r.json.items()) keys.push_back(key);
      // The complete set of keys: a reset without trouble carries no "warnings".
      EXPECT_EQ(keys, (std::vector<std::string>{"message", "success", "updated_user_status",
                                                "user_re_enabled"}));
      EXPECT_EQ(r.json["updated_user_status"]["username"], name);
      EXPECT_EQ(r.json["updated_user_status"]["download_bytes"], 0);

      core::User after = reload(name);
      testing::expect_zeroed(after);
      if (re_enabled) {
        EXPECT_EQ(after.disable_reason, std::nullopt) << reason;
        EXPECT_EQ(after.disabled_until, std::nullopt) << reason;
        EXPECT_EQ(audit(name),
                  (std::vector<std::string>{kResetAudit,
                                            "MANUAL_ENABLE: User manually enabled by main_admin"}))
            << reason;
      } else {
        // Reason and end date must both be the ones from before the reset, and no enable line may
        // follow the reset's in the audit.
        EXPECT_EQ(after.disable_reason, reason);
        EXPECT_EQ(after.disabled_until, before.disabled_until);
        EXPECT_EQ(audit(name), std::vector<std::string>{kResetAudit}) << reason;
      }
    }
  }
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) names.push_back("u" + std::to_string(i));
  // One kill for each user in the order of the resets, those with a blocked reason included:
  // ending the sessions does not depend on the re-enable.
  EXPECT_EQ(killed_on_node(), names);
}

// The expiry passed a second ago, so no enable takes place or is audited. The data-limit hold is
// still taken away, as its cause is gone; from then on the date alone keeps the user out.
TEST_P(TrafficResetTest, ExpiredUserIsNotReEnabledButLosesTheDataLimitHold) {
  disabled("alice", "DATA_LIMIT_EXCEEDED",
           [](core::User& u) { u.expiry_date = timeutil::add_seconds(timeutil::now_local(), -1); });
  RouteReply r = reset("alice");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["user_re_enabled"], false);
  core::User after = reload("alice");
  testing::expect_zeroed(after);
  EXPECT_EQ(after.disable_reason, std::nullopt);
  EXPECT_EQ(after.disabled_until, std::nullopt);
  EXPECT_EQ(audit("alice"), std::vector<std::string>{kResetAudit});
}

TEST_P(TrafficResetTest, ForgetsTheSessionStateAndAuditsZeroCounters) {
  add_user("alice",
           [](core::User& u) { u.download_bytes = u.upload_bytes = u.total_used_bytes = 0; });
  // bob is there as a control: the reset must remove alice's entry and leave his.
  core::with_traffic_state([](Json& state) {
    state["alice"] = {{"s1", {{"rx", 1}, {"tx", 2}}}};
    state["bob"] = {{"s2", {{"rx", 3}, {"tx", 4}}}};
  });
  RouteReply r = reset("alice");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(audit("alice").front(),
            "RESET_TRAFFIC: Traffic reset. Previous: Download=0 B, Upload=0 B");
  // The saved file and the state in memory are checked separately, since an entry left in either
  // one would keep the old session counts.
  Json saved = pyjson::loads(root().read(core::TRAFFIC_STATE_FILE));
  EXPECT_FALSE(saved.contains("alice"));
  EXPECT_TRUE(saved.contains("bob"));
  core::with_traffic_state([](Json& state) { EXPECT_FALSE(state.contains("alice")); });
  // Kept in mind as of before the sessions ended: what a session begun before moved counts
  // nothing after, its end record included.
  EXPECT_TRUE(traffic::counted_ends()->began_before_reset("alice", timeutil::now() - 1));
  EXPECT_FALSE(traffic::counted_ends()->began_before_reset("bob", timeutil::now() - 1));
  // The main server's own disconnects ran.
  EXPECT_FALSE(standins_->calls("occtl").empty());
}

TEST_P(TrafficResetTest, Wg1PeerComesBackOnlyWithTheReEnable) {
  // Counts the wg calls that give this peer its allowed-ips; a call that removes the peer does not
  // match. The count covers the whole test so far.
  auto peer_adds = [&] {
    int adds = 0;
    for (const tarvo::testing::Call& call : standins_->calls("wg")) {
      if (call.line().find(std::string("peer ") + kWg1Public + " allowed-ips") !=
          std::string::npos) {
        ++adds;
      }
    }
    return adds;
  };
  disabled("alice", "MANUAL_DISABLE", give_wg1);
  ASSERT_EQ(reset("alice").status, 200);
  // Must be zero before bob is added: both users get the same public key, so a peer set for alice
  // would be counted among bob's two.
  EXPECT_EQ(peer_adds(), 0);

  disabled("bob", "DATA_LIMIT_EXCEEDED", give_wg1);
  RouteReply r = reset("bob");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["user_re_enabled"], true);
  EXPECT_EQ(peer_adds(), 2);  // the enable's, then the reset's own
}

TEST_P(TrafficResetTest, WaitsForAnEditOfTheSameUser) {
  core::User alice = add_user("alice");
  auto edit = std::make_unique<exec::KeyLocks::Guard>(users::lock_user_edit(alice.id));
  // launch::async forces a thread of its own; a deferred call would not start until get(), and the
  // wait for the kill would run out.
  auto pending = std::async(std::launch::async, [&] { return reset("alice"); });
  // The sessions are ended before the lock; the counters wait for it.
  ASSERT_TRUE(tarvo::testing::eventually([&] { return !killed_on_node().empty(); },
                                         std::chrono::seconds(30)));
  // The kill has shown that the request is under way, so this timeout means that it waits for the
  // lock, not that it has yet to arrive.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(reload("alice").download_bytes, kOneAndAHalfGb);
  // Has to come before get(), which would otherwise wait for a reset that cannot take the lock.
  edit.reset();
  RouteReply r = pending.get();
  EXPECT_EQ(r.status, 200) << r.body;
  testing::expect_zeroed(reload("alice"));
}

TEST_P(TrafficResetTest, AWireGuardStepThatFailsIsToldBesideTheResetAndTheEnable) {
  // From here on each "wg set" fails with status 1, while the other commands keep their usual
  // replies.
  standins_->reply_to("wg", {"set"}, {.status = 1, .err = "Unable to modify interface"});
  disabled("alice", "DATA_LIMIT_EXCEEDED", give_wg1);
  RouteReply r = reset("alice");
  // Still a success: the counters are zeroed and the hold is lifted in the database, and the
  // failed peer is told as a warning, both in the message and in the list.
  EXPECT_EQ(r.status, 200);
  const std::string failure =
      "WireGuard could not be updated: the main server's wg1 did not take the user's peer (the "
      "panel's log says why).";
  EXPECT_EQ(r.json["message"],
            "Traffic successfully reset for 'alice' and the user enabled; " + failure);
  EXPECT_EQ(r.json["warnings"], Json::array({failure}));
  EXPECT_EQ(r.json["user_re_enabled"], true);
  testing::expect_zeroed(reload("alice"));
  EXPECT_EQ(reload("alice").disable_reason, std::nullopt);
  EXPECT_EQ(audit("alice").front(), kResetAudit);
}

TEST_P(TrafficResetTest, UnknownThenForeignUsersAreRefusedUntouched) {
  add_user("alice");
  // bob belongs to shop_, while alice has no owner; a seller is refused for either kind.
  add_user("bob", [&](core::User& u) { u.sub_admin_id = shop_; });
  struct Case {
    std::string name;
    Json session;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"ghost", admin(), 404, "User not found"},
      {"ghost", seller(shop_), 404, "User not found"},
      {"alice", seller(shop_), 403, "Permission denied"},
      {"bob", seller(other_), 403, "Permission denied"},
  };
  for (const Case& c : cases) {
    RouteReply r = reset(c.name, c.session);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.json, AnyOrder({{"success", false}, {"message", c.message}})) << c.name;
  }
  // Without a login the answer is a redirect to the login page, not a JSON refusal like the
  // others.
  EXPECT_EQ(reset("alice", Json::object()).location, "/login");
  for (const char* name : {"alice", "bob"}) {
    EXPECT_EQ(reload(name).download_bytes, kOneAndAHalfGb) << name;
    EXPECT_TRUE(audit(name).empty()) << name;
  }
  // The route ends sessions before it takes the edit lock, so the refusals must come earlier
  // still. This has to be checked before the owner's reset below, which adds a kill.
  EXPECT_TRUE(killed_on_node().empty());

  // The owner resets its own user.
  RouteReply own = reset("bob", seller(shop_));
  EXPECT_EQ(own.status, 200) << own.body;
  // bob was not disabled, and his owner still gets the re-enabled answer, as the main admin would.
  EXPECT_EQ(own.json["user_re_enabled"], true);
}

TARVO_ON_BOTH_ENGINES(TrafficResetTest);

}  // namespace
}  // namespace tarvo::app
