#include "protocols/openvpn/filename_format_setting.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/log.hpp"
#include "core/settings.hpp"
#include "support/temp_root.hpp"

namespace tarvo::openvpn {
namespace {

using ::testing::HasSubstr;

class FilenameFormatSettingTest : public testing::TempRootTest {
 protected:
  void SetUp() override { log::setup_panel_log(root_.path("/panel.log")); }
  void TearDown() override { log::reset_for_tests(); }
  std::string run_printed() {
    ::testing::internal::CaptureStdout();
    ensure_filename_format_exists();
    return ::testing::internal::GetCapturedStdout();
  }
};

TEST_F(FilenameFormatSettingTest, TheDefaultIsStoredOnceAndAStoredListStays) {
  root_.write(core::SETTINGS_FILE, R"({"mother_ovpn_name": "Tehran"})");
  EXPECT_EQ(run_printed(), "Migration: Adding 'ovpn_filename_format' to settings.json\n");
  const std::string stored = root_.read(core::SETTINGS_FILE);
  EXPECT_EQ(core::load_settings()["ovpn_filename_format"],
            pyjson::loads(R"([{"type": "tag", "value": "username"},
                              {"type": "static", "value": "_"},
                              {"type": "tag", "value": "server_name"}])"));
  EXPECT_EQ(core::load_settings()["mother_ovpn_name"], "Tehran");
  EXPECT_EQ(run_printed(), "");
  EXPECT_EQ(root_.read(core::SETTINGS_FILE), stored);

  // An empty list is the operator's choice.
  root_.write(core::SETTINGS_FILE, R"({"ovpn_filename_format": []})");
  EXPECT_EQ(run_printed(), "");
  EXPECT_EQ(root_.read(core::SETTINGS_FILE), R"({"ovpn_filename_format": []})");
}

TEST_F(FilenameFormatSettingTest, ASettingsFileThatCannotBeSavedOverIsLoggedAndKept) {
  const std::string damaged = R"({"api_keys": [)";
  root_.write(core::SETTINGS_FILE, damaged);
  EXPECT_NO_THROW(ensure_filename_format_exists());
  EXPECT_EQ(root_.read(core::SETTINGS_FILE), damaged);
  EXPECT_THAT(root_.read("/panel.log"), HasSubstr("Error in ensure_filename_format_exists: "));
}

}  // namespace
}  // namespace tarvo::openvpn
