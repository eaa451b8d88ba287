// The REST API's traffic reset of one user on both engines, over loopback with the main key and
// sub-admins' keys: the sessions ended on the main server (recording occtl, kill and wg) and on
// an online node (a fake agent in 127.0.204.x), the session state file afterwards, the counters,
// the audit lines with their byte texts, the re-enable by disable reason, and the failures. The
// expired user is the panel route's case: both routes run one procedure.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "api_user_write_fixture.hpp"
#include "base/timeutil.hpp"
#include "core/model/servers.hpp"
#include "core/traffic_state.hpp"
#include "nodes/agent_channel.hpp"
#include "protocols/wireguard/wg1/peers_store.hpp"
#include "protocols/wireguard/wg1/sync_worker.hpp"
#include "support/http_server.hpp"
#include "support/traffic_reset_checks.hpp"
#include "users/data_record.hpp"
#include "users/status_cache.hpp"

namespace tarvo::app {
namespace {

using nlohmann::json;
using pyjson::Json;
using tarvo::testing::HttpReply;
using tarvo::testing::HttpRequest;
using tarvo::testing::HttpServer;
using testing::RouteReply;

constexpr int64_t kGb = 1073741824;

class ApiUserResetTest : public testing::ApiUserWriteTest {
 protected:
  std::vector<std::string> tools() override { return session_tools(); }
  void before_start() override {
    ApiUserWriteTest::before_start();
    // Cleared before the case and again in before_stop, so a sync flagged by one case cannot carry
    // over into the next.
    wireguard::reset_wg1_sync_flags();
    root().write(wireguard::WG1_BASE, "[Interface]\nPrivateKey = x\n");
    // Each case starts from an empty session state and adds the entries it needs itself.
    core::with_traffic_state([](Json& state) { state = Json::object(); });
    core::Node node;
    node.name = "n1";
    node.ip_address = case_address(204, 204);
    node.status = "online";
    ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) { core::nodes().insert(uow, node); }));
    // Listens on the address just stored in the node row, at the port the panel uses for agents.
    // Every request gets an empty result list; killed_on_node later reads the kills back from this
    // server.
    agent_ = std::make_unique<HttpServer>(
        [](const HttpRequest&) { return HttpReply::json(R"({"results": []})"); }, node.ip_address,
        nodes::AGENT_PORT);
    shop_ = sub_admin("shop");
    key_ = sub_admin_key(shop_);
  }
  void before_stop() override {
    agent_.reset();
    wireguard::reset_wg1_sync_flags();
  }

  // A user of the shop with 1536 bytes down and 1 GB up, its expiry a day away.
  core::User add_user(const std::string& name, const std::function<void(core::User&)>& edit = {}) {
    return user(name, shop_, [&](core::User& u) {
      // The counters differ from one another and none is zero, so a field the reset forgot, or one
      // it mixed up with another, is visible afterwards.
      u.download_bytes = 1536;
      u.upload_bytes = kGb;
      u.total_used_bytes = kGb + 1536;
      u.last_session_download = 5;
      u.last_session_upload = 6;
      u.expiry_date = timeutil::add_days(timeutil::now_local(), 1);
      // Runs last, so a case can override any of the values above.
      if (edit) edit(u);
    });
  }
  core::User disabled(const std::string& name, const std::string& reason,
                      const std::function<void(core::User&)>& edit = {}) {
    return add_user(name, [&](core::User& u) {
      u.disable_reason = reason;
      // Ten years ahead: the hold cannot run out while a test moves the clock, so only the reset
      // itself can lift it.
      u.disabled_until = timeutil::add_days(timeutil::now_local(), 3650);
      if (edit) edit(u);
    });
  }
  RouteReply reset(const std::string& name, const std::string& key = kMainKey) {
    return api("POST", "/api/v1/users/" + name + "/reset_traffic", key);
  }
  // "ACTION|details|performer" of the user's audit lines.
  std::vector<std::string> lines(const std::string& name) {
    std::vector<std::string> out;
    for (const core::UserLog& line : audit(name)) {
      // The performer is given as text only: a reset by a sub-admin's key names the sub-admin
      // there and leaves the id empty.
      EXPECT_FALSE(line.performed_by_sub_admin_id) << "no panel session acts";
      out.push_back(line.action_type + "|" + line.details.value_or("") + "|" + line.performed_by);
    }
    return out;
  }
  // The qualified name reaches the free function; without it the lookup would stop at this member.
  std::vector<std::string> killed_on_node() const { return testing::killed_on_node(*agent_); }

  std::unique_ptr<HttpServer> agent_;
  int64_t shop_ = 0;
  std::string key_;
};

// Ends with the separator so that the performer can be appended. The figures are add_user's: 1536
// / 1024 = 1.5 KB, and 1073741824 bytes print as 1 GB without decimals.
constexpr const char* kResetLine =
    "RESET_TRAFFIC|Traffic reset via API. Previous: Download=1.5 KB, Upload=1 GB|";

TEST_P(ApiUserResetTest, ZeroesAuditsAndReEnablesUnlessTheReasonHoldsTheUser) {
  struct Case {
    const char* reason;  // "" for none
    // Also true for the user without a reason: one who was not disabled is still reported as
    // re-enabled and gets the enable line in the audit.
    bool re_enabled;
    // Picks the shop's key or the main key. Each reason is tried with one caller only, and both
    // callers occur with lifted and with kept holds.
    bool by_owner;
  };
  // SUB_ADMIN_LIMIT is kept with the other sub-admin reasons: the owner is over its user limit.
  const Case cases[] = {
      {"", true, true},
      {"DATA_LIMIT_EXCEEDED", true, false},
      {"SUB_ADMIN_LIMIT", false, true},
      {"GENERAL_DISABLE", true, false},
      {"MANUAL_DISABLE", false, true},
      {"CONNECTION_LIMIT_PENALTY", false, false},
      {"SUB_ADMIN_QUOTA", false, true},
  };
  std::vector<std::string> names;
  for (const Case& c : cases) {
    // The names run from u0 to u6 in table order, which the check on the node's kills after the
    // loop relies on.
    const std::string name = "u" + std::to_string(names.size());
    SCOPED_TRACE(std::string(c.reason) + " as " + name);
    names.push_back(name);
    core::User before = *c.reason ? disabled(name, c.reason) : add_user(name);
    // Without this step the time of creation and the time of the reset would be equal, and the
    // check on last_updated would prove nothing.
    timeutil::advance(60);  // the reset's own time stamp
    RouteReply r = reset(name, c.by_owner ? key_ : kMainKey);
    ASSERT_EQ(r.status, 200) << r.body;
    // Read after the reply and used to build the expected status, so the route must answer with
    // the state after the reset, not the one it started from.
    const core::User after = reload(name);
    const auto statuses = users::user_status_snapshot();
    EXPECT_EQ(r.json,
              json({{"success", true},
                    {"message", "Traffic reset for '" + name + "'."},
                    {"user_re_enabled", c.re_enabled},
                    {"updated_user_status", json(users::get_user_data_dict(after, &statuses))}}));
    testing::expect_zeroed(after);
    EXPECT_EQ(after.last_updated, std::optional(timeutil::now_local()));
    const std::string performer = c.by_owner ? "API (Sub-Admin: shop)" : "API (Main Admin)";
    if (c.re_enabled) {
      EXPECT_FALSE(after.disable_reason);
      EXPECT_FALSE(after.disabled_until);
      // Two lines in this order: the reset under the caller's name, then the enable under System,
      // whoever called.
      EXPECT_EQ(lines(name),
                (std::vector<std::string>{kResetLine + performer,
                                          "MANUAL_ENABLE|User manually enabled by System|System"}));
    } else {
      // The counters are zeroed in this case too; only the hold stays, with its reason and its end
      // exactly as they were.
      EXPECT_EQ(after.disable_reason, std::optional<std::string>(c.reason));
      EXPECT_EQ(after.disabled_until, before.disabled_until);
      EXPECT_EQ(lines(name), std::vector<std::string>{kResetLine + performer});
    }
  }
  // One kill for each of the seven users, in order: sessions are ended on the node even for a user
  // who stays disabled.
  EXPECT_EQ(killed_on_node(), names);
}

TEST_P(ApiUserResetTest, TheSessionStateFileKeepsOnlyTheOtherUsers) {
  // Zero counters do not skip the reset: it still runs and is audited, with both amounts written
  // as "0 B".
  add_user("alice", [](core::User& u) { u.download_bytes = u.upload_bytes = 0; });
  add_user("bob");
  const Json bob = {{"s2", {{"rx", 3}, {"tx", 4}, {"last_seen", 7.5}, {"server_id", "main"}}}};
  core::with_traffic_state([&](Json& state) {
    state["alice"] = {{"s1", {{"rx", 1}, {"tx", 2}, {"last_seen", 1.0}, {"server_id", "main"}}}};
    state["bob"] = bob;
  });
  RouteReply r = reset("alice", key_);
  ASSERT_EQ(r.status, 200) << r.body;
  // Compared as text: alice's key must be gone altogether, not left with an empty value, and bob's
  // entry must come through unchanged.
  EXPECT_EQ(root().read(core::TRAFFIC_STATE_FILE), pyjson::dumps(Json({{"bob", bob}})));
  EXPECT_EQ(lines("alice").front(),
            "RESET_TRAFFIC|Traffic reset via API. Previous: Download=0 B, Upload=0 B|"
            "API (Sub-Admin: shop)");

  // A user without session state: the file is written all the same.
  std::filesystem::remove(root().path(core::TRAFFIC_STATE_FILE));
  // The file was removed just before, so this also covers a missing file, which is read as an
  // empty state.
  ASSERT_EQ(reset("bob").status, 200);
  EXPECT_EQ(root().read(core::TRAFFIC_STATE_FILE), "{}");
  // The main server's own disconnects ran for both.
  std::vector<std::string> occtl;
  for (const tarvo::testing::Call& call : standins_->calls("occtl")) occtl.push_back(call.line());
  // One reset issues two disconnects for its user. A count of exactly 2 for alice also shows that
  // bob's reset did not touch her.
  EXPECT_EQ(std::count(occtl.begin(), occtl.end(), "occtl disconnect user alice"), 2);
  EXPECT_EQ(std::count(occtl.begin(), occtl.end(), "occtl disconnect user bob"), 2);
}

TEST_P(ApiUserResetTest, NamesOutOfReachAreRefusedUntouched) {
  expect_out_of_reach("POST", "/reset_traffic", "User not found or permission denied");
  for (const char* name : {"theirs", "nobodys"}) {
    EXPECT_TRUE(audit(name).empty()) << name;
  }
  // The refusal has to come before any side effect: no session ended on the node or here, and no
  // audit line.
  EXPECT_TRUE(killed_on_node().empty());
  EXPECT_TRUE(standins_->calls("occtl").empty());
  // The case above shows that a reset writes this file even for a user without session state, so
  // its absence means none was begun.
  EXPECT_FALSE(root().exists(core::TRAFFIC_STATE_FILE));
}

TEST_P(ApiUserResetTest, AReEnableThatLeavesWireguardUndoneIsToldBesideTheReset) {
  root().write("/etc/wireguard/wg1.conf", "\n");  // WireGuard is set up on the main server
  // Makes every "wg set" fail, so that the re-enable cannot put the peer back while the rest of
  // the request works.
  standins_->reply_to("wg", {"set"}, {.status = 1, .err = "Unable to modify interface"});
  // The reason must be one the reset lifts: under a kept hold there would be no re-enable and so
  // no WireGuard step to fail.
  disabled("alice", "DATA_LIMIT_EXCEEDED", [](core::User& u) {
    u.enable_wg1 = true;
    u.wg1_private_key = "YGxOJLKPBYhxFcdU+7VblKv9fjCnbGbdrjQSeRYNF2d=";
    u.wg1_public_key = "gO6YZT2MmnAQWLW+fuueZXcIOUIbU9JYQwU7C/2AcjI=";
    u.wg1_ip = "10.201.0.5";
  });
  RouteReply r = reset("alice");
  // The failure is a warning and not an error: the reset is already done, and an error status
  // would suggest to the caller that it was not.
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json.value("success", false), true);
  EXPECT_EQ(r.json.value("user_re_enabled", false), true);
  ASSERT_TRUE(r.json.contains("warnings")) << r.body;
  ASSERT_EQ(r.json["warnings"].size(), 1u) << r.body;
  EXPECT_TRUE(
      r.json["warnings"][0].get<std::string>().starts_with("WireGuard could not be updated"))
      << r.body;
  EXPECT_TRUE(r.json.value("message", std::string())
                  .starts_with("Traffic reset for 'alice' and the user enabled"))
      << r.body;
  // The counters stay at zero in spite of the failed tool: the reset is not rolled back along with
  // it.
  testing::expect_zeroed(reload("alice"));
  EXPECT_EQ(lines("alice").front(), kResetLine + std::string("API (Main Admin)"));
}

TARVO_ON_BOTH_ENGINES(ApiUserResetTest);

}  // namespace
}  // namespace tarvo::app
