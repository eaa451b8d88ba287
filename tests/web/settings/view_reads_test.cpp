// The settings view's one read: each of its routes answered through its own rule (its guard
// first), as the page would have had it, a failing one told in its own entry only; the request
// is the view's own again afterwards.
#include "web/settings/view_reads.hpp"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "base/pyjson.hpp"
#include "http/error.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

TEST(ServerSettingsViewReads, EachReadIsAnsweredByItsOwnRuleAndFailsAlone) {
  http::Router router;
  router.add({"GET"}, "/get_server_settings", "get_server_settings", [](http::Request& r) {
    return http::Response::json({{"success", true}, {"asked_as", r.path + " " + r.endpoint}});
  });
  router.add({"GET"}, "/get_show_master_ovpn", "get_show_master_ovpn", [](http::Request&) {
    return http::Response::json({{"show", false}});
  });
  // A rule's guard answers for it.
  router.add(
      {"GET"}, "/get_nodes", "get_nodes",
      [](http::Request&) {
        return http::Response::json({{"nodes", Json::array()}});
      },
      [](http::Request&) -> std::optional<http::Response> {
        return http::Response::json({{"success", false}, {"message", "Permission denied"}}, 403);
      });
  router.add({"GET"}, "/update_status", "update_status",
             [](http::Request&) -> http::Response { throw std::runtime_error("broken"); });
  router.add({"GET"}, "/api/v1/ports", "get_ports",
             [](http::Request&) -> http::Response { http::abort(400, "bad"); });
  router.add({"GET"}, "/api/v1/ssl/domains", "get_ssl_domains",
             [](http::Request&) { return http::Response("<p>page</p>"); });
  router.add({"GET"}, "/get_server_settings_view", "get_server_settings_view",
             [](http::Request&) { return http::Response(); });

  http::Request request;
  request.method = "GET";
  request.path = "/get_server_settings_view";
  request.endpoint = "get_server_settings_view";
  http::Response reply = get_server_settings_view(request, router);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(request.path, "/get_server_settings_view");
  EXPECT_EQ(request.endpoint, "get_server_settings_view");

  const Json body = pyjson::loads(reply.body);
  EXPECT_EQ(body["success"], true);
  const Json& reads = body["reads"];
  EXPECT_EQ(reads.size(), SERVER_SETTINGS_VIEW_READS.size());
  struct Case {
    const char* path;
    int status;
    Json body;
  } cases[] = {
      {"/get_server_settings",
       200,
       {{"asked_as", "/get_server_settings get_server_settings"}, {"success", true}}},
      {"/get_show_master_ovpn", 200, {{"show", false}}},
      {"/get_nodes", 403, {{"message", "Permission denied"}, {"success", false}}},
      {"/update_status", 500, {{"message", "Internal Server Error"}, {"success", false}}},
      {"/api/v1/ports", 400, nullptr},
      {"/api/v1/ssl/domains", 200, nullptr},  // not JSON
      {"/get_telegram_settings", 404, nullptr},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(reads.contains(c.path)) << c.path;
    EXPECT_EQ(reads[c.path]["status"], c.status) << c.path;
    EXPECT_EQ(reads[c.path]["body"], c.body) << c.path;
  }
}

}  // namespace
}  // namespace tarvo::web
