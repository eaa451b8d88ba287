/*
 * Drives the application object directly with hand-built requests, through its full handling, its
 * admission step before the body and its inline path. The fixture supplies a route that answers,
 * one that throws and one that aborts, plus an after hook that stamps X-After, by which the tests
 * see that an answer passed through the after hooks. Tests add further routes, hooks and handlers
 * before sending the requests that depend on them. Together they pin down how failures become
 * pages or JSON, in what order hooks and guards run, and which requests are left to a worker.
 */
#include "http/app.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/log.hpp"
#include "http/error.hpp"

namespace tarvo::http {
namespace {

class AppTest : public ::testing::Test {
 protected:
  AppTest() : app_(router_) {
    // The view echoes its argument, so a test can tell from the body whether a hook changed it.
    router_.add({"GET"}, "/ok/<id>", "ok",
                [](Request& r) { return Response("ok " + r.view_args["id"]); });
    router_.add({"GET"}, "/boom", "boom",
                [](Request&) -> Response { throw std::runtime_error("broken"); });
    router_.add({"GET"}, "/denied", "denied", [](Request&) -> Response { abort(403); });
    app_.after_request([](Request&, Response& r) { r.headers.add("X-After", "1"); });
  }

  // The method is left at the request's default, which has to match the GET routes registered
  // here.
  Response get(std::string path) {
    Request request;
    request.path = std::move(path);
    return app_.handle(request);
  }

  // Members are initialised in order of declaration, so the router must stay above the app built
  // on it. Routes that a test adds here later are served by the app as well.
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
  // The exception's own text must not reach the client; the page names only the status.
  EXPECT_EQ(get("/boom").body.find("broken"), std::string::npos);
}

// A failure the failure handler answers below 500 is the client's own input: one warning line,
// no trace; the others stay errors with their trace.
TEST_F(AppTest, AClientsBadInputIsLoggedAsOneLineNotAsAnException) {
  // mkdtemp writes the final name over the X's, so this must be a writable array and not a pointer
  // to a literal.
  char folder[] = "/tmp/tarvo-app-log-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string file = std::string(folder) + "/panel.log";
  log::setup_panel_log(file);
  router_.add({"GET"}, "/bad", "bad",
              [](Request&) -> Response { throw std::invalid_argument("page must be a number"); });
  app_.failure_handler([](Request&, const std::exception& e) -> std::optional<Response> {
    // The pointer form of the cast gives null on a mismatch instead of throwing. The runtime_error
    // of /boom is no invalid_argument, so it gets nullopt and stays a 500.
    if (dynamic_cast<const std::invalid_argument*>(&e)) return Response(e.what(), 400);
    return std::nullopt;
  });
  EXPECT_EQ(get("/bad").status, 400);
  EXPECT_EQ(get("/boom").status, 500);
  log::reset_for_tests();
  std::ostringstream text;
  text << std::ifstream(file).rdbuf();
  // The log text is already in memory, so the folder can go before the checks, which print that
  // text when they fail.
  std::filesystem::remove_all(folder);
  const std::string logged = text.str();
  EXPECT_NE(logged.find("Refused /bad [GET] with 400: page must be a number\n"), std::string::npos)
      << logged;
  EXPECT_EQ(logged.find("Exception on /bad"), std::string::npos) << logged;
  EXPECT_NE(logged.find("Exception on /boom [GET]"), std::string::npos) << logged;
}

TEST_F(AppTest, BeforeHookSeesTheEndpointAndMayAnswer) {
  std::vector<std::string> seen;
  // An answer from the hook ends the request before its view, while nullopt lets it go on.
  // /ok/stop matches the "ok" route, yet its view never runs; for /ok/2 the view sees the changed
  // argument.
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
  // The hook runs for the unmatched path too, with an empty endpoint, so a hook cannot rely on a
  // route having been found.
  EXPECT_EQ(seen, (std::vector<std::string>{"ok", "ok", "ok", ""}));
}

TEST_F(AppTest, AdmissionAnswersRoutingAndGuardsBeforeTheBody) {
  router_.add({"POST"}, "/open", "open", [](Request&) { return Response("open"); });
  router_.add(
      {"POST"}, "/guarded", "guarded", [](Request&) { return Response("in"); },
      [](Request& r) -> std::optional<Response> {
        if (r.header("X-Who") == "admin") return std::nullopt;
        return Response("sign in first", 302);
      });
  std::vector<std::string> hooks;
  app_.before_request([&](Request& r) -> std::optional<Response> {
    hooks.push_back("header:" + r.endpoint);
    return std::nullopt;
  });
  app_.before_request(
      [&](Request& r) -> std::optional<Response> {
        hooks.push_back("body:" + r.endpoint);
        return std::nullopt;
      },
      /*reads_body=*/true);
  // An empty result means the request may go on to its body; a response means it is answered at
  // once, with the body unread.
  auto admit = [&](std::string method, std::string path, std::string who = "") {
    Request request;
    request.method = std::move(method);
    request.path = std::move(path);
    if (!who.empty()) request.headers.add("X-Who", who);
    return app_.admit(request);
  };
  app_.set_max_body(1000);
  Request open;
  open.method = "POST";
  open.path = "/open";
  // Without a guard there is nothing to decide early, so even the hook that needs only headers is
  // left for later.
  EXPECT_FALSE(app_.admit(open));  // no guard: the body is read, nothing ran yet
  EXPECT_TRUE(hooks.empty());
  EXPECT_EQ(open.max_body, 1000u);
  EXPECT_FALSE(admit("POST", "/guarded", "admin"));
  // A guard is decided at admission, so the hooks that need only headers run before it, and the
  // one marked as reading the body does not.
  EXPECT_EQ(hooks, std::vector<std::string>{"header:guarded"});  // the body hook waits

  // A body hook's unread form answers in its place, ahead of the guard.
  app_.before_request_with_body([](Request&) { return std::optional<Response>(); },
                                [](Request& r) -> std::optional<Response> {
                                  if (r.header("X-Refuse").empty()) return std::nullopt;
                                  return Response("refused unread", 403);
                                });
  Request marked;
  marked.method = "POST";
  marked.path = "/guarded";
  marked.headers.add("X-Refuse", "1");
  auto unread = app_.admit(marked);
  ASSERT_TRUE(unread);
  // The request carries no X-Who, so the guard alone would have answered 302. The 403 shows that
  // the unread form came first.
  EXPECT_EQ(unread->status, 403);
  hooks.clear();

  auto refused = admit("POST", "/guarded");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 302);
  EXPECT_EQ(refused->headers.value("X-After"), "1");
  auto missing = admit("POST", "/nowhere");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  auto wrong = admit("PUT", "/open");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 405);
}

// Under /api/ an unmatched path and a wrong method answer JSON as the failures there do (Allow
// kept); elsewhere the error pages stay, and OPTIONS keeps its bare answer.
TEST_F(AppTest, ApiPathsAnswerUnservedPathsAndMethodsInJson) {
  router_.add({"GET", "POST"}, "/api/v1/thing", "thing", [](Request&) { return Response("t"); });
  // This handler is set for every 404, yet the API cases below expect JSON, so it must not take
  // precedence there.
  app_.error_handler(404, [](Request&, int) { return Response("<p>our page</p>", 404); });
  auto send = [&](std::string method, std::string path) {
    Request request;
    request.method = std::move(method);
    request.path = std::move(path);
    return app_.handle(request);
  };
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  // The second path has /api/ further in, not at its start, and is still expected to answer JSON.
  for (const Case& c : std::vector<Case>{
           {"GET", "/api/v1/nothing", 404, R"({"message":"Not Found","success":false})"},
           {"GET", "/adm/api/routing/nothing", 404, R"({"message":"Not Found","success":false})"},
           {"DELETE", "/api/v1/thing", 405, R"({"message":"Method Not Allowed","success":false})"},
           {"GET", "/nothing", 404, "<p>our page</p>"},
       }) {
    SCOPED_TRACE(c.method + " " + c.path);
    Response r = send(c.method, c.path);
    EXPECT_EQ(r.status, c.status);
    // JSON answers end with a newline that the table leaves out, so it is added for bodies
    // starting with a brace; the page is compared as it stands.
    EXPECT_EQ(r.body, c.body + (c.body.starts_with("{") ? "\n" : ""));
    EXPECT_EQ(r.headers.value("X-After"), "1");
  }
  Response wrong = send("DELETE", "/api/v1/thing");
  EXPECT_EQ(wrong.headers.value("Content-Type"), "application/json");
  // Only GET and POST were registered; HEAD and OPTIONS are added, and the names come in
  // alphabetical order.
  EXPECT_EQ(wrong.headers.value("Allow"), "GET, HEAD, OPTIONS, POST");
  Response options = send("OPTIONS", "/api/v1/thing");
  EXPECT_EQ(options.status, 200);
  EXPECT_TRUE(options.body.empty());
  EXPECT_EQ(options.headers.value("Allow"), wrong.headers.value("Allow"));
}

// A request is answered inline only when its rule says so for it and no hook may wait on it;
// any other request is left untouched for a worker.
TEST_F(AppTest, InlineHandlingNeedsANonblockingRuleAndHooksThatNeverWait) {
  // The predicate is asked for each request, so one endpoint can be answered inline for some
  // requests and left to a worker for others.
  router_.set_nonblocking("ok", [](const Request& r) { return r.header("X-Slow").empty(); });
  int hook_runs = 0;
  app_.before_request([&](Request&) -> std::optional<Response> {
    ++hook_runs;
    return std::nullopt;
  });
  // The last argument tells whether this hook may wait on the given request. The hook above gives
  // none and does not prevent inline handling.
  app_.before_request([](Request&) { return std::optional<Response>(); }, false,
                      [](const Request& r) { return r.header("X-Db") == "1"; });
  auto inline_answer = [&](std::string path, std::string header = "") {
    Request request;
    request.path = std::move(path);
    if (!header.empty()) request.headers.add(header, "1");
    return app_.handle_inline(request);
  };
  std::optional<Response> answered = inline_answer("/ok/7");
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->body, "ok 7");
  EXPECT_EQ(answered->headers.value("X-After"), "1");
  EXPECT_EQ(hook_runs, 1);
  EXPECT_FALSE(inline_answer("/ok/7", "X-Slow"));  // the rule would wait for this one
  EXPECT_FALSE(inline_answer("/ok/7", "X-Db"));    // a hook would
  EXPECT_FALSE(inline_answer("/boom"));            // not marked
  EXPECT_FALSE(inline_answer("/nowhere"));         // no rule: the 404 page is a worker's
  // The count is still 1: the four requests turned down ran no hook. Had one run, it would run
  // again when a worker handled the same request.
  EXPECT_EQ(hook_runs, 1);
  // An unknown endpoint is refused with an exception, so a misspelt name does not pass unnoticed.
  EXPECT_THROW(router_.set_nonblocking("no_such_endpoint", always_nonblocking),
               std::invalid_argument);
}

}  // namespace
}  // namespace tarvo::http
