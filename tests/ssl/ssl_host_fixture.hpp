#pragma once
// A temporary root with the panel log and recording stand-ins for every command the certificate
// steps run on the host, and an acme.sh of our own at ACME_SH_PATH under that root: it records
// each argv and its HOME, fails --issue for a domain beginning with "fail." with "boom" on
// standard error, and on --install-cert writes a real openssl pair to the two target files.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/pytext.hpp"
#include "ssl/domain_routes.hpp"
#include "support/acme_standin.hpp"
#include "support/standins.hpp"
#include "support/temp_root.hpp"
#include "support/tools.hpp"

namespace tarvo::ssl::testing {

class SslHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tarvo::testing::on_path("openssl")) GTEST_SKIP() << "openssl is not installed";
    log::setup_panel_log(root_.path("/panel.log"));
    std::vector<std::string> tools = tarvo::testing::Standins::host_tools();
    tools.insert(tools.end(), {"which", "apt-get", "fuser", "pgrep"});
    standins_ = std::make_unique<tarvo::testing::Standins>(tools);
  }
  void TearDown() override {
    standins_.reset();
    log::reset_for_tests();
  }

  void install_acme_standin() { root_.write(ACME_SH_PATH, tarvo::testing::kAcmeStandin, 0755); }
  // The acme.sh stand-in's calls, one "HOME=<home> <args>" line each.
  std::vector<std::string> acme_calls() const {
    std::vector<std::string> out;
    const std::string text = root_.read("/root/.acme.sh/calls.log");
    for (auto line : pytext::splitlines(text)) {
      out.emplace_back(line);
    }
    return out;
  }
  std::vector<std::string> lines(const char* name) const {
    std::vector<std::string> out;
    for (const auto& call : standins_->calls(name)) out.push_back(call.line());
    return out;
  }
  std::string panel_log() const { return root_.read("/panel.log"); }

  tarvo::testing::TempRoot root_;
  std::unique_ptr<tarvo::testing::Standins> standins_;
};

}  // namespace tarvo::ssl::testing
