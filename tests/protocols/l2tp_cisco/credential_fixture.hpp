#pragma once
// A temporary root with the panel log in it, for the credential-file tests.
#include <crypt.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "support/temp_root.hpp"

namespace tarvo::l2tp_cisco {

class CredentialFileTest : public testing::TempRootTest {
 protected:
  void SetUp() override { log::setup_panel_log(root_.path("/panel.log")); }
  void TearDown() override { log::reset_for_tests(); }

  std::string log_text() const { return root_.read("/panel.log"); }
  // How many lines of the panel log begin with `prefix`.
  int log_lines_starting(const std::string& prefix) const {
    int count = 0;
    std::string text = log_text();
    for (size_t pos = 0; pos < text.size();) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      if (text.compare(pos, prefix.size(), prefix) == 0) ++count;
      pos = end + 1;
    }
    return count;
  }
};

// crypt() of a password with the setting of a stored hash reproduces the hash.
inline bool crypt_matches(const std::string& password, const std::string& hash) {
  auto data = std::make_unique<crypt_data>();
  const char* out = ::crypt_r(password.c_str(), hash.c_str(), data.get());
  return out && hash == out;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

}  // namespace tarvo::l2tp_cisco
