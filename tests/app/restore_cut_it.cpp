// The real tarvocore program killed with SIGKILL while a restore runs (held where it stops the
// VPN services), then started again: the start starts again the services the restore had
// stopped, and the log, the restore's status and the settings page's data say so, and that the
// last restore was cut, when and where, and what became of the live data, with the safety
// snapshot it took.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/pyjson.hpp"
#include "panel_database_archive.hpp"
#include "panel_root_fixture.hpp"
#include "support/eventually.hpp"
#include "support/panel_client.hpp"
#include "support/standins.hpp"

namespace tarvo::app {
namespace restore_cut_it {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class RestoreCutTest : public testing::PanelRootTest {
 protected:
  void SetUp() override {
    PanelRootTest::SetUp();
    env_["ADMIN_USERNAME"] = "boss";
    env_["ADMIN_PASSWORD"] = "s3cret pass";
    standins_ = std::make_unique<testing::Standins>(testing::Standins::host_tools());
  }

  std::unique_ptr<testing::PanelClient> signed_in() {
    auto client = std::make_unique<testing::PanelClient>(port_);
    EXPECT_TRUE(client->sign_in("boss", "s3cret pass"));
    return client;
  }

  std::unique_ptr<testing::Standins> standins_;
};

TEST_F(RestoreCutTest, ARestoreCutByAKillIsToldAfterTheNextStart) {
  // The services' stop hangs: the restore is held there, its snapshot taken.
  standins_->reply_to("systemctl", {"stop"}, {.delay = 60});
  std::unique_ptr<testing::PanelProgram> first = run("first");
  ASSERT_TRUE(first->wait_serving(port_)) << first->logs();
  const std::unique_ptr<testing::PanelClient> before = signed_in();
  testing::PanelClient& admin = *before;
  // The form is put together by hand: each "--cut" has to match the boundary named in the content
  // type below, the closing one ends in two more dashes, and the empty line parts the headers from
  // the archive's bytes.
  const std::string body =
      "--cut\r\nContent-Disposition: form-data; name=\"backup_file\"; "
      "filename=\"panel_backup.tar.gz\"\r\nContent-Type: application/gzip\r\n\r\n" +
      testing::panel_database_archive(root_) + "\r\n--cut--\r\n";
  httpclient::Response checked =
      admin.send("POST", "/restore_check", body, "multipart/form-data; boundary=cut",
                 {{"X-Requested-With", "XMLHttpRequest"}});
  ASSERT_EQ(checked.status, 200) << checked.body;
  const std::string token = admin.json_of(checked).value("token", "");
  ASSERT_NE(token, "");
  httpclient::Response started =
      admin.send("POST", "/restore_execute", pyjson::dumps({{"token", token}}), "application/json");
  ASSERT_EQ(started.status, 200) << started.body;
  // The kill has to fall in this step, for the step, progress and live_data expected after the
  // second start are those of a restore cut right here.
  ASSERT_TRUE(testing::eventually(
      [&] {
        return admin.json_of(admin.send("GET", "/api/v1/tools/restore_status"))
                   .value("current_step", "") == "Stopping services...";
      },
      120s))
      << root_.read("/root/panel.log");
  // SIGKILL cannot be caught, so the program gets no chance to tidy up: what the second start
  // tells can come only from what the first had already left outside its own memory.
  ASSERT_EQ(::kill(first->pid(), SIGKILL), 0);
  // Both runs use the same port and root, so the first has to be gone before the second starts.
  ASSERT_TRUE(first->wait_exit(30s));

  // Cleared after the first run is dead and before the second begins, so that the record holds the
  // second start's calls and loses none of them.
  standins_->clear_calls();
  std::unique_ptr<testing::PanelProgram> second = run("second");
  ASSERT_TRUE(second->wait_serving(port_)) << second->logs();
  // The services the cut restore had stopped were started again by the start, each by name.
  const std::vector<std::string> units = {"openvpn-server@server.service", "xl2tpd",
                                          "strongswan-starter", "ocserv"};
  std::vector<std::string> starts;
  for (const auto& call : standins_->calls("systemctl")) {
    if (call.line().starts_with("systemctl start ")) starts.push_back(call.line());
  }
  // The assertion guards the indexing below. More starts may follow, but the first four have to be
  // these units in this order.
  ASSERT_GE(starts.size(), units.size()) << second->logs();
  for (size_t i = 0; i < units.size(); ++i) EXPECT_EQ(starts[i], "systemctl start " + units[i]);
  const std::string log = root_.read("/root/panel.log");
  for (const std::string& unit : units) {
    EXPECT_THAT(
        log, HasSubstr("Restore: started " + unit + " again, which the cut restore had stopped"));
  }
  const std::unique_ptr<testing::PanelClient> after = signed_in();
  testing::PanelClient& again = *after;
  const pyjson::Json status = again.json_of(again.send("GET", "/api/v1/tools/restore_status"));
  // The defaults here and below differ from what is expected, so a key missing from the answer
  // fails the check instead of passing it.
  EXPECT_EQ(status.value("running", true), false);
  EXPECT_EQ(status.value("completed", true), false);
  EXPECT_EQ(status.value("progress", 0), 26);
  EXPECT_EQ(status.value("current_step", ""), "Stopping services...");
  const pyjson::Json& cut = status["interrupted"];
  EXPECT_EQ(cut.value("live_data", ""), "services_stopped");
  const std::string snapshot = cut.value("snapshot", "");
  EXPECT_THAT(snapshot, StartsWith("/root/backups/pre_restore_safety_"));
  EXPECT_TRUE(root_.exists(snapshot));
  // MatchesRegex has to match the whole text, so nothing may stand before or after these
  // sentences; only the times and the snapshot's name are left open.
  EXPECT_THAT(status.value("error", ""),
              ::testing::MatchesRegex(
                  "The last restore, started at [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}, was cut by "
                  "the panel's end at the step \"Stopping services\\.\\.\\.\"\\. Nothing of the "
                  "live data had been changed; the VPN services were being stopped for it\\. The "
                  "VPN services it had stopped were started again at the panel's start at "
                  "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}: openvpn-server@server\\.service, xl2tpd, "
                  "strongswan-starter, ocserv\\. The safety snapshot of the data as they were "
                  "before it is /root/backups/pre_restore_safety_[0-9_]+\\.tar\\.gz\\."))
      << status.dump();
  EXPECT_EQ(status.value("error", ""), cut.value("message", ""));
  EXPECT_EQ(cut["services"]["started"], pyjson::Json(units));
  EXPECT_EQ(cut["services"]["failed"], pyjson::Json::array());
  // Ended first, so that what a sanitizer reports at exit, such as leaks, is already in the
  // standard error read next.
  second->stop();
  EXPECT_THAT(second->err(), ::testing::Not(HasSubstr("Sanitizer"))) << second->logs();
}

}  // namespace
}  // namespace restore_cut_it
}  // namespace tarvo::app
