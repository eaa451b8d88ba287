// The live record of an enabled user reaches only the rooms of its admins: the panel's web
// application behind the real HTTP server on loopback, three npm socket.io-client pages signed
// in as the main admin, the user's own sub-admin and another sub-admin, on both engines.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "app/web_app.hpp"
#include "base/httpclient.hpp"
#include "base/proc.hpp"
#include "core/model_users.hpp"
#include "core/schema_upkeep.hpp"
#include "http/server.hpp"
#include "http/session_cookie.hpp"
#include "loopback_server.hpp"
#include "support/db_engines.hpp"
#include "support/eventually.hpp"
#include "users/user_enable.hpp"

namespace tarvo::app {
namespace {

using pyjson::Json;

// Shared by the application and by page(), which signs its cookies with it, so the server can
// verify sessions that never went through a login.
constexpr const char* kSecret = "test-secret-key";

// Each test gets its own application and server over the engine's database; the pages are node
// processes that reach it over loopback.
class UserEnableLiveTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip in the base class only returns from its own SetUp, so it is tested again here; web_
    // and server_ then stay null, which TearDown allows for.
    if (IsSkipped()) return;
    use_test_clock();
    core::create_all_tables(database());
    root().write("/root/settings.json", "{}");
    web_ = std::make_unique<WebApp>(database(), WebAppOptions{kSecret, TARVO_SOURCE_DIR, {}});
    server_ = serve_on_loopback(*web_);
  }
  void TearDown() override {
    // Waits for the enable tasks to drain while the application and database still exist.
    EXPECT_TRUE(testing::eventually([] { return users::enable_network_tasks_in_flight() == 0; }));
    if (server_) server_->stop();
    if (web_) web_->stop();
    // The server was built over *web_, so it goes first.
    server_.reset();
    web_.reset();
    EngineTest::TearDown();
  }

  // The returned id ties a session to this sub-admin and forms the name of its room, such as
  // room_subadmin_1 for id 1.
  int64_t add_sub_admin(const std::string& name) {
    core::SubAdmin row;
    row.username = name;
    row.password_hash = "x";
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::sub_admins().insert(uow, row); }));
    return row.id;
  }
  void add_user(const std::string& name, std::optional<int64_t> owner) {
    core::User row;
    row.username = name;
    row.sub_admin_id = owner;
    row.enable_l2tp = true;
    row.l2tp_password = "pw-" + name;
    // Starts non-null so that the null received() expects in the record shows a change.
    row.disable_reason = "MANUAL_DISABLE";
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::users().insert(uow, row); }));
  }
  // A page signed in with this session; its output once the test says "done".
  std::future<proc::Result> page(const Json& session) {
    std::string cookie = std::string("session=") + http::SessionCookie(kSecret).encode(session);
    std::string url = "http://127.0.0.1:" + std::to_string(server_->port());
    // Async launch starts the page at once; a deferred one would wait for get(), and the test's
    // wait for the rooms would time out. The strings are captured by copy because the task
    // outlives this call.
    return std::async(std::launch::async, [cookie, url] {
      return proc::run(
          {TARVO_NODE, TARVO_LIVE_CLIENT_SCRIPT, url},
          {.env = {{"NODE_PATH", TARVO_SOCKETIO_NODE_PATH}, {"SCENARIO_COOKIE", cookie}},
           .timeout = 40});
    });
  }
  // The user names of the records a page received.
  static std::vector<std::string> received(std::future<proc::Result>& page) {
    // Blocks until the node process ends, and uses up the future, so call this once per page.
    proc::Result result = page.get();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    Json out = pyjson::loads(result.out);
    EXPECT_FALSE(out.contains("error")) << result.out;
    std::vector<std::string> names;
    for (const Json& record : out["updates"]) {
      names.push_back(record["username"].get<std::string>());
      EXPECT_EQ(record["disable_reason"], nullptr);
    }
    return names;
  }

  std::unique_ptr<WebApp> web_;
  std::unique_ptr<http::Server> server_;
  httpclient::Client node_session_;
};

TEST_P(UserEnableLiveTest, TheRecordGoesToTheMainAdminAndTheOwnerOnly) {
  int64_t own = add_sub_admin("shop");
  int64_t other = add_sub_admin("other");
  add_user("alice", own);
  add_user("bob", std::nullopt);

  auto admin = page({{"logged_in", true}, {"user_role", "main_admin"}, {"username", "admin"}});
  auto owner = page({{"logged_in", true},
                     {"user_role", "sub_admin"},
                     {"sub_admin_id", own},
                     {"username", "shop"}});
  auto stranger = page({{"logged_in", true},
                        {"user_role", "sub_admin"},
                        {"sub_admin_id", other},
                        {"username", "other"}});
  http::socketio::Server& channel = web_->channel();
  // A record emitted before a page has joined its room would be missed, so nothing is enabled
  // until each of the three rooms holds one page.
  ASSERT_TRUE(testing::eventually(
      [&] {
        return channel.room_size("admin_global_notifications") == 1 &&
               channel.room_size("room_subadmin_" + std::to_string(own)) == 1 &&
               channel.room_size("room_subadmin_" + std::to_string(other)) == 1;
      },
      std::chrono::seconds(30)));

  EXPECT_TRUE(users::enable_user(database(), node_session_, &channel, "alice"));
  EXPECT_TRUE(users::enable_user(database(), node_session_, &channel, "bob"));
  // Names no room and follows both enables, so every page can finish, even the one that gets no
  // record.
  channel.emit("done", nullptr);

  EXPECT_EQ(received(admin), (std::vector<std::string>{"alice", "bob"}));
  EXPECT_EQ(received(owner), (std::vector<std::string>{"alice"}));
  // An empty list counts only because received() also checks that the page exited with 0 and
  // reported no error.
  EXPECT_EQ(received(stranger), std::vector<std::string>{});
}

TARVO_ON_BOTH_ENGINES(UserEnableLiveTest);

}  // namespace
}  // namespace tarvo::app
