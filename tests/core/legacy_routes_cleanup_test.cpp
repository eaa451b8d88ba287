#include "core/legacy_routes_cleanup.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/log.hpp"
#include "support/standins.hpp"
#include "support/temp_root.hpp"

namespace tarvo::core {
namespace {

class LegacyRoutesTest : public testing::TempRootTest {
 protected:
  void SetUp() override { log::setup_panel_log(root_.path("/panel.log")); }
  void TearDown() override { log::reset_for_tests(); }
  std::string log_text() { return root_.read("/panel.log"); }
  testing::Standins standins_{{"systemctl"}};
  const std::vector<std::string> retire_ = {
      "systemctl stop openvpn@iran_routes_for_server.service",
      "systemctl disable openvpn@iran_routes_for_server.service", "systemctl daemon-reload",
      "systemctl reset-failed openvpn@iran_routes_for_server.service"};
};

TEST_F(LegacyRoutesTest, NothingToDoWithoutTheRetiredFile) {
  root_.write("/etc/openvpn/server.conf", "config /etc/openvpn/iran_routes_for_server.conf\n");
  EXPECT_FALSE(legacy_iran_routes_cleanup());
  EXPECT_TRUE(standins_.calls().empty());
  EXPECT_EQ(log_text(), "");
}

TEST_F(LegacyRoutesTest, UnreferencedFileIsRetiredWithoutACopy) {
  root_.write(LEGACY_IRAN_ROUTES_PATH, "route 1.2.3.0 255.255.255.0\n");
  root_.write("/etc/openvpn/server.conf",
              "# config /etc/openvpn/iran_routes_for_server.conf\n"
              "  ; config iran_routes_for_server.conf\nport 1194\n");
  EXPECT_TRUE(legacy_iran_routes_cleanup());
  EXPECT_EQ(standins_.lines(), retire_);
  EXPECT_FALSE(root_.exists(LEGACY_IRAN_ROUTES_PATH));
  EXPECT_FALSE(root_.exists(LEGACY_IRAN_ROUTES_KEPT_PATH));
  EXPECT_EQ(root_.read("/etc/openvpn/server.conf"),
            "# config /etc/openvpn/iran_routes_for_server.conf\n"
            "  ; config iran_routes_for_server.conf\nport 1194\n");
  EXPECT_EQ(log_text(),
            "legacy Iran routes service removed (still referenced by 0 OpenVPN config(s))\n");
}

TEST_F(LegacyRoutesTest, ReferencingConfigsSwitchToTheKeptCopy) {
  root_.write(LEGACY_IRAN_ROUTES_PATH, "route 1.2.3.0 255.255.255.0\n", 0640);
  struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ::utimensat(AT_FDCWD, root_.path(LEGACY_IRAN_ROUTES_PATH).c_str(), old_times, 0);
  root_.write("/etc/openvpn/server.conf",
              "port 1194\r\nconfig /etc/openvpn/iran_routes_for_server.conf\r\n"
              "# config /etc/openvpn/iran_routes_for_server.conf\n",
              0600);
  root_.write("/etc/openvpn/server/udp.conf",
              "x iran_routes_for_server.conf iran_routes_for_server.conf \xff\xfe\n");
  root_.write("/etc/openvpn/.hidden.conf", "config iran_routes_for_server.conf\n");
  EXPECT_TRUE(legacy_iran_routes_cleanup());
  EXPECT_EQ(root_.read(LEGACY_IRAN_ROUTES_KEPT_PATH), "route 1.2.3.0 255.255.255.0\n");
  EXPECT_EQ(root_.mode(LEGACY_IRAN_ROUTES_KEPT_PATH), 0640);
  struct stat st {};
  ::stat(root_.path(LEGACY_IRAN_ROUTES_KEPT_PATH).c_str(), &st);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(root_.read("/etc/openvpn/server.conf"),
            "port 1194\nconfig /etc/openvpn/iran_routes_for_server.routes\n"
            "# config /etc/openvpn/iran_routes_for_server.conf\n");
  EXPECT_EQ(root_.mode("/etc/openvpn/server.conf"), 0600);
  EXPECT_EQ(root_.read("/etc/openvpn/server/udp.conf"),
            "x iran_routes_for_server.routes iran_routes_for_server.routes \xff\xfe\n");
  EXPECT_EQ(root_.read("/etc/openvpn/.hidden.conf"), "config iran_routes_for_server.conf\n");
  EXPECT_FALSE(root_.exists(LEGACY_IRAN_ROUTES_PATH));
  EXPECT_EQ(standins_.lines(), retire_);
  EXPECT_EQ(log_text(),
            "legacy Iran routes service removed (still referenced by 2 OpenVPN config(s))\n");
}

TEST_F(LegacyRoutesTest, AFailedStepEndsTheRunAndKeepsTheFileForTheNextStart) {
  root_.write(LEGACY_IRAN_ROUTES_PATH, "route\n");
  root_.write("/etc/openvpn/server.conf", "config iran_routes_for_server.conf\n");
  std::filesystem::create_directories(root_.path(LEGACY_IRAN_ROUTES_KEPT_PATH));  // copy fails
  EXPECT_FALSE(legacy_iran_routes_cleanup());
  EXPECT_TRUE(root_.exists(LEGACY_IRAN_ROUTES_PATH));
  EXPECT_TRUE(standins_.calls().empty());
  EXPECT_TRUE(log_text().starts_with("legacy Iran routes cleanup failed: ")) << log_text();

  // Next start: a unit command that fails with a status is no failure.
  std::filesystem::remove(root_.path(LEGACY_IRAN_ROUTES_KEPT_PATH));
  standins_.reply_to("systemctl", {"stop"}, {.status = 5});
  EXPECT_TRUE(legacy_iran_routes_cleanup());
  EXPECT_FALSE(root_.exists(LEGACY_IRAN_ROUTES_PATH));
  EXPECT_EQ(root_.read("/etc/openvpn/server.conf"), "config iran_routes_for_server.routes\n");
}

}  // namespace
}  // namespace tarvo::core
