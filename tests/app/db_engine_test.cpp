#include "app/db_engine.hpp"

#include <filesystem>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/install_settings.hpp"
#include "core/settings.hpp"
#include "protocols/singbox/paths.hpp"
#include "support/temp_root.hpp"

namespace tarvo::app {
namespace {

class DbEngineTest : public testing::TempRootTest {
 protected:
  // The chosen options, with what the notice and the choice printed.
  db::Options choose(std::string* printed) {
    ::testing::internal::CaptureStdout();
    print_engine_notice();
    auto options = choose_database(InstallSettings{"install-default"});
    *printed = ::testing::internal::GetCapturedStdout();
    return options;
  }
};

TEST_F(DbEngineTest, OnlyExactlyPostgresSelectsPostgres) {
  const std::string sqlite_out =
      "⚙️ Scheduler Mode: Using ThreadPoolExecutor (Async Safe). Database: SQLite\n"
      "⚠️ App is running on SQLite\n";
  const char* sqlite_docs[] = {
      nullptr,  // no settings file
      "",
      "not json",
      "[1, 2]",
      R"({"db_engine": "Postgres"})",
      R"({"db_engine": "postgresql"})",
      R"({"db_engine": "PostgreSQL"})",
      R"({"db_engine": 1})",
  };
  for (const char* doc : sqlite_docs) {
    SCOPED_TRACE(doc ? doc : "(missing)");
    if (doc) root_.write("/root/settings.json", doc);
    std::string out;
    auto o = choose(&out);
    EXPECT_EQ(o.engine, db::Engine::sqlite);
    EXPECT_EQ(o.sqlite_path, root_.path("/root/instance/users.db"));
    EXPECT_EQ(out, sqlite_out);
  }
}

TEST_F(DbEngineTest, PostgresTakesItsParametersWithDefaults) {
  root_.write("/root/settings.json", R"({"db_engine": "postgres"})");
  std::string out;
  auto o = choose(&out);
  EXPECT_EQ(o.engine, db::Engine::postgres);
  EXPECT_EQ(o.pg.host, "localhost");
  EXPECT_EQ(o.pg.user, "tarvo_user");
  EXPECT_EQ(o.pg.password, "install-default");
  EXPECT_EQ(o.pg.dbname, "tarvo_panel");
  EXPECT_EQ(o.pool_size, 100u);
  EXPECT_EQ(o.max_overflow, 100u);
  EXPECT_EQ(o.pool_timeout, 30);
  EXPECT_EQ(o.pool_recycle, 1800);
  EXPECT_TRUE(o.pre_ping);
  EXPECT_EQ(out,
            "⚙️ Scheduler Mode: Using ThreadPoolExecutor (Async Safe). Database: PostgreSQL\n"
            "✅ App is running on PostgreSQL (Optimized Pool)\n");

  root_.write("/root/settings.json",
              R"({"db_engine": "postgres", "db_user": "u", "db_pass": "p@:/", "db_name": "d"})");
  o = choose(&out);
  EXPECT_EQ(o.pg.user, "u");
  EXPECT_EQ(o.pg.password, "p@:/");
  EXPECT_EQ(o.pg.dbname, "d");
  EXPECT_EQ(db::Database(o).uri(), "postgresql://u:***@localhost/d");
}

// A settings file there that cannot be read chooses no database: the start is stopped with the
// file named and why, never put on SQLite with the defaults.
TEST_F(DbEngineTest, AFileThatCannotBeReadChoosesNoDatabase) {
  root_.write("/etc/tarvo/settings.json", R"({"db_engine": "postgres"})", 0666);
  std::filesystem::create_symlink(root_.path("/etc/tarvo/settings.json"),
                                  root_.path("/root/settings.json"));
  try {
    choose_database(InstallSettings{"install-default"});
    ADD_FAILURE() << "a database was chosen";
  } catch (const core::SettingsError& e) {
    EXPECT_THAT(e.what(),
                ::testing::StartsWith("The settings file /root/settings.json cannot be read: "
                                      "/root/settings.json links to "));
    EXPECT_THAT(e.what(), ::testing::HasSubstr("others than root can write"));
  }
  EXPECT_THROW(print_engine_notice(), core::SettingsError);
  // Only root can write it: read as it is.
  std::filesystem::permissions(root_.path("/etc/tarvo/settings.json"),
                               std::filesystem::perms(0600));
  std::string out;
  EXPECT_EQ(choose(&out).engine, db::Engine::postgres);
}

TEST(InstallSettings, ShippedFileHoldsTheDocumentedDefault) {
  auto s = load_install_settings(std::string(TARVO_SOURCE_DIR) + "/config/install.json");
  EXPECT_EQ(s.db_migrate_pass, "Hbq2WnLz5kPrTs8Yxe");
  EXPECT_EQ(s.admin_password, "velqo482");
  EXPECT_EQ(s.server_ip_probe_address, "8.8.8.8");
  EXPECT_EQ(s.extra_ca_file, "");
  EXPECT_EQ(s.status_script_url, "");
  EXPECT_EQ(s.status_script_sha256, "");
  EXPECT_EQ(s.update_server_url, "");
  EXPECT_EQ(s.openvpn_installer_sha256, "");
  EXPECT_EQ(s.installer_scripts_base_url, "");
  EXPECT_TRUE(s.installer_sha256.empty());
  EXPECT_EQ(s.router.geosite_mirror_url_template, router::DEFAULT_GEOSITE_MIRROR_URL_TEMPLATE);
  EXPECT_EQ(s.router.connectivity_check_url, router::DEFAULT_CONNECTIVITY_CHECK_URL);
  EXPECT_EQ(s.router.dns_probe_port, 53);
  EXPECT_EQ(s.singbox_clash_api_base, singbox::SINGBOX_CLASH_API);
  EXPECT_EQ(load_install_settings("/nonexistent/install.json").db_migrate_pass, "");
  EXPECT_EQ(load_install_settings("/nonexistent/install.json").server_ip_probe_address, "8.8.8.8");
}

TEST(InstallSettings, DownloadKeysAreRead) {
  testing::TempRoot root;
  root.write("/install.json",
             R"({"extra_ca_file": "/etc/tarvo/ca.pem", "status_script_url": "https://d/agent",)"
             R"( "status_script_sha256": "AB12", "update_server_url": "https://u",)"
             R"( "openvpn_installer_sha256": "CD34", "installer_scripts_base_url": "https://i",)"
             R"( "installer_sha256": {"install_l2tp.sh": "EF56", "install_cisco.sh": 7}})");
  auto s = load_install_settings(root.path("/install.json"));
  EXPECT_EQ(s.extra_ca_file, "/etc/tarvo/ca.pem");
  EXPECT_EQ(s.status_script_url, "https://d/agent");
  EXPECT_EQ(s.status_script_sha256, "AB12");
  EXPECT_EQ(s.update_server_url, "https://u");
  EXPECT_EQ(s.openvpn_installer_sha256, "CD34");
  EXPECT_EQ(s.installer_scripts_base_url, "https://i");
  EXPECT_EQ(s.installer_sha256, (std::map<std::string, std::string>{{"install_l2tp.sh", "EF56"}}));
  EXPECT_EQ(s.server_ip_probe_address, "8.8.8.8");
  EXPECT_EQ(s.router.update_server_url, "https://u");
  EXPECT_EQ(s.router.geosite_mirror_url_template, router::DEFAULT_GEOSITE_MIRROR_URL_TEMPLATE);
  EXPECT_EQ(s.router.connectivity_check_url, router::DEFAULT_CONNECTIVITY_CHECK_URL);
  EXPECT_TRUE(s.router.dns_ir_candidates.empty());
  EXPECT_EQ(s.router.dns_probe_port, 53);
}

// The router's outside addresses; values of the wrong kind leave the defaults.
TEST(InstallSettings, RouterKeysAreRead) {
  testing::TempRoot root;
  root.write(
      "/install.json",
      R"({"geosite_mirror_url_template": "https://127.0.0.1:8443/rule-set/geosite-{slug}.srs",)"
      R"( "connectivity_check_url": "https://127.0.0.1:8443/generate_204",)"
      R"( "dns_ir_candidates": ["127.0.0.2", 7, "", "127.0.0.3"], "dns_probe_port": 5353,)"
      R"( "singbox_clash_api_base": "http://127.0.0.4:19190"})");
  auto s = load_install_settings(root.path("/install.json"));
  EXPECT_EQ(s.singbox_clash_api_base, "http://127.0.0.4:19190");
  EXPECT_EQ(s.router.geosite_mirror_url_template,
            "https://127.0.0.1:8443/rule-set/geosite-{slug}.srs");
  EXPECT_EQ(s.router.connectivity_check_url, "https://127.0.0.1:8443/generate_204");
  EXPECT_EQ(s.router.dns_ir_candidates, (std::vector<std::string>{"127.0.0.2", "127.0.0.3"}));
  EXPECT_EQ(s.router.dns_probe_port, 5353);
  root.write("/install.json", R"({"dns_ir_candidates": "127.0.0.2", "dns_probe_port": 70000,)"
                              R"( "connectivity_check_url": ""})");
  s = load_install_settings(root.path("/install.json"));
  EXPECT_TRUE(s.router.dns_ir_candidates.empty());
  EXPECT_EQ(s.router.dns_probe_port, 53);
  EXPECT_EQ(s.router.connectivity_check_url, router::DEFAULT_CONNECTIVITY_CHECK_URL);
  EXPECT_EQ(s.singbox_clash_api_base, "");
}

}  // namespace
}  // namespace tarvo::app
