// The panel's certificate revocation route on both engines, behind the real HTTP server on
// loopback: who may revoke whose user, the new subscription salt and its audit, the new link
// announced to the admins' pages (npm socket.io-client pages signed in as the main admin, the
// user's sub-admin and another one), and the background reissue that follows.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "base/proc.hpp"
#include "base/timeutil.hpp"
#include "core/model/audit.hpp"
#include "support/eventually.hpp"
#include "support/live_watch.hpp"
#include "support/user_route_fixture.hpp"
#include "users/cert_reissue.hpp"
#include "users/subscription_token.hpp"

namespace tarvo::app {
namespace revoke_user_cert_route_pg {
namespace {

using pyjson::Json;

constexpr const char* kDone =
    "Token revoked instantly. Certificate regeneration started in background.";

class RevokeUserCertRouteTest : public testing::UserRouteTest {
 protected:
  std::vector<std::string> tools() override { return session_tools(); }
  // The port of the subscription links.
  void before_start() override {
    root().write("/root/settings.json", R"({"subscription_port": "2096"})");
  }
  // The background tasks wait on the manual clock: it moves until they have ended.
  void before_stop() override {
    EXPECT_TRUE(tarvo::testing::eventually(
        [] {
          timeutil::advance(0.25);
          return users::cert_reissues_in_flight() == 0;
        },
        std::chrono::seconds(60)));
  }
  testing::RouteReply revoke(const std::string& name, const Json& session) {
    return send("POST", "/revoke_user_cert/" + name, session);
  }
  std::vector<core::UserLog> audit(const std::string& name) {
    db::UnitOfWork uow(database());
    return core::user_logs().select(uow, "WHERE username = :u AND action_type = 'REVOKE_CERT'",
                                    {{"u", name}});
  }
};

TEST_P(RevokeUserCertRouteTest, LookupThenOwnershipAndTheSaltStaysOnRefusal) {
  expect_lookup_before_ownership("POST", "/revoke_user_cert/", {}, "User not found.",
                                 "Permission denied.");
  EXPECT_FALSE(reload("theirs").token_salt);
  EXPECT_TRUE(audit("theirs").empty());
  EXPECT_EQ(users::cert_reissues_in_flight(), 0);
}

TEST_P(RevokeUserCertRouteTest, RenewsTheLinkAnnouncesItAndStartsTheReissue) {
  int64_t own = sub_admin("shop");
  int64_t other = sub_admin("other");
  user("alice", own, [](core::User& u) { u.token_salt = "0011223344556677"; });
  auto admin_page = testing::watch_live(base(), cookie(admin()), "subscription_link_updated", 40);
  auto owner_page =
      testing::watch_live(base(), cookie(seller(own, "shop")), "subscription_link_updated", 40);
  auto stranger_page =
      testing::watch_live(base(), cookie(seller(other, "other")), "subscription_link_updated", 40);
  http::socketio::Server& channel = web_->channel();
  ASSERT_TRUE(testing::admin_rooms_joined(channel, own, other));

  testing::RouteReply reply = revoke("alice", admin());
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json, nlohmann::json({{"success", true}, {"message", kDone}}));
  std::optional<std::string> salt = reload("alice").token_salt;
  ASSERT_TRUE(salt);
  EXPECT_EQ(salt->size(), 16u);
  EXPECT_EQ(salt->find_first_not_of("0123456789abcdef"), std::string::npos) << *salt;
  EXPECT_NE(*salt, "0011223344556677");
  ASSERT_EQ(audit("alice").size(), 1u);
  EXPECT_EQ(audit("alice")[0].details,
            std::optional<std::string>("Certificate revoked and new token generated"));

  // The owner revokes its own user too.
  user("bob", own);
  EXPECT_EQ(revoke("bob", seller(own, "shop")).status, 200);

  channel.emit("done", nullptr);
  const std::string host = "127.0.0.1:" + std::to_string(server_->port());
  const Json alice_event = {
      {"username", "alice"},
      {"new_url", users::get_subscription_url_for_user(database(), kSecret, "alice", host)}};
  const Json bob_event = {
      {"username", "bob"},
      {"new_url", users::get_subscription_url_for_user(database(), kSecret, "bob", host)}};
  EXPECT_EQ(testing::live_updates(admin_page), Json::array({alice_event, bob_event}));
  EXPECT_EQ(testing::live_updates(owner_page), Json::array({alice_event, bob_event}));
  EXPECT_EQ(testing::live_updates(stranger_page), Json::array());
  EXPECT_NE(alice_event["new_url"].get<std::string>().find("/sub/"), std::string::npos);

  // The reissue ran in the background: without a client script here it ends the user's service.
  before_stop();
  EXPECT_NE(panel_log().find("[SLOW JOB] Starting background CERTIFICATE generation for: alice"),
            std::string::npos);
  EXPECT_NE(panel_log().find("[SLOW JOB] CRITICAL ERROR during revoke task for alice: "),
            std::string::npos)
      << panel_log();
  EXPECT_EQ(reload("alice").disable_reason, std::optional<std::string>("GENERAL_DISABLE"));
}

TARVO_ON_BOTH_ENGINES(RevokeUserCertRouteTest);

}  // namespace
}  // namespace revoke_user_cert_route_pg
}  // namespace tarvo::app
