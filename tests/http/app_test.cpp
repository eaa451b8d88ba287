#include "http/app.hpp"

#include <gtest/gtest.h>

#include "http/error.hpp"

namespace tarvo::http {
namespace {

class AppTest : public ::testing::Test {
 protected:
  AppTest() : app_(router_) {
    router_.add({"GET"}, "/ok/<id>", "ok",
                [](Request& r) { return Response("ok " + r.view_args["id"]); });
    router_.add({"GET"}, "/boom", "boom",
                [](Request&) -> Response { throw std::runtime_error("broken"); });
    router_.add({"GET"}, "/denied", "denied", [](Request&) -> Response { abort(403); });
    app_.after_request([](Request&, Response& r) { r.headers.add("X-After", "1"); });
  }

  Response get(std::string path) {
    Request request;
    request.path = std::move(path);
    return app_.handle(request);
  }

  Router router_;
  App app_;
};

TEST_F(AppTest, ErrorsBecomeAnswersAndAfterHooksSeeThem) {
  struct Case {
    std::string path;
    int status;
  };
  for (const auto& c :
       std::vector<Case>{{"/ok/1", 200}, {"/boom", 500}, {"/denied", 403}, {"/x", 404}}) {
    SCOPED_TRACE(c.path);
    Response r = get(c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.value("X-After"), "1");
  }
  EXPECT_NE(get("/boom").body.find("<title>500 Internal Server Error</title>"), std::string::npos);
  EXPECT_EQ(get("/boom").body.find("broken"), std::string::npos);
}

TEST_F(AppTest, BeforeHookSeesTheEndpointAndMayAnswer) {
  std::vector<std::string> seen;
  app_.before_request([&](Request& r) -> std::optional<Response> {
    seen.push_back(r.endpoint);
    if (r.path == "/ok/stop") return Response("stopped", 429);
    if (r.path == "/ok/2") r.view_args.set("id", "changed");
    return std::nullopt;
  });
  EXPECT_EQ(get("/ok/1").body, "ok 1");
  EXPECT_EQ(get("/ok/2").body, "ok changed");
  Response stopped = get("/ok/stop");
  EXPECT_EQ(stopped.status, 429);
  EXPECT_EQ(stopped.headers.value("X-After"), "1");
  EXPECT_EQ(get("/missing").status, 404);
  EXPECT_EQ(seen, (std::vector<std::string>{"ok", "ok", "ok", ""}));
}

}  // namespace
}  // namespace tarvo::http
