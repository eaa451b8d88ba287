// The router's background work as the program runs it, on a server without sing-box, on both
// engines and the manual clock: past the bootstrap, the rule-set fetch and three checks of the
// domestic-DNS watch, the log says once at the start that sing-box is not set up, and nothing
// more of it.
#include "app/router_work.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/timeutil.hpp"
#include "core/schema_upkeep.hpp"
#include "protocols/singbox/config.hpp"
#include "router/apply.hpp"
#include "router/config_apply.hpp"
#include "router/dns_ir.hpp"
#include "router/singbox_binary.hpp"
#include "router/singbox_update.hpp"
#include "router/sources.hpp"
#include "support/db_engines.hpp"
#include "support/eventually.hpp"
#include "support/standins.hpp"

namespace tarvo::app {
namespace {

using namespace std::chrono_literals;

class RouterWorkTest : public tarvo::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    use_test_clock();
    core::create_all_tables(database());
    log::setup_panel_log(root().path("/panel.log"));
    standins_ = std::make_unique<tarvo::testing::Standins>(tarvo::testing::Standins::host_tools());
    standins_->install("iptables-restore");
    // Every outside address on loopback, where nothing answers; no update server, as installed.
    router::RouterSources sources;
    sources.geosite_mirror_url_template = "http://127.0.0.1:9/geosite-{slug}.srs";
    sources.connectivity_check_url = "http://127.0.0.1:9/generate_204";
    sources.dns_ir_candidates = {"127.0.0.1"};
    sources.dns_probe_port = 9;
    sources.server_ip_probe_address = "127.0.0.1";
    router::set_router_sources(sources);
    router::install_routing_config_apply();  // the real apply, as the start-up sets it
    singbox::set_singbox_clash_api_base("http://127.0.0.1:9");
    router::set_singbox_update_pause([](double) {});
    router::reset_singbox_sync_status();
    router::reset_routing_dns_ir_state();
  }
  void TearDown() override {
    work_.reset();
    router::set_routing_apply_body({});
    standins_.reset();
    router::reset_routing_dns_ir_state();
    router::reset_singbox_sync_status();
    router::set_singbox_update_pause({});
    singbox::set_singbox_clash_api_base(singbox::SINGBOX_CLASH_API);
    router::set_router_sources({});
    log::reset_for_tests();
    EngineTest::TearDown();
  }

  // The panel log's lines that speak of sing-box or of what needs it.
  std::vector<std::string> singbox_lines() {
    std::vector<std::string> out;
    std::istringstream in(root().read("/panel.log"));
    for (std::string line; std::getline(in, line);) {
      for (const char* word : {"sing-box", "singbox", "dns-ir", "TPROXY", "geo file"}) {
        if (line.find(word) != std::string::npos) {
          out.push_back(line);
          break;
        }
      }
    }
    return out;
  }

  std::unique_ptr<tarvo::testing::Standins> standins_;
  std::unique_ptr<RouterWork> work_;
};

TEST_P(RouterWorkTest, WithoutSingboxOnlyTheStartSaysSoAndWhatNeedsItSkipsQuietly) {
  ASSERT_FALSE(router::singbox_binary_installed());
  work_ = std::make_unique<RouterWork>(database(), "secret");
  work_->start();
  timeutil::advance(30);
  ASSERT_TRUE(tarvo::testing::eventually([&] { return work_->start_tasks_done() == 2; }, 20s));
  for (int check = 1; check <= 3; ++check) {
    timeutil::advance(check == 1 ? 30 : 120);
    ASSERT_TRUE(tarvo::testing::eventually([&] { return work_->dns_ir_checks() == check; }, 20s))
        << check;
  }
  EXPECT_THAT(singbox_lines(),
              ::testing::ElementsAre(
                  "sing-box is not set up (/usr/local/bin/tarvo-singbox is not installed): its "
                  "executable update, the router's applies at start and after the range upkeep, "
                  "the rule-set downloads and the domestic-DNS watch are skipped until it is"))
      << root().read("/panel.log");
  // The update was not tried, and no service of sing-box was asked for.
  EXPECT_EQ(router::singbox_sync_status().status, "idle");
  for (const tarvo::testing::Call& call : standins_->calls("systemctl"))
    EXPECT_THAT(call.line(), ::testing::Not(::testing::HasSubstr("singbox"))) << call.line();
}

TARVO_ON_BOTH_ENGINES(RouterWorkTest);

}  // namespace
}  // namespace tarvo::app
