// Users out of time against the real OpenVPN server and client: one created with an expiry that
// has already come, and one whose time runs out before it ever connects; the profile the panel
// gave does not connect.
#include <chrono>
#include <string>
#include <vector>

#include "base/timeutil.hpp"
#include "db/database.hpp"
#include "db/model.hpp"
#include "real_panel_fixture.hpp"
#include "real_traffic.hpp"

namespace tarvo::testing {
namespace expired_creation_rc {
namespace {

using namespace std::chrono_literals;

class ExpiredCreation : public RealPanelTest {
 protected:
  void SetUp() override { start_panel({}, {"openvpn"}, {}); }
  void TearDown() override {
    if (client_ > 0) VpnNamespaces::end(client_);
    RealPanelTest::TearDown();
  }
  std::string server_log() const {
    return read_whole_file(units_dir_ + "/openvpn-server@server.log");
  }
  // Whether a client from the saved profile is turned away by the server for `user` (a client
  // that gets through is ended and makes it false).
  bool turned_away(const std::string& user) {
    const std::string log = root_.path("/client/" + user + ".log");
    client_ = net_->start_in_client(
        {"openvpn", "--config", root_.path("/client/" + user + ".ovpn")}, log);
    bool up = false;
    const bool refused = poll_until(
        [&] {
          up = up ||
               read_whole_file(log).find("Initialization Sequence Completed") != std::string::npos;
          return up || server_log().find("authentication failed for common name '" + user + "'") !=
                           std::string::npos;
        },
        60s);
    EXPECT_FALSE(up) << read_whole_file(log);
    EXPECT_TRUE(refused) << read_whole_file(log) << server_log();
    return refused && !up;
  }
  // A user made over the API from `body` (its "username" `user`), its profile saved.
  void made_with_profile(const std::string& user, const std::string& body) {
    ApiKey key(*browser_, port_);
    pyjson::Json made = key.post("/api/v1/users", body);
    ASSERT_EQ(made["success"], true) << made.dump();
    httpclient::Response file = browser_->send("GET", "/download_ovpn/" + user);
    ASSERT_EQ(file.status, 200) << file.body;
    root_.write("/client/" + user + ".ovpn", file.body);
  }
  pid_t client_ = -1;
};

TEST_F(ExpiredCreation, AUserCreatedExpiredIsTurnedAwayByTheServer) {
  made_with_profile("late", R"({"username": "late", "expiry_days": -1})");
  if (HasFatalFailure()) return;
  EXPECT_TRUE(turned_away("late"));
}

// A user given its profile whose time then runs out, with no edit and no session of it ever: the
// panel takes it off the server by itself (its client file goes) and its client is turned away.
TEST_F(ExpiredCreation, AUserWhoseTimeRunsOutBeforeItEverConnectsIsTurnedAway) {
  made_with_profile("lapsed", R"({"username": "lapsed", "expiry_days": 1})");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(root_.exists("/etc/openvpn/server/ccd/lapsed"));

  // Its expiry comes now: the row changes, nothing of the panel is told.
  timeutil::set_process_timezone();
  db::Options options;
  options.sqlite_path = root_.path("/root/instance/users.db");
  db::Database database(options);
  db::UnitOfWork uow(database);
  db::execute(
      uow, "UPDATE \"user\" SET expiry_date = :e WHERE username = :u",
      {{"e", timeutil::add_seconds(timeutil::now_local(), -1)}, {"u", std::string("lapsed")}});
  uow.commit();

  // Off the server within the sweep's half minute and its jitter, counted from the panel's start.
  EXPECT_TRUE(poll_until([&] { return !root_.exists("/etc/openvpn/server/ccd/lapsed"); }, 90s))
      << panel_log();
  std::vector<db::Row> row =
      db::query(uow, "SELECT disable_reason FROM \"user\" WHERE username = :u",
                {{"u", std::string("lapsed")}});
  uow.commit();
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0]["disable_reason"], std::optional<std::string>("EXPIRED"));
  EXPECT_TRUE(turned_away("lapsed"));
}

}  // namespace
}  // namespace expired_creation_rc
}  // namespace tarvo::testing
