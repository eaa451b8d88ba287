// The bundle's file name, and the one-member archive as python3's zipfile reads it.
#include "web/users/config_zip_bundle.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/timeutil.hpp"
#include "support/tools.hpp"
#include "support/zip_members.hpp"

namespace tarvo::web {
namespace {

TEST(ZipBundleName, CleansTheDownloadName) {
  struct Case {
    const char* download_name;
    const char* bundle;
  };
  const Case cases[] = {
      {"ali.ovpn", "ali.zip"},
      {"Ali Main Server.ovpn", "Ali_Main_Server.zip"},
      {"ali - Node 2.ovpn", "ali_-_Node_2.zip"},
      {"سرور اصلی.ovpn", "zip"},             // nothing of the stem is left, nor the dot before zip
      {"Café ﬁle².ovpn", "Cafe_file2.zip"},  // NFKD keeps the letters' base
      {"a.ovpn.b.ovpn", "a.zip.b.zip"},      // every .ovpn, not only the last
      {"  a/b\t\x1c c  .ovpn", "a_b_c_.zip"},  // "/" and white space runs
      {"_.x!@#$%^&*()+=y~.ovpn", "xy.zip"},    // other characters dropped
      {"ali 🚀 fast.ovpn", "ali_fast.zip"},     // the emoji goes, one "_" stays
      {"._ali_.", "ali"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.download_name);
    EXPECT_EQ(zip_bundle_name(c.download_name), c.bundle);
  }
}

TEST(SingleMemberZip, ReadsBackAsOneDeflatedUnixMember) {
  if (!testing::python_has("zipfile")) GTEST_SKIP() << "python3 is not installed";
  timeutil::set_process_timezone();
  // 2024-03-20 12:00:08 in Tehran (+03:30).
  const double written = 1710923408;
  struct Case {
    std::string name;
    int name_flag;  // general-purpose flag bit 11
  };
  const Case cases[] = {
      {"Ali Main Server.ovpn", 0}, {"سرور اصلی.ovpn", 0x800}, {"ali 🚀.ovpn", 0x800}};
  const std::string data = "\xEF\xBB\xBF" + std::string(5000, 'x') + "client\nremote a 1\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<nlohmann::json> read =
        testing::zip_members(single_member_zip(c.name, data, written));
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)["comment"], "");
    ASSERT_EQ((*read)["members"].size(), 1u);
    const nlohmann::json& member = (*read)["members"][0];
    EXPECT_EQ(member["name"], c.name);
    EXPECT_EQ(member["flag_bits"].get<int>() & 0x800, c.name_flag);
    EXPECT_EQ(member["flag_bits"].get<int>() & 0x7, 0);  // not encrypted, normal level
    EXPECT_EQ(member["create_system"], 3);
    EXPECT_EQ(member["external_attr"], 0600 << 16);
    EXPECT_EQ(member["compress_type"], 8);
    EXPECT_EQ(member["date_time"], nlohmann::json({2024, 3, 20, 12, 0, 8}));
    EXPECT_EQ(member["data"], testing::hex(data).substr(1));
  }
}

}  // namespace
}  // namespace tarvo::web
