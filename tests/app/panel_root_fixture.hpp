#pragma once
// Runs of the real tarvocore program in a test root of their own: a free port and the loopback
// installation settings, the same for every run of the case.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/panel_program.hpp"
#include "support/temp_root.hpp"

namespace tarvo::testing {

class PanelRootTest : public TempRootTest {
 protected:
  void SetUp() override {
    port_ = free_port();
    ASSERT_GT(port_, 0);
    env_["TARVO_INSTALL_FILE"] = loopback_install_file(root_, TARVOCORE_PROGRAM);
  }
  // A run started now, named `name` (its outputs <root>/<name>.out and .err).
  std::unique_ptr<PanelProgram> run(const std::string& name) {
    return std::make_unique<PanelProgram>(root_, port_, name, env_, std::vector<std::string>{},
                                          TARVOCORE_PROGRAM);
  }

  int port_ = -1;
  std::map<std::string, std::string> env_;
};

}  // namespace tarvo::testing
