// What a sub-admin may hand out, through the real router on both engines over loopback: a
// sub-admin's own row whatever it asks, the row the main admin names, the unrestricted answer,
// the missing rows, and the ids and stored lists that cannot be read.
#include <string>

#include <gtest/gtest.h>

#include "support/user_route_fixture.hpp"

namespace tarvo::app {
namespace {

using json = nlohmann::json;
using testing::RouteReply;

constexpr const char* kPath = "/api/v1/sub-admin/allowed_protocols";
constexpr const char* kEverything =
    R"({"success": true, "allowed": {"openvpn": true, "l2tp": true, "cisco": true, "wg1": true, )"
    R"("allowed_wg_instances": null, "singbox": true, "allowed_singbox_inbounds": null}})";
constexpr const char* kNotFound = R"({"success": false, "message": "Sub-admin not found"})";

class AllowedProtocolsTest : public testing::UserRouteTest {
 protected:
  RouteReply ask(const pyjson::Json& session, const std::string& query = "") {
    return call("GET", std::string(kPath) + query, session);
  }
};

TEST_P(AllowedProtocolsTest, EachSessionGetsTheRowItMayRead) {
  const int64_t shop = sub_admin("shop", [](core::SubAdmin& s) {
    s.allow_l2tp = false;
    s.allow_singbox = false;
    s.allowed_wg_instances = R"(["wg2", "wg3"])";
    s.allowed_singbox_inbounds = R"(["vless-in"])";
  });
  const int64_t bare = sub_admin("bare", [](core::SubAdmin& s) {
    s.allow_openvpn = false;
    s.allowed_wg_instances = std::nullopt;
    s.allowed_singbox_inbounds = "";
  });
  const std::string shops =
      R"({"success": true, "allowed": {"openvpn": true, "l2tp": false, "cisco": true, )"
      R"("wg1": true, "allowed_wg_instances": ["wg2", "wg3"], "singbox": false, )"
      R"("allowed_singbox_inbounds": ["vless-in"]}})";
  const std::string bares =
      R"({"success": true, "allowed": {"openvpn": false, "l2tp": true, "cisco": true, )"
      R"("wg1": true, "allowed_wg_instances": [], "singbox": true, "allowed_singbox_inbounds": []}})";
  const int64_t broken =
      sub_admin("broken", [](core::SubAdmin& s) { s.allowed_singbox_inbounds = "vless-in"; });
  const std::string id = std::to_string(shop);
  // The id in Persian digits, as a query text.
  const auto persian = [](const std::string& digits) {
    std::string out;
    for (char d : digits) out += std::string("%DB%B") + d;
    return out;
  };
  pyjson::Json other_role = admin();
  other_role["user_role"] = "viewer";
  struct Case {
    const char* name;
    pyjson::Json session;
    std::string query;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"a sub-admin, its own", seller(shop), "", 200, shops},
      {"a sub-admin naming another", seller(shop), "?sub_admin_id=" + std::to_string(bare), 200,
       shops},
      {"a sub-admin with empty lists", seller(bare), "", 200, bares},
      // The login guard ends the session of a sub-admin whose row is gone.
      {"a sub-admin whose row is gone", seller(bare + 100), "?sub_admin_id=" + id, 302, ""},
      {"the main admin naming one", admin(), "?sub_admin_id=" + id, 200, shops},
      {"the main admin in Persian digits", admin(), "?sub_admin_id=" + persian(id), 200, shops},
      {"the main admin naming a missing one", admin(), "?sub_admin_id=999", 404, kNotFound},
      {"the main admin naming none", admin(), "?sub_admin_id=", 200, kEverything},
      {"the main admin without the argument", admin(), "", 200, kEverything},
      {"another role", other_role, "?sub_admin_id=" + id, 200, kEverything},
      {"an id that is no number", admin(), "?sub_admin_id=abc", 400,
       R"({"success": false, "message": "sub_admin_id must be a whole number"})"},
      // A stored list that is no JSON (a hand edit) allows none; the rest is told.
      {"a stored list that is no JSON", seller(broken), "", 200,
       R"({"success": true, "allowed": {"openvpn": true, "l2tp": true, "cisco": true, )"
       R"("wg1": true, "allowed_wg_instances": [], "singbox": true, )"
       R"("allowed_singbox_inbounds": []}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouteReply reply = ask(c.session, c.query);
    EXPECT_EQ(reply.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(reply.json, json::parse(c.body));
    }
  }
  EXPECT_EQ(ask(nullptr).location, "/login");
}

TARVO_ON_BOTH_ENGINES(AllowedProtocolsTest);

}  // namespace
}  // namespace tarvo::app
