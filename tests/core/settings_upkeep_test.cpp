#include "core/settings_upkeep.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/log.hpp"
#include "base/regex.hpp"
#include "base/timeutil.hpp"
#include "core/settings.hpp"
#include "support/temp_root.hpp"

namespace tarvo::core {
namespace {

namespace fs = std::filesystem;

template <typename F>
std::string printed(F fn) {
  ::testing::internal::CaptureStdout();
  fn();
  return ::testing::internal::GetCapturedStdout();
}

class SettingsUpkeepTest : public testing::TempRootTest {
 protected:
  void SetUp() override {
    log::setup_panel_log(root_.path("/panel.log"));
    timeutil::use_manual_clock(1700000000.9);
  }
  void TearDown() override {
    timeutil::use_system_clock();
    log::reset_for_tests();
  }
  std::string settings_file() const { return root_.read(SETTINGS_FILE); }
  std::string logged() const { return root_.read("/panel.log"); }
};

TEST_F(SettingsUpkeepTest, FirstStartCreatesTheFileAndTheBackupMembers) {
  std::string out = printed(ensure_file_permissions);
  EXPECT_EQ(out,
            "--- Checking and ensuring critical file permissions ---\n"
            "ℹ️ File /root/settings.json not found. Creating it...\n"
            "✅ Created /root/settings.json.\n");
  EXPECT_EQ(settings_file(), "{\n}\n");
  EXPECT_EQ(root_.mode(SETTINGS_FILE), 0600);

  ensure_backup_settings();
  EXPECT_EQ(settings_file(),
            R"({"api_keys": [], "mother_ovpn_name": "main server", "subscription_domain": "", )"
            R"("subscription_protocol": "http", "tunnel_profiles": [], )"
            R"("show_mother_main_config": true, "cheater_ban_duration_minutes": 0, )"
            R"("enable_dynamic_zip": false, "cisco_default_port": 4443, )"
            R"("calendar_system": "gregorian", "local_backup_enabled": true, )"
            R"("local_backup_retention_days": 7, "auto_backup_enabled": true, )"
            R"("auto_backup_hour": 4, "auto_backup_minute": 0, )"
            R"("auto_backup_timezone": "Asia/Tehran", "telegram_split_size_mb": 49})");
  EXPECT_EQ(root_.mode(SETTINGS_FILE), 0600);
}

TEST_F(SettingsUpkeepTest, FileCheckTightensTheModeAndReportsFailures) {
  root_.write(SETTINGS_FILE, "{\"a\": 1}", 0644);
  EXPECT_EQ(printed(ensure_file_permissions),
            "--- Checking and ensuring critical file permissions ---\n");
  EXPECT_EQ(root_.mode(SETTINGS_FILE), 0600);
  EXPECT_EQ(settings_file(), "{\"a\": 1}");

  // Behind a chain of links whose hop stands in a folder others can write: the file it leads to
  // keeps its mode, and the warning names the hop.
  fs::remove(root_.path(SETTINGS_FILE));
  root_.write("/etc/other.json", "{}", 0644);
  fs::create_directories(root_.path("/etc/open"));
  fs::permissions(root_.path("/etc/open"), fs::perms(0777));
  fs::create_symlink(root_.path("/etc/other.json"), root_.path("/etc/open/hop.json"));
  fs::create_symlink(root_.path("/etc/open/hop.json"), root_.path(SETTINGS_FILE));
  EXPECT_EQ(
      printed(ensure_file_permissions),
      "--- Checking and ensuring critical file permissions ---\n"
      "⚠️ [CRITICAL WARNING] Could not create or set permissions for /root/settings.json: "
      "/root/settings.json leads to " +
          root_.path("/etc/open/hop.json") + " through " + root_.path("/etc/open") +
          ", a folder others than root can write\n");
  EXPECT_EQ(root_.mode("/etc/other.json"), 0644);
  fs::permissions(root_.path("/etc/open"), fs::perms(0755));
  EXPECT_EQ(printed(ensure_file_permissions),
            "--- Checking and ensuring critical file permissions ---\n");
  EXPECT_EQ(root_.mode("/etc/other.json"), 0600);

  // No folder for the file: the warning, and the start goes on.
  fs::remove_all(root_.path("/root"));
  root_.write("/root", "not a folder");
  std::string out = printed(ensure_file_permissions);
  EXPECT_TRUE(
      regex::fullmatch("--- Checking and ensuring critical file permissions ---\n"
                       "ℹ️ File /root/settings.json not found. Creating it...\n"
                       "⚠️ \\[CRITICAL WARNING\\] Could not create or set permissions "
                       "for /root/settings.json: .+\n",
                       out))
      << out;
}

TEST_F(SettingsUpkeepTest, BackupDefaultsNeverChangeAPresentMember) {
  const std::string stored =
      "{\n    \"local_backup_enabled\": false,\n    \"local_backup_retention_days\": 3,\n"
      "    \"auto_backup_enabled\": true,\n    \"auto_backup_hour\": 22,\n"
      "    \"auto_backup_minute\": 0,\n    \"auto_backup_timezone\": \"UTC\",\n"
      "    \"telegram_split_size_mb\": null\n}";
  root_.write(SETTINGS_FILE, stored);
  ensure_backup_settings();
  EXPECT_EQ(settings_file(), stored);  // nothing added: nothing written

  root_.write(SETTINGS_FILE, R"({"auto_backup_hour": 22, "telegram_split_size_mb": null})");
  ensure_backup_settings();
  Json settings = load_settings();
  EXPECT_EQ(settings["auto_backup_hour"], 22);
  EXPECT_TRUE(settings["telegram_split_size_mb"].is_null());
  EXPECT_EQ(settings["local_backup_retention_days"], 7);

  root_.write(SETTINGS_FILE, "[]");
  EXPECT_THROW(ensure_backup_settings(), SettingsError);
}

TEST_F(SettingsUpkeepTest, LegacyLogoMovesAndItsUrlIsRewritten) {
  const std::string statics = root_.path("/srv/static");
  const std::string legacy = "/srv/static/img/custom_logo.png";
  struct Case {
    const char* name;
    bool legacy_file;
    const char* logo_file;  // nullptr: none before
    const char* url;        // nullptr: no member
    const char* url_after;  // nullptr: unchanged file
    const char* logo_after;
  } cases[] = {
      {"legacy url with query", true, nullptr, "/static/img/custom_logo.png?v=12",
       "/panel_logo_asset?v=1700000000", "old-png"},
      {"logo already there", true, "new-png", "/static/img/custom_logo.png",
       "/panel_logo_asset?v=1700000000", "new-png"},
      {"no files", false, nullptr, "/static/img/custom_logo.png", nullptr, nullptr},
      {"current url", true, nullptr, "/panel_logo_asset?v=5", nullptr, "old-png"},
      {"no url", true, nullptr, nullptr, nullptr, "old-png"},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_.path("/srv"));
    fs::remove_all(root_.path("/root/instance"));
    fs::create_directories(root_.path("/root/instance"));
    if (c.legacy_file) root_.write(legacy, "old-png", 0640);
    if (c.logo_file) root_.write(CUSTOM_LOGO_PATH, c.logo_file, 0644);
    std::string stored = c.url ? std::string("{\"panel_logo_url\": \"") + c.url + "\"}" : "{}";
    root_.write(SETTINGS_FILE, stored);

    _migrate_legacy_panel_logo(statics);

    if (c.url_after) {
      EXPECT_EQ(load_settings()["panel_logo_url"], c.url_after) << c.name;
    } else {
      EXPECT_EQ(settings_file(), stored) << c.name;
    }
    EXPECT_EQ(root_.exists(CUSTOM_LOGO_PATH), c.logo_after != nullptr) << c.name;
    if (c.logo_after) {
      EXPECT_EQ(root_.read(CUSTOM_LOGO_PATH), c.logo_after) << c.name;
    }
    if (c.legacy_file && !c.logo_file) {
      EXPECT_EQ(root_.mode(CUSTOM_LOGO_PATH), 0640) << c.name;  // the permission bits come along
    }
    if (c.legacy_file) {
      EXPECT_TRUE(root_.exists(legacy)) << c.name;  // the old file stays
    }
  }
  EXPECT_EQ(logged(), "");
}

TEST_F(SettingsUpkeepTest, LegacyLogoErrorsAreLoggedNotThrown) {
  // The logo cannot be copied: a file stands where its folder should be.
  root_.write("/root/instance", "not a folder");
  root_.write("/srv/static/img/custom_logo.png", "old-png");
  root_.write(SETTINGS_FILE, R"({"panel_logo_url": "/static/img/custom_logo.png"})");
  _migrate_legacy_panel_logo(root_.path("/srv/static"));
  EXPECT_EQ(logged().rfind("Legacy panel logo migration failed: ", 0), 0u) << logged();
  EXPECT_EQ(settings_file(), R"({"panel_logo_url": "/static/img/custom_logo.png"})");
}

TEST_F(SettingsUpkeepTest, DefaultPskIsMadeOnceAndThenKept) {
  for (const char* stored :
       {"{}", R"({"l2tp_default_psk": ""})", R"({"l2tp_default_psk": null})"}) {
    root_.write(SETTINGS_FILE, stored);
    std::string psk = get_default_l2tp_psk();
    EXPECT_TRUE(regex::fullmatch("[A-Za-z0-9_-]{24}", psk)) << psk;
    EXPECT_EQ(load_settings()["l2tp_default_psk"], psk) << stored;
    EXPECT_EQ(root_.mode(SETTINGS_FILE), 0600);

    // A later call returns the stored key and writes nothing.
    const std::string indented = "{\n    \"l2tp_default_psk\": \"" + psk + "\"\n}";
    root_.write(SETTINGS_FILE, indented);
    EXPECT_EQ(get_default_l2tp_psk(), psk);
    EXPECT_EQ(settings_file(), indented);
    EXPECT_EQ(logged().find(psk), std::string::npos);
  }
  // Each installation gets a key of its own.
  std::string first = get_default_l2tp_psk();
  root_.write(SETTINGS_FILE, "{}");
  EXPECT_NE(get_default_l2tp_psk(), first);
}

}  // namespace
}  // namespace tarvo::core
