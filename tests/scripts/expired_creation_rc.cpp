// A user created with an expiry that has already come, against the real OpenVPN server and
// client: the profile the panel gives does not connect.
#include <chrono>
#include <string>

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
  pid_t client_ = -1;
};

TEST_F(ExpiredCreation, AUserCreatedExpiredIsTurnedAwayByTheServer) {
  ApiKey key(*browser_, port_);
  pyjson::Json made = key.post("/api/v1/users", R"({"username": "late", "expiry_days": -1})");
  ASSERT_EQ(made["success"], true) << made.dump();
  httpclient::Response file = browser_->send("GET", "/download_ovpn/late");
  ASSERT_EQ(file.status, 200) << file.body;
  root_.write("/client/late.ovpn", file.body);
  const std::string log = root_.path("/client/late.log");
  client_ = net_->start_in_client({"openvpn", "--config", root_.path("/client/late.ovpn")}, log);
  bool up = false;
  EXPECT_TRUE(poll_until(
      [&] {
        up = up ||
             read_whole_file(log).find("Initialization Sequence Completed") != std::string::npos;
        return server_log().find("authentication failed for common name 'late'") !=
               std::string::npos;
      },
      60s))
      << read_whole_file(log) << server_log();
  EXPECT_FALSE(up) << read_whole_file(log);
}

}  // namespace
}  // namespace expired_creation_rc
}  // namespace tarvo::testing
