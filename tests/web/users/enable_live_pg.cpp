// The live record of an enabled user reaches only the rooms of its admins: the panel's web
// application behind the real HTTP server on loopback, three npm socket.io-client pages signed
// in as the main admin, the user's own sub-admin and another sub-admin, on both engines.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "base/proc.hpp"
#include "support/eventually.hpp"
#include "support/live_watch.hpp"
#include "support/user_route_fixture.hpp"
#include "users/enable.hpp"

namespace tarvo::app {
namespace enable_live_pg {
namespace {

using pyjson::Json;

class UserEnableLiveTest : public testing::UserRouteTest {
 protected:
  void add_user(const std::string& name, std::optional<int64_t> owner) {
    user(name, owner, [&](core::User& row) {
      row.enable_l2tp = true;
      row.l2tp_password = "pw-" + name;
      row.disable_reason = "MANUAL_DISABLE";
    });
  }
  // A page signed in with this session; its output once the test says "done".
  std::future<proc::Result> page(const Json& session) {
    return testing::watch_live(base(), cookie(session), "user_full_update", 40);
  }
  // The user names of the records a page received.
  static std::vector<std::string> received(std::future<proc::Result>& page) {
    std::vector<std::string> names;
    for (const Json& record : testing::live_updates(page)) {
      names.push_back(record["username"].get<std::string>());
      EXPECT_EQ(record["disable_reason"], nullptr);
    }
    return names;
  }
};

TEST_P(UserEnableLiveTest, TheRecordGoesToTheMainAdminAndTheOwnerOnly) {
  int64_t own = sub_admin("shop");
  int64_t other = sub_admin("other");
  add_user("alice", own);
  add_user("bob", std::nullopt);

  auto admin = page(UserRouteTest::admin());
  auto owner = page(seller(own, "shop"));
  auto stranger = page(seller(other, "other"));
  http::socketio::Server& channel = web_->channel();
  ASSERT_TRUE(testing::admin_rooms_joined(channel, own, other));

  EXPECT_TRUE(users::enable_user(database(), client_, &channel, "alice"));
  EXPECT_TRUE(users::enable_user(database(), client_, &channel, "bob"));
  channel.emit("done", nullptr);

  EXPECT_EQ(received(admin), (std::vector<std::string>{"alice", "bob"}));
  EXPECT_EQ(received(owner), (std::vector<std::string>{"alice"}));
  EXPECT_EQ(received(stranger), std::vector<std::string>{});
}

TARVO_ON_BOTH_ENGINES(UserEnableLiveTest);

}  // namespace
}  // namespace enable_live_pg
}  // namespace tarvo::app
