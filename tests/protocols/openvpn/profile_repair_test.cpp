// The start-up repair of the stored client profiles: the repaired texts case by case, then a
// whole profile folder under a temporary root, with entries the repair must skip.
#include "protocols/openvpn/profile_repair.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/log.hpp"
#include "protocols/openvpn/paths.hpp"
#include "support/temp_root.hpp"

namespace tarvo::openvpn {
namespace {

using ::testing::HasSubstr;

const std::string kMarker = "# OVPN_ACCESS_SERVER_PROFILE=\n";
std::string name_line(const std::string& name) {
  return "setenv FRIENDLY_NAME \"" + name + "\"\n";
}

TEST(ProfileRepairText, EndsWithTheMarkerAndOneNameLine) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  const Case cases[] = {
      {"empty profile", "", kMarker + name_line("alice")},
      {"last line without a line end", "client\nremote a 1194",
       "client\nremote a 1194\n" + kMarker + name_line("alice")},
      {"name lines anywhere, old values",
       "client\nsetenv FRIENDLY_NAME \"old\"\nremote a\n# setenv FRIENDLY_NAME x\n"
       "setenv FRIENDLY_NAME \"older\"",
       "client\nremote a\n" + kMarker + name_line("alice")},
      {"marker with a value stays, in its place", "# OVPN_ACCESS_SERVER_PROFILE=panel\nclient\n",
       "# OVPN_ACCESS_SERVER_PROFILE=panel\nclient\n" + name_line("alice")},
      {"marker text inside a line counts", "client # OVPN_ACCESS_SERVER_PROFILE=x\n",
       "client # OVPN_ACCESS_SERVER_PROFILE=x\n" + name_line("alice")},
      {"marker without a name line", "client\n" + kMarker,
       "client\n" + kMarker + name_line("alice")},
      {"CR LF and lone CR line ends", "client\r\nproto udp\rremote a\r\n",
       "client\nproto udp\nremote a\n" + kMarker + name_line("alice")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string once = repaired_profile(c.before, "alice");
    EXPECT_EQ(once, c.after);
    EXPECT_EQ(repaired_profile(once, "alice"), once);
  }
}

TEST(ProfileRepairText, DisplayNameIsTheNameWithoutItsLastExtension) {
  EXPECT_EQ(profile_display_name("alice.ovpn"), "alice");
  EXPECT_EQ(profile_display_name("team.a.ovpn"), "team.a");
  EXPECT_EQ(profile_display_name(".ovpn"), ".ovpn");
  EXPECT_EQ(profile_display_name("..ovpn"), "..ovpn");
  EXPECT_EQ(profile_display_name(".x.ovpn"), ".x");
  // Inserted as it is, without escaping.
  EXPECT_EQ(repaired_profile("", profile_display_name("a\"b.ovpn")),
            kMarker + "setenv FRIENDLY_NAME \"a\"b\"\n");
}

class ProfileRepairFolderTest : public testing::TempRootTest {
 protected:
  void SetUp() override { log::setup_panel_log(root_.path("/panel.log")); }
  void TearDown() override { log::reset_for_tests(); }
  std::string profile(const std::string& name) {
    return root_.read(std::string(OVPN_FILES_DIR) + "/" + name);
  }
  void put(const std::string& name, const std::string& text, int mode = -1) {
    root_.write(std::string(OVPN_FILES_DIR) + "/" + name, text, mode);
  }
};

TEST_F(ProfileRepairFolderTest, MissingFolderDoesNothing) {
  batch_fix_existing_ovpn_files();
  EXPECT_FALSE(root_.exists(OVPN_FILES_DIR));
  EXPECT_EQ(root_.read("/panel.log"), "");
}

TEST_F(ProfileRepairFolderTest, RepairsEveryProfileAndSkipsWhatItCannotRead) {
  put("alice.ovpn", "client\r\nsetenv FRIENDLY_NAME \"bob\"\r\nremote a", 0600);
  put("team.a.ovpn", "");
  put("SHOUT.OVPN", "client\n");
  put("bundle.zip", "PK");
  // Not text, and a folder with a profile's name: both skipped, the others still repaired.
  put("broken.ovpn", std::string("client\n\xff\xfe\n"));
  std::filesystem::create_directories(root_.path(std::string(OVPN_FILES_DIR) + "/a.ovpn/x.ovpn"));
  put("zed.ovpn", "client\n");

  batch_fix_existing_ovpn_files();
  EXPECT_EQ(profile("alice.ovpn"), "client\nremote a\n" + kMarker + name_line("alice"));
  EXPECT_EQ(root_.mode(std::string(OVPN_FILES_DIR) + "/alice.ovpn"), 0600);
  EXPECT_EQ(profile("team.a.ovpn"), kMarker + name_line("team.a"));
  EXPECT_EQ(profile("zed.ovpn"), "client\n" + kMarker + name_line("zed"));
  EXPECT_EQ(profile("SHOUT.OVPN"), "client\n");
  EXPECT_EQ(profile("bundle.zip"), "PK");
  EXPECT_EQ(profile("broken.ovpn"), std::string("client\n\xff\xfe\n"));
  std::string log = root_.read("/panel.log");
  EXPECT_THAT(log, HasSubstr("/root/ovpnfiles/broken.ovpn skipped by the repair: not UTF-8 text"));
  EXPECT_THAT(log, HasSubstr("/root/ovpnfiles/a.ovpn skipped by the repair: not a regular file"));

  // A second start gives the same files.
  std::string alice = profile("alice.ovpn");
  batch_fix_existing_ovpn_files();
  EXPECT_EQ(profile("alice.ovpn"), alice);
  EXPECT_EQ(profile("zed.ovpn"), "client\n" + kMarker + name_line("zed"));
}

}  // namespace
}  // namespace tarvo::openvpn
