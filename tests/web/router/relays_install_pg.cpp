// A relay's SSH test and its installation through the router page's endpoints, on both engines
// over loopback, against the sshpass stand-in: the outcome stored on the relay, the polled
// progress record from idle to the end of a run, and one run for two quick requests.
#include <gtest/gtest.h>

#include <future>

#include "routing_relay_route_fixture.hpp"

namespace tarvo::app {
namespace {

using nlohmann::json;
using testing::RouteReply;

class RoutingRelayInstallTest : public testing::RoutingRelayRouteTest {
 protected:
  static std::string path(int64_t id, const std::string& what) {
    return "/api/routing/relays/" + std::to_string(id) + "/" + what;
  }
  json progress(int64_t id) { return get(path(id, "provision_status")).json; }
  // The progress once the run has ended.
  json finished(int64_t id) {
    EXPECT_TRUE(tarvo::testing::eventually(
        [&] { return router::routing_relay_provisions_in_flight() == 0; },
        std::chrono::seconds(120)));
    return progress(id);
  }
};

TEST_P(RoutingRelayInstallTest, SshTestStoresReachabilityAndExplainsAFailure) {
  EXPECT_EQ(post(path(999, "test-ssh")).status, 404);
  EXPECT_EQ(post(path(999, "test-ssh")).json,
            json({{"success", false}, {"message", "Relay not found."}}));

  const int64_t good = relay("good");
  RouteReply ok = post(path(good, "test-ssh"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.json, json({{"success", true}, {"message", "SSH connection succeeded."}}));
  EXPECT_EQ(relay_row(good)->status, "reachable");
  EXPECT_EQ(relay_row(good)->last_checked, timeutil::now_local());
  EXPECT_EQ(remote_->commands(), std::vector<std::string>{"echo ok"});
  EXPECT_EQ(remote_->argv_log().find(kPassword), std::string::npos);

  struct Case {
    const char* name;
    std::string token;
    std::string message;
  };
  const Case cases[] = {
      {"refused login", router::routing_relay_encrypt_password(kSecret, "wrong"),
       "SSH connection failed: remote command failed (exit 5): Permission denied, please try "
       "again."},
      {"token of another key", router::routing_relay_encrypt_password("another key", kPassword),
       std::string("SSH connection failed: ") + router::ROUTING_RELAY_PASSWORD_UNREADABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t id = relay(c.name);
    ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
      db::execute(uow, "UPDATE routing_relay SET ssh_password_enc = :t WHERE id = :id",
                  {{"t", c.token}, {"id", id}});
    }));
    RouteReply failed = post(path(id, "test-ssh"));
    EXPECT_EQ(failed.status, 200);
    EXPECT_EQ(failed.json, json({{"success", false}, {"message", c.message}}));
    EXPECT_EQ(relay_row(id)->status, "unreachable");
    EXPECT_EQ(relay_row(id)->last_checked, timeutil::now_local());
  }
}

TEST_P(RoutingRelayInstallTest, InstallationRunsInTheBackgroundAndIsPolledToItsEnd) {
  const json idle = {
      {"success", true}, {"status", "idle"}, {"stage", 0}, {"total", 6}, {"message", ""}};
  EXPECT_EQ(progress(999), idle);  // no such relay: still the idle record
  EXPECT_EQ(post(path(999, "provision")).status, 404);
  EXPECT_EQ(progress(999), idle);

  const int64_t id = relay("edge");
  EXPECT_EQ(progress(id), idle);
  RouteReply started = post(path(id, "provision"));
  EXPECT_EQ(started.json, json({{"success", true}, {"message", "Installation started."}}));
  EXPECT_EQ(finished(id), json({{"success", true},
                                {"status", "success"},
                                {"stage", 6},
                                {"total", 6},
                                {"message",
                                 "haproxy installed -- will start automatically once you add a "
                                 "tunnel."}}));
  EXPECT_EQ(relay_row(id)->status, "active");
  EXPECT_TRUE(remote_->exists("/etc/systemd/system/tarvo-relay-haproxy.service"));

  // A failed run keeps its stage count and names the reason; the relay is marked by it.
  remote_->fail_commands_containing("daemon-reload", 1, "no systemd here");
  EXPECT_TRUE(post(path(id, "provision")).json["success"].get<bool>());
  const json failed = finished(id);
  EXPECT_EQ(failed["status"], "error");
  EXPECT_EQ(failed["stage"], 3);
  EXPECT_NE(failed["message"].get<std::string>().find("no systemd here"), std::string::npos);
  EXPECT_EQ(relay_row(id)->status, "error");
}

TEST_P(RoutingRelayInstallTest, ARunInProgressIsNotStartedTwice) {
  const int64_t id = relay("edge");
  // A run that is under way: the record says "processing".
  ASSERT_TRUE(router::routing_relay_provision_claim(id).claimed);
  EXPECT_EQ(post(path(id, "provision")).json,
            json({{"success", true}, {"message", "Already installing."}}));
  EXPECT_EQ(relay_row(id)->status, "unknown");
  EXPECT_EQ(progress(id)["status"], "processing");
  router::routing_relay_provision_unclaim(id, std::nullopt);

  // Two requests at once, the run slowed down on the relay: one run, one "Already installing.".
  standins_->reply_to("systemctl", {"daemon-reload"}, {0, "", "", 1.0});
  auto first = std::async(std::launch::async, [&] { return post(path(id, "provision")).json; });
  auto second = std::async(std::launch::async, [&] { return post(path(id, "provision")).json; });
  std::multiset<std::string> messages{first.get()["message"], second.get()["message"]};
  EXPECT_EQ(messages, (std::multiset<std::string>{"Already installing.", "Installation started."}));
  EXPECT_EQ(relay_row(id)->status, "installing");
  EXPECT_EQ(finished(id)["status"], "success");
  size_t logins = 0;
  for (const std::string& command : remote_->commands()) logins += command == "echo ok";
  EXPECT_EQ(logins, 1u);
}

TARVO_ON_BOTH_ENGINES(RoutingRelayInstallTest);

}  // namespace
}  // namespace tarvo::app
