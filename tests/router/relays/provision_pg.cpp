#include "router/relays/provision.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/timeutil.hpp"
#include "remote_fixture.hpp"
#include "support/eventually.hpp"

namespace tarvo::router {
namespace {

using Lines = std::vector<std::string>;
using Record = RelayProvisionRecord;

const std::string kInstall =
    "which haproxy >/dev/null 2>&1 || (apt-get update -y && apt-get install -y haproxy)";
const std::string kUnitScript =
    "cat > /etc/systemd/system/tarvo-relay-haproxy.service << 'TARVOUNITEOF'\n" +
    RelayRemoteTest::kUnitText + "TARVOUNITEOF\nsystemctl daemon-reload";

std::string write_script(const std::string& config, bool check) {
  return "mkdir -p /etc/tarvo-relay; cat > /etc/tarvo-relay/haproxy.cfg << 'TARVORELAYEOF'\n" +
         config + "\nTARVORELAYEOF\n" + (check ? "haproxy -c -f /etc/tarvo-relay/haproxy.cfg" : "");
}

class RoutingRelayProvisionTest : public RelayRemoteTest {
 protected:
  void SetUp() override {
    RelayRemoteTest::SetUp();
    if (IsSkipped()) return;
    use_test_clock();
    log::setup_panel_log(root().path("/panel.log"));
  }
  void TearDown() override {
    log::reset_for_tests();
    RelayRemoteTest::TearDown();
  }
  Record provision(int64_t relay_id) {
    routing_relay_provision_worker(database(), kSecret, relay_id);
    return routing_relay_provision_record(relay_id).value_or(Record{"none", 0, 0, ""});
  }
  // A relay with one bridged tunnel (public port `port`); its relay-side text in `config`.
  int64_t relay_with_tunnel(int port, std::string* config = nullptr) {
    const int64_t relay = remote_relay();
    const int64_t t = tunnel(relay, port, 28000, inbound_);
    if (config) *config = kHeader + block(t, port, 28000);
    return relay;
  }
};

TEST_P(RoutingRelayProvisionTest, ARelayWithTunnelsEndsWithItsUnitRunning) {
  std::string config;
  const int64_t relay = relay_with_tunnel(8443, &config);

  EXPECT_EQ(provision(relay), (Record{"success", 6, 6, "haproxy installed and running."}));

  EXPECT_EQ(remote_->commands(),
            (Lines{"echo ok", kInstall, write_script(config, true), kUnitScript,
                   "systemctl enable tarvo-relay-haproxy; systemctl restart tarvo-relay-haproxy",
                   "systemctl is-active tarvo-relay-haproxy"}));
  EXPECT_EQ(remote_->read(kConfig), config + "\n");
  EXPECT_EQ(remote_->read(kUnit), kUnitText);
  const core::RoutingRelay row = relay_row(relay);
  EXPECT_EQ(row.status, "active");
  EXPECT_EQ(row.last_checked, timeutil::now_local());
  EXPECT_EQ(remote_->argv_log().find(kPassword), std::string::npos);
}

TEST_P(RoutingRelayProvisionTest, ARelayWithoutTunnelsIsLeftStoppedAndNotVerified) {
  const int64_t relay = remote_relay();
  tunnel(relay, 8443, std::nullopt, inbound_);

  EXPECT_EQ(provision(relay),
            (Record{"success", 6, 6,
                    "haproxy installed -- will start automatically once you add a tunnel."}));

  EXPECT_EQ(remote_->commands(),
            (Lines{"echo ok", kInstall, write_script(kHeader, false), kUnitScript,
                   "systemctl enable tarvo-relay-haproxy; systemctl stop tarvo-relay-haproxy"}));
  EXPECT_EQ(remote_->read(kConfig), kHeader + "\n");
  EXPECT_EQ(relay_row(relay).status, "active");
}

TEST_P(RoutingRelayProvisionTest, TheRecordShowsTheStageUnderWay) {
  tools_->reply_to("systemctl", {"restart"}, {.delay = 1.5});
  const int64_t relay = relay_with_tunnel(8443);
  std::thread run([&] { routing_relay_provision_worker(database(), kSecret, relay); });
  const Record starting{"processing", 4, 6, "Starting service..."};
  EXPECT_TRUE(testing::eventually([&] { return routing_relay_provision_record(relay) == starting; },
                                  std::chrono::seconds(20)));
  run.join();
  EXPECT_EQ(routing_relay_provision_record(relay)->status, "success");
}

TEST_P(RoutingRelayProvisionTest, AnUnknownRelayOrAnUnreadablePasswordSendsNothing) {
  EXPECT_EQ(provision(999), (Record{"error", 0, 6, "Relay not found."}));

  core::RoutingRelay row;
  row.name = "other-key";
  row.host = "127.0.241.1";
  row.ssh_password_enc = routing_relay_encrypt_password("another key", kPassword);
  const int64_t relay = add(core::routing_relays(), row);
  EXPECT_EQ(provision(relay), (Record{"error", 0, 6, ROUTING_RELAY_PASSWORD_UNREADABLE}));
  EXPECT_EQ(relay_row(relay).status, "error");
  EXPECT_EQ(relay_row(relay).last_checked, std::nullopt);
  EXPECT_TRUE(remote_->calls().empty());
}

TEST_P(RoutingRelayProvisionTest, AFailedLoginLeavesTheRelayUnreachable) {
  const int64_t relay = remote_relay("wrong password");
  EXPECT_EQ(provision(relay), (Record{"error", 0, 6,
                                      "SSH connection failed: remote command failed (exit 5): "
                                      "Permission denied, please try again."}));
  EXPECT_EQ(relay_row(relay).status, "unreachable");
  EXPECT_EQ(relay_row(relay).last_checked, timeutil::now_local());
  EXPECT_EQ(remote_->commands().size(), 1u);
}

TEST_P(RoutingRelayProvisionTest, AFailedStageEndsTheRunWithItsReason) {
  struct Case {
    const char* name;
    int public_port;
    std::function<void()> arrange;
    int stage;
    std::string message_start;
    std::size_t commands;
  };
  // In this order: a systemctl reply stays for the cases after it.
  const std::vector<Case> cases = {
      {"install", 8443,
       [&] {
         tools_->queue("which", {1});
         tools_->queue("apt-get", {100, "", "E: no lists\n"});
       },
       1, "Installing haproxy failed: remote command failed (exit 100): E: no lists", 2},
      {"config refused by haproxy", 70000, [] {}, 2,
       "Writing/validating config failed: remote command failed (exit 1): ", 3},
      {"not active", 8443,
       [&] {
         tools_->reply_to("systemctl", {"is-active"}, {3, "inactive\n"});
       },
       5, "Service did not become active: remote command failed (exit 3): inactive", 6},
      {"restart", 8443,
       [&] {
         tools_->reply_to("systemctl", {"restart"}, {1, "", "Job failed.\n"});
       },
       4, "Starting service failed: remote command failed (exit 1): Job failed.", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = remote_->commands().size();
    c.arrange();
    const int64_t relay = relay_with_tunnel(c.public_port);
    Record record = provision(relay);
    EXPECT_EQ(record.status, "error");
    EXPECT_EQ(record.stage, c.stage);
    EXPECT_TRUE(record.message.starts_with(c.message_start)) << record.message;
    EXPECT_EQ(remote_->commands().size() - before, c.commands);
    EXPECT_EQ(relay_row(relay).status, "error");
    EXPECT_EQ(relay_row(relay).last_checked, timeutil::now_local());
  }
}

TEST_P(RoutingRelayProvisionTest, AnUnhandledFailureEndsTheRunAsAnError) {
  const int64_t relay = relay_with_tunnel(8443);
  ASSERT_TRUE(accepted([](db::UnitOfWork& uow) {
    db::execute(uow, "DROP TABLE routing_relay_tunnel");
    uow.commit();
  }));

  Record record = provision(relay);

  EXPECT_EQ(record.status, "error");
  EXPECT_EQ(record.stage, 2);  // the login and the installation were done
  EXPECT_TRUE(record.message.starts_with("Provisioning failed: ")) << record.message;
  EXPECT_EQ(relay_row(relay).status, "error");
  const std::string panel_log = root().read("/panel.log");
  EXPECT_NE(panel_log.find("Relay provisioning of relay " + std::to_string(relay) + " failed ["),
            std::string::npos)
      << panel_log;

  // The next run starts a record of its own.
  core::create_all_tables(database());
  tunnel(relay, 8443, 28000, inbound_);
  EXPECT_EQ(provision(relay).status, "success");
}

TARVO_ON_BOTH_ENGINES(RoutingRelayProvisionTest);

}  // namespace
}  // namespace tarvo::router
