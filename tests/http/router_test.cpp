/*
 * Checks a Router without a server: rules are added to it, then paths are matched, dispatched as
 * requests or built back from endpoint names. Handlers made by named() answer a fixed text, so the
 * body tells which rule's view ran. The fixture's table is filled before each of its tests, and
 * its rules overlap on purpose, so changing one rule can move the expected outcome of another.
 * Tests that need a guard, run counters or a special mix of rules build a Router of their own.
 */
#include "http/router.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/error.hpp"

namespace tarvo::http {
namespace {

using ::testing::ElementsAre;

// The text is captured by value, so the handler stays valid after this call returns, and each
// request gets a new Response made from it.
Handler named(std::string text) {
  return [text](Request&) { return Response(text); };
}

// GoogleTest makes a new fixture object for each test, so rules or state left in router_ by one
// test do not reach the next.
class RouterTest : public ::testing::Test {
 protected:
  // Several rules compete for the same path: "list" with <username>, <int:id> with <name>, two
  // rules at "/", and two at "/keys" that differ in method. The cases below state which one has to
  // win.
  void SetUp() override {
    router_.add({"GET"}, "/api/v1/users/<username>", "get_user", named("user"));
    router_.add({"GET"}, "/api/v1/users/list", "list_users", named("list"));
    // The {} is an empty guard, and the false makes the rule lenient about a final slash:
    // "/login/" is served as well. "/keys", added without it, is strict and answers not_found for
    // "/keys/".
    router_.add({"GET", "POST"}, "/login", "login", named("login"), {}, false);
    router_.add({"POST"}, "/keys", "add_key", named("add"));
    router_.add({"GET"}, "/keys", "keys", named("keys"));
    router_.add({"GET"}, "/n/<int:id>", "node", named("node"));
    router_.add({"GET"}, "/n/<name>", "node_name", named("node_name"));
    router_.add({"GET"}, "/files/<path:name>", "file", named("file"));
    router_.add({"GET"}, "/dl/<user>/<int:n>.conf", "download", named("download"));
    // The strict rule redirects "/dir" to "/dir/", while the lenient "/panel/" below it serves
    // "/panel" directly.
    router_.add({"GET"}, "/dir/", "dir", named("dir"));
    router_.add({"GET"}, "/panel/", "panel", named("panel"), {}, false);
    router_.add({"GET"}, "/", "index_root", named("root"));
    // GET "/" fits this rule as well as the one above, and has to find index_root.
    router_.add({"GET"}, "/", "index_with_path", named("second"), {}, false);
    router_.add({"OPTIONS"}, "/opt", "opt", named("opt"));
  }

  // The Request is local, so what dispatch writes into it is gone on return. Tests that look at
  // the status, the headers or the endpoint keep their own Request.
  std::string body(std::string method, std::string path) {
    Request request;
    request.method = std::move(method);
    request.path = std::move(path);
    return router_.dispatch(request).body;
  }

  Router router_;
};

// For not_found and method_not_allowed the last field is not compared, so the cases leave it "".
struct MatchCase {
  std::string method;
  std::string path;
  RouteMatch::Kind kind;
  std::string endpoint;  // found: endpoint; redirect: location
};

void expect_matches(const Router& router, const std::vector<MatchCase>& cases) {
  for (const auto& c : cases) {
    // All cases share the same expectation lines, so the trace is what names the failing method
    // and path.
    SCOPED_TRACE(c.method + " " + c.path);
    RouteMatch m = router.match(c.method, c.path);
    EXPECT_EQ(m.kind, c.kind);
    if (c.kind == RouteMatch::Kind::found) {
      EXPECT_EQ(m.rule->endpoint, c.endpoint);
    } else if (c.kind == RouteMatch::Kind::redirect) {
      EXPECT_EQ(m.location, c.endpoint);
    }
  }
}

TEST_F(RouterTest, MatchesLikeWerkzeug) {
  using K = RouteMatch::Kind;
  // A fixed segment beats a variable: "/api/v1/users/list" finds list_users. A value that an int
  // variable cannot hold moves on to the next rule that fits: "/n/99999999999999999999" finds
  // node_name, but 9223372036854775808, one above the int64 maximum, has no such rule under "/dl"
  // and is not found. Repeated slashes are merged by a redirect, so "/login//" goes to "/login/",
  // which the lenient rule then serves.
  const std::vector<MatchCase> cases = {
      {"GET", "/api/v1/users/list", K::found, "list_users"},
      {"GET", "/api/v1/users/alice", K::found, "get_user"},
      {"GET", "/api/v1/users/", K::not_found, ""},
      {"GET", "/api/v1/users/a/b", K::not_found, ""},
      {"GET", "/login", K::found, "login"},
      {"POST", "/login/", K::found, "login"},  // lenient
      {"GET", "/login//", K::redirect, "/login/"},
      {"GET", "/keys/", K::not_found, ""},  // strict
      {"POST", "/keys", K::found, "add_key"},
      {"GET", "/keys", K::found, "keys"},
      {"HEAD", "/keys", K::found, "keys"},
      {"DELETE", "/keys", K::method_not_allowed, ""},
      {"GET", "/n/42", K::found, "node"},
      {"GET", "/n/\xd9\xa4\xd9\xa2", K::found, "node"},  // Arabic-Indic digits are \d
      {"GET", "/n/4x", K::found, "node_name"},
      {"GET", "/files/a/b/c.txt", K::found, "file"},
      {"GET", "/files/", K::not_found, ""},
      {"GET", "/dl/bob/3.conf", K::found, "download"},
      {"GET", "/dl/bob/x.conf", K::not_found, ""},
      {"GET", "/dl/bob/9223372036854775807.conf", K::found, "download"},
      {"GET", "/dl/bob/9223372036854775808.conf", K::not_found, ""},  // beyond int64
      {"GET", "/n/99999999999999999999", K::found, "node_name"},
      {"GET", "/dir/", K::found, "dir"},
      {"GET", "/dir", K::redirect, "/dir/"},
      {"GET", "/panel", K::found, "panel"},
      {"GET", "/panel/", K::found, "panel"},
      {"GET", "//api///v1/users/list", K::redirect, "/api/v1/users/list"},
      {"GET", "/", K::found, "index_root"},
      {"GET", "/nothing", K::not_found, ""},
      {"OPTIONS", "/opt", K::found, "opt"},
  };
  expect_matches(router_, cases);
  // The cases check only which rule won; these check the values taken from the path. n is 7
  // without the ".conf" that follows it in the rule, and a path variable keeps its inner slash.
  auto m = router_.match("GET", "/dl/bob/7.conf");
  EXPECT_EQ(m.args["user"], "bob");
  EXPECT_EQ(m.args.int_arg("n"), 7);
  EXPECT_EQ(router_.match("GET", "/files/a/b").args["name"], "a/b");
}

// A path that rules without variables serve goes on to the rules with variables for a method
// they do not take, and the methods of both are allowed.
TEST(RouterOrder, PlainPathsFallBackToVariableRulesForOtherMethods) {
  Router router;
  router.add({"PUT"}, "/<page>", "page", named("page"));
  router.add({"GET"}, "/keys", "keys", named("keys"));
  router.add({"POST"}, "/keys/", "keys_slash", named("keys_slash"));
  router.add({"DELETE"}, "/keys", "keys_lenient", named("keys_lenient"), {}, false);
  using K = RouteMatch::Kind;
  // "get" finds the GET rule, so match itself does not depend on the method's case. POST "/keys"
  // is refused instead of being redirected to "/keys/", because other rules serve "/keys" itself.
  const std::vector<MatchCase> cases = {
      {"get", "/keys", K::found, "keys"},
      {"PUT", "/keys", K::found, "page"},
      {"DELETE", "/keys", K::found, "keys_lenient"},
      {"DELETE", "/keys/", K::found, "keys_lenient"},
      {"POST", "/keys/", K::found, "keys_slash"},
      {"POST", "/keys", K::method_not_allowed, ""},  // its other methods come first
  };
  expect_matches(router, cases);
  // GET brings HEAD with it, DELETE comes from the lenient rule, PUT from "/<page>", and OPTIONS
  // is added. POST is missing because its strict rule is for "/keys/".
  RouteMatch refused = router.match("PATCH", "/keys");
  EXPECT_EQ(refused.kind, K::method_not_allowed);
  EXPECT_THAT(refused.allowed, ElementsAre("DELETE", "GET", "HEAD", "OPTIONS", "PUT"));
}

TEST_F(RouterTest, WrongMethodAnswers405WithoutGuardOrView) {
  // This local Router is the one tested; the fixture's router_ takes no part.
  Router router;
  int guard_runs = 0;
  int view_runs = 0;
  router.add(
      {"POST"}, "/x", "x",
      [&](Request&) {
        ++view_runs;
        return Response("x");
      },
      [&](Request&) -> std::optional<Response> {
        // Returning nullopt lets the request go on to the view.
        ++guard_runs;
        return std::nullopt;
      });
  Request request;
  request.method = "GET";
  request.path = "/x";
  Response response = router.dispatch(request);
  EXPECT_EQ(response.status, 405);
  EXPECT_EQ(response.headers.value("Allow"), "OPTIONS, POST");
  // No rule here takes OPTIONS, yet it gets a 200 that lists the methods. The counters are read
  // after both requests and must still be 0; only the POST that follows raises each to 1.
  request.method = "OPTIONS";
  response = router.dispatch(request);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers.value("Allow"), "OPTIONS, POST");
  EXPECT_EQ(guard_runs, 0);
  EXPECT_EQ(view_runs, 0);
  request.method = "POST";
  EXPECT_EQ(router.dispatch(request).body, "x");
  EXPECT_EQ(guard_runs, 1);
  EXPECT_EQ(view_runs, 1);
}

TEST_F(RouterTest, GuardAnswersInsteadOfTheView) {
  Router router;
  router.add({"GET"}, "/secret/<id>", "secret", named("view"),
             [](Request& r) -> std::optional<Response> {
               // The guard reads view_args, so dispatch has to fill them from the path before it
               // calls the guard.
               if (r.view_args["id"] == "no") return Response::redirect("/login");
               return std::nullopt;
             });
  Request request;
  request.path = "/secret/no";
  Response refused = router.dispatch(request);
  EXPECT_EQ(refused.status, 302);
  EXPECT_EQ(refused.headers.value("Location"), "/login");
  // The endpoint is set even when the guard answers and the view does not run.
  EXPECT_EQ(request.endpoint, "secret");
  request.path = "/secret/yes";
  EXPECT_EQ(router.dispatch(request).body, "view");
}

TEST_F(RouterTest, DispatchAnswersErrorsAndRedirects) {
  EXPECT_EQ(body("GET", "/api/v1/users/list"), "list");
  EXPECT_EQ(body("GET", "/"), "root");
  Request request;
  request.path = "/nothing";
  EXPECT_EQ(router_.dispatch(request).status, 404);
  request.path = "/dir";
  // The query has to survive the redirect: "/dir" with "a=1" moves to "/dir/?a=1".
  request.query_string = "a=1";
  Response moved = router_.dispatch(request);
  EXPECT_EQ(moved.status, 308);
  EXPECT_EQ(moved.headers.value("Location"), "/dir/?a=1");
  request.method = "DELETE";
  request.path = "/keys";
  // The methods of both "/keys" rules are joined and listed in alphabetical order.
  EXPECT_EQ(router_.dispatch(request).headers.value("Allow"), "GET, HEAD, OPTIONS, POST");
}

TEST_F(RouterTest, BuildsUrls) {
  struct Case {
    std::string endpoint;
    std::vector<std::pair<std::string, std::string>> args;
    std::string url;
  };
  // In a path a space becomes %20 and "?" becomes %3F, while in a query a space becomes "+"; a
  // slash stays as it is in both. Arguments that the rule has no variable for go to the query, as
  // page does. An int variable is written as a number, so "007" gives "/n/7".
  const std::vector<Case> cases = {
      {"list_users", {}, "/api/v1/users/list"},
      {"get_user", {{"username", "a b/c?d"}}, "/api/v1/users/a%20b/c%3Fd"},
      {"get_user", {{"username", "\xc3\xa9"}, {"page", "2"}}, "/api/v1/users/%C3%A9?page=2"},
      {"login", {{"next", "/a b&c"}, {"x", ""}}, "/login?next=/a+b%26c&x="},
      {"node", {{"id", "007"}}, "/n/7"},
      {"file", {{"name", "a/b c.txt"}}, "/files/a/b%20c.txt"},
      {"download", {{"user", "u"}, {"n", "3"}}, "/dl/u/3.conf"},
      {"index_root", {}, "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(router_.url_for(c.endpoint, c.args), c.url);
  }
  // In turn: an unknown endpoint, a variable without a value, and a value that is not an int.
  EXPECT_THROW(router_.url_for("nope"), BuildError);
  EXPECT_THROW(router_.url_for("get_user"), BuildError);
  EXPECT_THROW(router_.url_for("node", {{"id", "x"}}), BuildError);
}

// In turn: no leading slash, an unclosed variable, an unknown converter, and a variable name that
// starts with a digit.
TEST(RouterRules, RejectsMalformedRules) {
  Router router;
  EXPECT_THROW(router.add({"GET"}, "no-slash", "a", {}), std::invalid_argument);
  EXPECT_THROW(router.add({"GET"}, "/<x", "a", {}), std::invalid_argument);
  EXPECT_THROW(router.add({"GET"}, "/<uuid:x>", "a", {}), std::invalid_argument);
  EXPECT_THROW(router.add({"GET"}, "/<1x>", "a", {}), std::invalid_argument);
}

}  // namespace
}  // namespace tarvo::http
