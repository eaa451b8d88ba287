#pragma once
// What the configuration tests share: a temporary root with the sing-box folder, recording
// stand-ins for systemctl and for the sing-box executable (reached through a small launcher at
// its installed path), the panel log in the root, and fresh module caches.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/timeutil.hpp"
#include "protocols/singbox/config.hpp"
#include "protocols/singbox/paths.hpp"
#include "support/standins.hpp"
#include "support/temp_root.hpp"

namespace tarvo::singbox::testing_support {

// 2024-03-20 12:00:00 in Tehran.
inline constexpr double kTestEpoch = 1710923400;

// Installs the launcher "/usr/local/bin/tarvo-singbox" that hands its arguments to the
// "tarvo-singbox" stand-in, so the calls are recorded under that name.
inline void install_singbox_binary(const tarvo::testing::TempRoot& root,
                                   tarvo::testing::Standins& standins) {
  standins.install("tarvo-singbox");
  root.write(SINGBOX_BINARY_PATH, "#!/bin/sh\nexec tarvo-singbox \"$@\"\n", 0755);
}

inline void install_stats_client(const tarvo::testing::TempRoot& root) {
  root.write(SINGBOX_STATS_CLIENT_PATH, "#!/bin/sh\nexit 0\n", 0755);
}

class SingboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    timeutil::set_process_timezone();
    timeutil::use_manual_clock(kTestEpoch);
    reset_singbox_v2ray_api_support_cache();
    reset_singbox_clash_secret_cache();
    root_.write("/etc/tarvo-singbox/.keep", "");
    log::setup_panel_log(root_.path("/panel.log"));
    standins_ = std::make_unique<tarvo::testing::Standins>(std::vector<std::string>{"systemctl"});
    install_singbox_binary(root_, *standins_);
  }
  void TearDown() override {
    standins_.reset();
    log::reset_for_tests();
    reset_singbox_v2ray_api_support_cache();
    reset_singbox_clash_secret_cache();
    timeutil::use_system_clock();
  }

  // The support probe answers true (a build with the statistics API) or false.
  void statistics_supported(bool yes) {
    install_stats_client(root_);
    standins_->reply("tarvo-singbox",
                     {0, yes ? "sing-box version 1.11.4\nTags: with_gvisor,with_v2ray_api\n"
                             : "sing-box version 1.11.4\nTags: with_gvisor\n"});
  }

  std::string config_text() const { return root_.read(SINGBOX_CONFIG_PATH); }
  void write_config(const std::string& text) const { root_.write(SINGBOX_CONFIG_PATH, text); }
  std::string panel_log() const { return root_.read("/panel.log"); }

  tarvo::testing::TempRoot root_;
  std::unique_ptr<tarvo::testing::Standins> standins_;
};

}  // namespace tarvo::singbox::testing_support
