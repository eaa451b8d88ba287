#include "protocols/openvpn/download_file_name.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/log.hpp"
#include "support/temp_root.hpp"

namespace tarvo::openvpn {
namespace {

using pyjson::Json;
using ::testing::HasSubstr;

Json tag(const char* name) {
  return {{"type", "tag"}, {"value", name}};
}
Json text(Json value) {
  return {{"type", "static"}, {"value", std::move(value)}};
}

const Json kValues = {{"username", "sara"},
                      {"server_name", "DE: Frankfurt"},
                      {"port", "1194"},
                      {"protocol", "udp"},
                      {"port_display_name", ""}};
const Json kDefault = Json::array({tag("username"), text("_"), tag("server_name")});

TEST(DownloadFileNameTest, FormatsApplied) {
  struct Case {
    const char* name;
    Json format;
    Json values;
    const char* expected;
  };
  const Case cases[] = {
      {"the default format", kDefault, kValues, "sara_DE Frankfurt.ovpn"},
      {"every tag with static text between",
       Json::array({tag("server_name"), text(" - "), tag("username"), text(" ("), tag("port"),
                    text("/"), tag("protocol"), text(")")}),
       kValues, "DE Frankfurt - sara (1194udp).ovpn"},
      {"an empty format", Json::array(), kValues, "sara.ovpn"},
      {"only forbidden characters", Json::array({text("\\/*:?\"<>|")}), kValues, "config.ovpn"},
      {"only ??? of static text", Json::array({text("???")}), kValues, "config.ovpn"},
      {"an unknown tag, an empty value, an unknown type",
       Json::array({tag("country"), tag("port_display_name"), {{"type", "emoji"}, {"value", "x"}}}),
       kValues, "sara.ovpn"},
      {"no user name to fall back on", Json::array(), Json::object(), "config.ovpn"},
      {"a static number and a missing static value",
       Json::array({text(7), {{"type", "static"}}, tag("username")}), kValues, "7sara.ovpn"},
      {"a tag that is a number adds nothing",
       Json::array({tag("port"), {{"type", "tag"}, {"value", 3}}}), kValues, "1194.ovpn"},
      {"spaces, dots and brackets stay", Json::array({text("  a. [b]_c  ")}), kValues,
       "  a. [b]_c  .ovpn"},
      {"letters of another script stay",
       kDefault,
       {{"username", "سارا"}, {"server_name", "فرانکفورت: ۱"}},
       "سارا_فرانکفورت ۱.ovpn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(generate_dynamic_filename(c.format, c.values), c.expected);
  }
}

TEST(DownloadFileNameTest, UnusableFormatFallsBackToTheUserName) {
  testing::TempRoot root;
  log::setup_panel_log(root.path("/panel.log"));
  const Json bad[] = {Json(5), Json("tag"), Json::array({Json("tag")}),
                      Json::array({{{"type", "tag"}, {"value", Json::array({"username"})}}})};
  for (const Json& format : bad) {
    SCOPED_TRACE(format.dump());
    EXPECT_EQ(generate_dynamic_filename(format, {{"username", "a:b"}}), "a:b.ovpn");
    EXPECT_EQ(generate_dynamic_filename(format, Json::object()), "config.ovpn");
  }
  log::reset_for_tests();
  EXPECT_THAT(root.read("/panel.log"), HasSubstr("Error in _generate_dynamic_filename: "));
}

TEST(DownloadFileNameTest, FormatReadFromSettings) {
  EXPECT_EQ(filename_format(Json::object()), Json::array());
  EXPECT_EQ(filename_format({{"ovpn_filename_format", Json::array()}}), Json::array());
  EXPECT_EQ(filename_format({{"ovpn_filename_format", kDefault}}), kDefault);
  EXPECT_EQ(filename_format({{"ovpn_filename_format", 5}}), Json(5));
}

}  // namespace
}  // namespace tarvo::openvpn
