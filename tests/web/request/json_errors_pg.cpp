// A database error under a route of the API or of a page script is answered with the JSON a
// script reads; a page's request still gets the error page.
#include <string>

#include <gtest/gtest.h>

#include "db/database.hpp"
#include "support/user_route_fixture.hpp"

namespace tarvo::app {
namespace {

using testing::RouteReply;

class JsonErrorsTest : public testing::UserRouteTest {};

TEST_P(JsonErrorsTest, DatabaseErrorsAreAnsweredInTheRoutesOwnForm) {
  {
    db::UnitOfWork uow(database());
    uow.begin_write();
    db::execute(uow, "ALTER TABLE node RENAME TO node_gone");
    uow.commit();
  }
  const nlohmann::json failed = {{"success", false}, {"message", "Internal Server Error"}};

  RouteReply api = call("GET", "/api/v1/nodes/1/services_status", admin());
  EXPECT_EQ(api.status, 500);
  EXPECT_EQ(api.json, failed) << api.body;

  // A page script's request of a panel route, marked either way.
  for (const char* marker : {"Accept: application/json", "X-Requested-With: XMLHttpRequest"}) {
    SCOPED_TRACE(marker);
    httpclient::Request request;
    request.url = base() + "/get_node/1";
    const std::string line = marker;
    request.headers.add(line.substr(0, line.find(':')), line.substr(line.find(':') + 2));
    request.headers.add("Cookie", cookie(admin()));
    httpclient::Response reply = client_.send(request);
    EXPECT_EQ(reply.status, 500);
    ASSERT_TRUE(reply.json()) << reply.body;
    EXPECT_EQ(nlohmann::json(*reply.json()), failed);
  }

  RouteReply page = call("GET", "/get_node/1", admin());
  EXPECT_EQ(page.status, 500);
  EXPECT_TRUE(page.body.starts_with("<!doctype html>")) << page.body;
  EXPECT_NE(panel_log().find("node"), std::string::npos);
}

TARVO_ON_BOTH_ENGINES(JsonErrorsTest);

}  // namespace
}  // namespace tarvo::app
