// The main admin's file-name format routes through the web application on both engines: the
// stored list shown as it is with the tags to offer, the save table, and who may use them.
#include <gtest/gtest.h>

#include <string>

#include "core/settings.hpp"
#include "support/user_route_fixture.hpp"

namespace tarvo::app::testing {
namespace {

using pyjson::Json;
using AnyOrder = nlohmann::json;

constexpr const char* kGet = "/api/v1/get_filename_format";
constexpr const char* kSave = "/api/v1/save_filename_format";

class FilenameFormatTest : public UserRouteTest {
 protected:
  Json stored() { return core::load_settings().value("ovpn_filename_format", Json()); }
};

TEST_P(FilenameFormatTest, TheStoredListAsItIsAndTheTags) {
  const AnyOrder tags = AnyOrder::parse(R"([{"name": "Username", "value": "username"},
      {"name": "Server Name", "value": "server_name"}, {"name": "Port", "value": "port"},
      {"name": "Protocol", "value": "protocol"},
      {"name": "Port Display Name", "value": "port_display_name"}])");
  for (const char* settings : {"{}", R"({"ovpn_filename_format": 7})",
                               R"({"ovpn_filename_format": [{"type": "odd", "x": 1}]})"}) {
    SCOPED_TRACE(settings);
    root().write("/root/settings.json", settings);
    RouteReply reply = call("GET", kGet, admin());
    EXPECT_EQ(reply.status, 200);
    const Json parsed = pyjson::loads(settings);
    EXPECT_EQ(
        reply.json,
        AnyOrder({{"success", true},
                  {"current_format", AnyOrder(parsed.value("ovpn_filename_format", Json::array()))},
                  {"available_tags", tags}}));
  }
}

TEST_P(FilenameFormatTest, SavingTable) {
  root().write("/root/settings.json", R"({"ovpn_filename_format": ["before"]})");
  const Json before = pyjson::loads(R"(["before"])");
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* message;  // nullptr: the error's own text
    const char* stored;   // nullptr: unchanged
  };
  const Case cases[] = {
      {"no format", "{}", 200, "Filename format saved!", "[]"},
      {"kept as sent", R"({"format": [{"type": "static", "value": ":/*", "extra": 1},
          {"type": "odd"}, {"type": "tag", "value": "port_display_name"}]})",
       200, "Filename format saved!",
       R"([{"type": "static", "value": ":/*", "extra": 1}, {"type": "odd"},
           {"type": "tag", "value": "port_display_name"}])"},
      {"an object", R"({"format": {"type": "tag"}})", 400, "Invalid format data.", nullptr},
      {"a text", R"({"format": "username"})", 400, "Invalid format data.", nullptr},
      {"a number", R"({"format": 3})", 400, "Invalid format data.", nullptr},
      {"null", R"({"format": null})", 400, "Invalid format data.", nullptr},
      {"unknown tag after a good one",
       R"({"format": [{"type": "tag", "value": "username"}, {"type": "tag", "value": "country"},
           {"type": "tag", "value": "later"}]})",
       400, "Invalid tag: country", nullptr},
      {"a label for a tag", R"({"format": [{"type": "tag", "value": "Username"}]})", 400,
       "Invalid tag: Username", nullptr},
      // The client's errors of type, named.
      {"a part that is no object", R"({"format": ["username"]})", 400,
       "format must be a list of parts (JSON objects)", nullptr},
      {"a body that is no object", R"([1])", 400, "the body must be a JSON object", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::update_settings([&](Json& settings) {
      settings["ovpn_filename_format"] = before;
      return true;
    });
    RouteReply reply = post_json(kSave, admin(), c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.json["success"], c.status == 200);
    if (c.message) {
      EXPECT_EQ(reply.json["message"], c.message);
    }
    EXPECT_EQ(stored(), c.stored ? pyjson::loads(c.stored) : before);
  }
}

TEST_P(FilenameFormatTest, OnlyTheMainAdmin) {
  root().write("/root/settings.json", R"({"ovpn_filename_format": []})");
  const Json shop = seller(sub_admin());
  for (const Json& session : {Json(nullptr), shop}) {
    RouteReply read = call("GET", kGet, session);
    EXPECT_EQ(read.status, 302);
    EXPECT_NE(read.location.find("login"), std::string::npos) << read.location;
    RouteReply save = post_json(kSave, session, R"({"format": [{"type": "x"}]})");
    if (session.is_null()) {
      // Without a session no token can match: the CSRF refusal comes before the guard.
      EXPECT_EQ(save.status, 403);
      EXPECT_EQ(save.json["message"], "CSRF token missing or invalid. Please refresh the page.");
    } else {
      EXPECT_EQ(save.status, 302);
      EXPECT_NE(save.location.find("login"), std::string::npos) << save.location;
    }
  }
  RouteReply forged =
      send("POST", kSave, admin(), R"({"format": [{"type": "x"}]})", "application/json", false);
  EXPECT_EQ(forged.status, 403);
  EXPECT_EQ(forged.json["message"], "CSRF token missing or invalid. Please refresh the page.");
  EXPECT_EQ(stored(), Json::array());
}

TARVO_ON_BOTH_ENGINES(FilenameFormatTest);

}  // namespace
}  // namespace tarvo::app::testing
