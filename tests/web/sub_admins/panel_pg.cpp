// A sub-admin's dedicated home, Tickets and login under /r/<panel_path>, and the custom admin path
// setting, on both engines: the panel's web application behind the real HTTP server on
// loopback, sessions signed in through the forms or signed with the test key, and the
// recording systemctl stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/web_app.hpp"
#include "base/crypto.hpp"
#include "base/httpclient.hpp"
#include "base/regex.hpp"
#include "base/timeutil.hpp"
#include "core/login_lockout.hpp"
#include "core/model/users.hpp"
#include "core/schema_upkeep.hpp"
#include "http/server.hpp"
#include "http/session.hpp"
#include "http/session_cookie.hpp"
#include "support/db_engines.hpp"
#include "support/eventually.hpp"
#include "support/loopback_server.hpp"
#include "support/standins.hpp"

namespace tarvo::app {
namespace panel_pg {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;
using pyjson::Json;

// Given to the application and used by the fixture to read and sign cookies. If the two differed,
// session() would see an empty session and signed ones would be refused.
constexpr const char* kSecret = "test-secret-key";
constexpr const char* kDisabled = "Your account is disabled or has expired.";
constexpr const char* kInvalid = "Invalid credentials provided.";

// Plays one browser against the real server. send() keeps the session cookie between requests,
// session() reads it with the panel's key, and use_session() replaces it, which saves a trip
// through a login form. A test calls start() first, then changes rows or sessions and looks at
// where the panel sends the browser and what is left of its session.
class SubAdminPanelTest : public tarvo::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip in the base set-up only leaves that function, so this one has to stop by itself
    // before it uses the database.
    if (IsSkipped()) return;
    use_test_clock();
    // The failed sign-ins are counted outside the fixture's objects, so those of an earlier test
    // could lock a name out here.
    core::reset_login_attempts();
    core::create_all_tables(database());
    // In place before the application starts, so that saving an admin path is recorded and doesn't
    // reach the machine's own systemctl.
    standins_ = std::make_unique<tarvo::testing::Standins>(std::vector<std::string>{"systemctl"});
  }
  void TearDown() override {
    // The order follows who uses whom: the server hands requests to the application, and the
    // application works on the base's database. The server may be null when a test was skipped.
    if (server_) server_->stop();
    server_.reset();
    web_.reset();
    standins_.reset();
    EngineTest::TearDown();
  }

  // Starts the application over a settings document. The role pages name the page and who
  // sees it, so that a reply shows which page the panel chose.
  void start(const std::string& settings = "{}") {
    // Written before the application is built, which reads its settings from this file.
    root().write("/root/settings.json", settings);
    WebAppOptions options;
    options.secret_key = kSecret;
    options.web_dir = TARVO_SOURCE_DIR;
    // The main admin's password is given as a SHA-256 hex digest, unlike the salted hashes of the
    // sub-admins.
    options.admin = {"admin", crypto::sha256_hex("admin-pass")};
    web_ = std::make_unique<WebApp>(database(), options);
    // Makes a handler that answers with, for instance, "sub-admin page of seller". The name comes
    // from the session, and "?" shows up when a page is served without one.
    auto page_of = [](const char* page) {
      return [page](http::Request& r) {
        return http::Response(std::string(page) + " of " +
                              http::session(r).get_string("username").value_or("?"));
      };
    };
    web_->panel().set_role_pages({page_of("admin page"), page_of("sub-admin page")});
    server_ = serve_on_loopback(*web_);
  }

  // Returns the id the insert put into the row. The path is stored as given, without the checks of
  // the panel, which lets a test plant a reserved one; without a value the sub-admin has no
  // dedicated home.
  int64_t add_sub_admin(const std::string& name, const std::string& password,
                        std::optional<std::string> panel_path) {
    core::SubAdmin row;
    row.username = name;
    row.password_hash = crypto::generate_password_hash(password);
    row.panel_path = std::move(panel_path);
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::sub_admins().insert(uow, row); }));
    return row.id;
  }
  // Reads, changes and writes the row within one unit of work. The id must exist, since the result
  // of the lookup is dereferenced unchecked. A failed assertion leaves this helper but not the
  // calling test.
  void edit_sub_admin(int64_t id, const std::function<void(core::SubAdmin&)>& edit) {
    ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
      core::SubAdmin row = *core::sub_admins().get(uow, id);
      edit(row);
      core::sub_admins().update(uow, row);
    }));
  }

  // ---- The browser's side: one cookie jar ----

  httpclient::Response send(const std::string& method, const std::string& path,
                            const std::string& body = "", const std::string& type = "") {
    // Comes before the request is put together: csrf() may send a GET of its own, which replaces
    // cookie_, and token and cookie must belong to the same session. A GET asks for no token, so
    // this can't go round in circles.
    std::string token = method == "POST" ? csrf() : "";  // may fetch a page first
    httpclient::Request request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(server_->port()) + path;
    request.body = body;
    if (!type.empty()) request.headers.add("Content-Type", type);
    if (!cookie_.empty()) request.headers.add("Cookie", "session=" + cookie_);
    if (!token.empty()) request.headers.add("X-CSRFToken", token);
    httpclient::Response response = client_.send(request);
    for (const std::string& set : response.headers.all("Set-Cookie")) {
      // From "session=abc; Path=/" this takes "abc": 8 is the length of "session=", and the
      // semicolon at 11 leaves 3 characters. An empty value clears the jar, and the next request
      // then carries no cookie.
      if (set.starts_with("session=")) cookie_ = set.substr(8, set.find(';') - 8);
    }
    return response;
  }
  httpclient::Response get(const std::string& path) { return send("GET", path); }
  httpclient::Response post_form(const std::string& path, const Fields& fields) {
    return send("POST", path, httpclient::form_encode(fields), "application/x-www-form-urlencoded");
  }
  httpclient::Response post_json(const std::string& body) {
    return send("POST", "/update_admin_path", body, "application/json");
  }
  httpclient::Response sign_in(const std::string& login, const std::string& user,
                               const std::string& password) {
    return post_form(login, {{"username", user}, {"password", password}});
  }

  // The session the browser holds now, as the panel reads it.
  Json session() const {
    if (cookie_.empty()) return Json::object();
    // A cookie that can't be decoded reads as an empty session, just like having none.
    return http::SessionCookie(kSecret).decode(cookie_, 1e9).value_or(Json::object());
  }
  // Replaces the browser's session by one signed with the panel's key.
  void use_session(Json data) {
    // With a token already in the session a POST doesn't have to fetch the login page first, so
    // the session under test reaches the server untouched.
    data["csrf_token"] = std::string(64, 'c');
    cookie_ = http::SessionCookie(kSecret).encode(data);
  }
  // Leaves out sub_admin_panel_path, so a test that finds this key knows the panel has set it.
  void as_sub_admin(int64_t id, const std::string& name) {
    use_session({{"logged_in", true},
                 {"user_role", "sub_admin"},
                 {"sub_admin_id", id},
                 {"username", name}});
  }
  void as_main_admin() {
    use_session({{"logged_in", true}, {"user_role", "main_admin"}, {"username", "admin"}});
  }
  // The session's CSRF token: it gets one at its first page.
  std::string csrf() {
    // Fetches the login page only when the session has no token yet, then reads the session again,
    // since the reply brought a new cookie. Returns an empty string if there is still none, and
    // send() leaves the header out.
    Json data = session();
    if (!data.contains("csrf_token")) {
      send("GET", "/login");
      data = session();
    }
    return data.value("csrf_token", "");
  }

  static bool shows(const httpclient::Response& reply, const std::string& text) {
    return reply.body.find(text) != std::string::npos;
  }

  // Passes redirects back instead of following them, which the checks on 302 and Location rely on.
  httpclient::Client client_;
  std::unique_ptr<tarvo::testing::Standins> standins_;
  std::unique_ptr<WebApp> web_;
  std::unique_ptr<http::Server> server_;
  // Just the value of the session cookie, without its name or attributes; empty means a browser
  // without a session.
  std::string cookie_;
};

// Trimming and lower-casing come before the lookup, so " SHOP-1 " and "Shop-1" both reach shop-1.
// What is still not acceptable after that gets the same 404 as an unknown path, on the home and on
// the login page alike.
TEST_P(SubAdminPanelTest, PathsAreNormalisedAndRefusedPathsAreNotFound) {
  start();
  int64_t seller = add_sub_admin("seller", "seller-pass", "shop-1");
  add_sub_admin("squatter", "pass", "admin");  // stored before the name was reserved
  as_sub_admin(seller, "seller");

  auto home = get("/r/Shop-1");
  EXPECT_EQ(home.status, 200);
  EXPECT_EQ(home.body, "sub-admin page of seller");
  // The session keeps the normalised path, not the one typed.
  EXPECT_EQ(session()["sub_admin_panel_path"], "shop-1");
  EXPECT_EQ(get("/r/%20SHOP-1%20").body, "sub-admin page of seller");

  struct Case {
    const char* path;
    const char* why;
  };
  for (const Case& c :
       {Case{"/r/ab", "two characters"}, Case{"/r/a.b", "a dot"}, Case{"/r/a%5Cb", "a backslash"},
        Case{"/r/login", "reserved"}, Case{"/r/admin", "reserved, even when a row holds it"},
        Case{"/r/nobody", "no sub-admin"}, Case{"/r/%20", "only a blank"}}) {
    for (std::string suffix : {"", "/login"}) {
      auto reply = get(c.path + suffix);
      EXPECT_EQ(reply.status, 404) << c.path << suffix << ": " << c.why;
      EXPECT_TRUE(shows(reply, "The page you asked for does not exist.")) << c.path << suffix;
    }
  }
  EXPECT_EQ(get("/r/" + std::string(81, 'a')).status, 404);
  // The refusals left the session as it was.
  EXPECT_EQ(session()["sub_admin_id"], seller);
  EXPECT_EQ(get("/r/shop-1").body, "sub-admin page of seller");
}

TEST_P(SubAdminPanelTest, VisitorsGoToTheLoginFormOfTheNormalisedPath) {
  start();
  add_sub_admin("seller", "seller-pass", "shop-1");
  auto home = get("/r/Shop-1");
  EXPECT_EQ(home.status, 302);
  EXPECT_EQ(home.headers.get("Location"), "/r/shop-1/login");

  auto page = get("/r/Shop-1/login");
  EXPECT_EQ(page.status, 200);
  // The form posts to the normalised path, whatever spelling the visitor used.
  EXPECT_TRUE(shows(page, R"(action="/r/shop-1/login")"));
  EXPECT_TRUE(shows(page, "/r/shop-1</code>"));
  EXPECT_FALSE(shows(page, "pbkdf2:")) << "the page never holds the password hash";
  EXPECT_FALSE(shows(page, "scrypt:"));
  // The panel's own login page keeps its plain form.
  EXPECT_FALSE(shows(get("/login"), "action="));
}

// The form under a path accepts one account: its owner. Neither another sub-admin's right password
// nor the main admin's gets in, and the name must match in letter case.
TEST_P(SubAdminPanelTest, OnlyThisSubAdminsCredentialsSignIn) {
  start();
  add_sub_admin("aseller", "a-pass", "shop-a");
  int64_t b = add_sub_admin("bseller", "b-pass", "shop-b");
  get("/r/shop-b/login");
  for (const auto& [user, password] :
       std::vector<std::pair<std::string, std::string>>{{"aseller", "a-pass"},
                                                        {"admin", "admin-pass"},
                                                        {"BSeller", "b-pass"},
                                                        {"bseller", "a-pass"},
                                                        {"", ""}}) {
    auto refused = sign_in("/r/shop-b/login", user, password);
    // A refusal shows the form again with status 200; a redirect would mean a session was started.
    EXPECT_EQ(refused.status, 200) << user;
    EXPECT_TRUE(shows(refused, kInvalid)) << user;
    EXPECT_TRUE(shows(refused, R"(action="/r/shop-b/login")")) << user;
    EXPECT_FALSE(session().contains("logged_in")) << user;
  }

  // The refusals above count towards the lock-out, where BSeller and bseller are one name. Cleared
  // so that the sign-in below depends on the credentials alone.
  core::reset_login_attempts();
  // Blanks around the name and the password are dropped before the check.
  auto in = sign_in("/r/shop-b/login", " bseller ", " b-pass ");
  EXPECT_EQ(in.status, 302);
  EXPECT_EQ(in.headers.get("Location"), "/r/shop-b");
  EXPECT_EQ(session()["sub_admin_id"], b);
  EXPECT_EQ(get("/r/shop-b").body, "sub-admin page of bseller");
  // Signed in already: the login page sends it home, without a trailing slash.
  auto again = get("/r/shop-b/login");
  EXPECT_EQ(again.status, 302);
  EXPECT_EQ(again.headers.get("Location"), "/r/shop-b");
}

// The owner's name with a wrong password and any other name take as long: both check the hash.
TEST_P(SubAdminPanelTest, AWrongNameCostsAsMuchAsAWrongPassword) {
  start();
  add_sub_admin("bseller", "b-pass", "shop-b");
  std::string hash = crypto::generate_password_hash("b-pass");
  // The shortest of three runs is the one least disturbed by other work on the machine. The run
  // number is passed on so that an attempt can use a name of its own.
  auto fastest = [](auto&& attempt) {
    auto best = std::chrono::steady_clock::duration::max();
    for (int i = 0; i < 3; ++i) {
      auto began = std::chrono::steady_clock::now();
      attempt(i);
      best = std::min(best, std::chrono::steady_clock::now() - began);
    }
    return best;
  };
  // The check alone is timed before and after the sign-ins, its fastest taken: on a busy
  // machine one set of rounds alone may all run slowed down.
  auto check_alone = [&] {
    return fastest([&](int) { crypto::check_password_hash(hash, "wrong"); });
  };
  auto one_check = check_alone();
  get("/r/shop-b/login");
  // A new name each time, so the failures don't add up on one. The owner's name below fails three
  // times, which stays under the five that lock it.
  auto other_name = fastest([&](int i) {
    EXPECT_TRUE(shows(sign_in("/r/shop-b/login", "nobody" + std::to_string(i), "wrong"), kInvalid));
  });
  auto owner_name = fastest(
      [&](int) { EXPECT_TRUE(shows(sign_in("/r/shop-b/login", "bseller", "wrong"), kInvalid)); });
  one_check = std::min(one_check, check_alone());
  // Half of a bare hash check is the lower bound: if that takes 80 ms, a refused sign-in must take
  // more than 40. A path that answers without hashing would fall far below, while the half leaves
  // room for noise.
  EXPECT_GT(other_name, one_check / 2);
  EXPECT_GT(owner_name, one_check / 2);
}

// One browser holds one session, so opening the path of a sub-admin ends any session that isn't
// its own, the main admin's included.
TEST_P(SubAdminPanelTest, AnotherSessionIsEndedByTheVisit) {
  start();
  int64_t a = add_sub_admin("aseller", "a-pass", "shop-a");
  add_sub_admin("bseller", "b-pass", "shop-b");

  // The main admin, signed in through the form, opens a sub-admin's home: logged out.
  EXPECT_EQ(sign_in("/login", "admin", "admin-pass").status, 302);
  EXPECT_EQ(get("/").body, "admin page of admin");
  auto home = get("/r/shop-b");
  EXPECT_EQ(home.status, 302);
  EXPECT_EQ(home.headers.get("Location"), "/r/shop-b/login");
  EXPECT_FALSE(session().contains("logged_in"));
  // The session is gone for the whole panel, not just under the path: the start page asks for a
  // sign-in too.
  EXPECT_EQ(get("/").headers.get("Location"), "/login");

  // Sub-admin A opens B's home, and B's login page.
  as_sub_admin(a, "aseller");
  EXPECT_EQ(get("/r/shop-b").headers.get("Location"), "/r/shop-b/login");
  EXPECT_FALSE(session().contains("logged_in"));
  // Signed in again because the visit to the home has already ended the first session; the login
  // page has to do the same by itself.
  as_sub_admin(a, "aseller");
  auto page = get("/r/shop-b/login");
  // A foreign session gets the form at once. A redirect to the home is for the owner only.
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(shows(page, R"(action="/r/shop-b/login")"));
  EXPECT_FALSE(session().contains("logged_in"));
  EXPECT_TRUE(shows(sign_in("/r/shop-b/login", "aseller", "a-pass"), kInvalid));
}

// Its Tickets page lives under its own path too, on the terms of its home.
TEST_P(SubAdminPanelTest, TicketsUnderItsOwnPathOnTheTermsOfItsHome) {
  start();
  int64_t a = add_sub_admin("aseller", "a-pass", "shop-a");
  int64_t b = add_sub_admin("bseller", "b-pass", "shop-b");

  auto visitor = get("/r/shop-b/tickets");
  EXPECT_EQ(visitor.status, 302);
  EXPECT_EQ(visitor.headers.get("Location"), "/r/shop-b/login");
  EXPECT_EQ(get("/r/nobody/tickets").status, 404);

  as_sub_admin(b, "bseller");
  auto own = get("/r/Shop-B/tickets");
  EXPECT_EQ(own.status, 200);
  EXPECT_TRUE(shows(own, "<title>Tickets · TarvOPanel</title>"));
  // The menu links carry the normalised path, although the page was opened as Shop-B.
  EXPECT_TRUE(shows(own, R"(id="open-tickets" href="/r/shop-b/tickets" aria-current="page")"));
  EXPECT_TRUE(shows(own, R"(id="open-users" href="/r/shop-b")"));
  EXPECT_EQ(session()["sub_admin_panel_path"], "shop-b");

  // Another sub-admin, and the main admin, are signed out by the visit.
  for (auto sign : {std::function<void()>([&] { as_sub_admin(a, "aseller"); }),
                    std::function<void()>([&] { as_main_admin(); })}) {
    sign();
    auto foreign = get("/r/shop-b/tickets");
    EXPECT_EQ(foreign.status, 302);
    EXPECT_EQ(foreign.headers.get("Location"), "/r/shop-b/login");
    EXPECT_FALSE(session().contains("logged_in"));
  }
  // The session was valid when signed, but the row is read again at the visit, so switching the
  // account off works at once. The reason appears on the next login page.
  edit_sub_admin(b, [](core::SubAdmin& row) { row.is_active = false; });
  as_sub_admin(b, "bseller");
  EXPECT_EQ(get("/r/shop-b/tickets").headers.get("Location"), "/r/shop-b/login");
  EXPECT_TRUE(shows(get("/r/shop-b/login"), kDisabled));
}

// The account is tested at each visit and again at sign-in. Each case starts from a working
// session, changes the row behind it and then expects the redirect, an ended session and the
// message.
TEST_P(SubAdminPanelTest, SwitchedOffOrExpiredAccountsAreSignedOut) {
  start();
  int64_t b = add_sub_admin("bseller", "b-pass", "shop-b");
  struct Case {
    const char* what;
    std::function<void(core::SubAdmin&)> edit;
  };
  std::vector<Case> cases = {
      {"switched off", [](core::SubAdmin& row) { row.is_active = false; }},
      {"expired a second ago",
       [](core::SubAdmin& row) {
         row.expiry_date = timeutil::add_seconds(timeutil::now_local(), -1);
       }},
  };
  for (const Case& c : cases) {
    // Undoes the case before. Without it the second one would start from a switched-off account
    // and fail at its first visit.
    edit_sub_admin(b, [](core::SubAdmin& row) {
      row.is_active = true;
      row.expiry_date.reset();
    });
    as_sub_admin(b, "bseller");
    ASSERT_EQ(get("/r/shop-b").body, "sub-admin page of bseller") << c.what;
    edit_sub_admin(b, c.edit);

    auto home = get("/r/shop-b");
    EXPECT_EQ(home.status, 302) << c.what;
    EXPECT_EQ(home.headers.get("Location"), "/r/shop-b/login") << c.what;
    EXPECT_FALSE(session().contains("logged_in")) << c.what;
    EXPECT_TRUE(shows(get("/r/shop-b/login"), kDisabled)) << c.what;
    // The right password starts no session either.
    auto login = sign_in("/r/shop-b/login", "bseller", "b-pass");
    // The right password gets the message about the account, not the one about wrong credentials.
    EXPECT_EQ(login.status, 200) << c.what;
    EXPECT_TRUE(shows(login, kDisabled)) << c.what;
    EXPECT_FALSE(session().contains("logged_in")) << c.what;
  }
  // An expiry equal to now still passes.
  edit_sub_admin(b, [](core::SubAdmin& row) {
    row.is_active = true;
    // Passes as long as the test clock stands still between this edit and the visit; one second
    // earlier, as in the case above, is already expired.
    row.expiry_date = timeutil::now_local();
  });
  as_sub_admin(b, "bseller");
  EXPECT_EQ(get("/r/shop-b").body, "sub-admin page of bseller");

  // The role redirect of a sub-admin without a dedicated path applies the same test.
  int64_t c = add_sub_admin("cseller", "c-pass", std::nullopt);
  as_sub_admin(c, "cseller");
  ASSERT_EQ(get("/").body, "sub-admin page of cseller");
  edit_sub_admin(c, [](core::SubAdmin& row) { row.is_active = false; });
  auto root = get("/");
  EXPECT_EQ(root.status, 302);
  EXPECT_EQ(root.headers.get("Location"), "/login");
  EXPECT_FALSE(session().contains("logged_in"));
  EXPECT_TRUE(shows(get("/login"), kDisabled));
}

// Both login forms feed one counter, so nobody gets five more tries by changing to the other form.
TEST_P(SubAdminPanelTest, FailuresCountInThePanelsLockOut) {
  start();
  add_sub_admin("bseller", "b-pass", "shop-b");
  for (int i = 0; i < 5; ++i) sign_in("/r/shop-b/login", "bseller", "wrong");
  const std::string locked = "Too many failed login attempts. Try again in ~5 minute(s).";
  // Once locked, the right password is refused as well.
  auto refused = sign_in("/r/shop-b/login", "BSELLER", "b-pass");  // the key's name is lower-cased
  EXPECT_EQ(refused.status, 200);
  EXPECT_TRUE(shows(refused, locked));
  EXPECT_TRUE(shows(refused, R"(action="/r/shop-b/login")"));
  EXPECT_TRUE(shows(sign_in("/r/shop-b/login", "bseller", "b-pass"), locked));
  EXPECT_TRUE(shows(sign_in("/login", "bseller", "b-pass"), locked)) << "one lock-out for both";
  // The lock lasts 5 minutes, or 300 seconds; the test clock is moved one second past that instead
  // of waiting.
  timeutil::advance(301);
  EXPECT_EQ(sign_in("/r/shop-b/login", "bseller", "b-pass").status, 302);

  // And the failures of the panel's login page count here.
  cookie_.clear();
  for (int i = 0; i < 5; ++i) sign_in("/login", "bseller", "wrong");
  EXPECT_TRUE(shows(sign_in("/r/shop-b/login", "bseller", "b-pass"), locked));
}

// ---- The custom admin path ----

TEST_P(SubAdminPanelTest, AdminPathIsCheckedStoredAndThePanelRestarted) {
  // The title stands for the other settings: it must survive each save.
  start(R"({"panel_title": "Kept"})");
  as_main_admin();
  const std::string refused =
      "Path may only contain letters, numbers, hyphens and underscores (1-50 characters) -- "
      "anything else can crash the panel's own URL routing on restart.";
  struct Case {
    std::string body;
    Json path;     // the reply's and the stored path; null: refused with 400
    Json enabled;  // stored switch
  };
  // The longest path that is accepted; one more letter makes 51 and is refused.
  const std::string fifty(50, 'a');
  // Blanks at the ends and slashes anywhere are removed first, so "a/b" becomes "ab" and "/"
  // becomes empty. The check follows only when the switch is on: "x y" is refused with true but
  // stored with false. The switch itself is stored as sent, be it 1 or "yes", and as false when
  // absent.
  std::vector<Case> cases = {
      {R"({"path": " /adm/ ", "enabled": true})", "adm", true},
      {R"({"path": "a/b", "enabled": true})", "ab", true},
      {R"({"path": "", "enabled": true})", nullptr, nullptr},
      {R"({"path": "/", "enabled": true})", nullptr, nullptr},
      {R"({"path": ")" + fifty + R"(", "enabled": 1})", fifty, 1},
      {R"({"path": ")" + fifty + R"(b", "enabled": true})", nullptr, nullptr},
      {R"({"path": "p\u00e4nel", "enabled": true})", nullptr, nullptr},
      {R"({"path": "x y", "enabled": true})", nullptr, nullptr},
      {R"({"path": "a.b", "enabled": true})", nullptr, nullptr},
      {R"({"path": "x y", "enabled": false})", "x y", false},
      {R"({"path": "a.b"})", "a.b", false},
      {R"({"path": "Under_score-9", "enabled": "yes"})", "Under_score-9", "yes"},
      {R"({})", "", false},
  };
  size_t restarts = 0;
  // What the file should hold after the last accepted case. A refused one leaves both values
  // alone, so they carry over from case to case; null stands for a key not written yet.
  Json stored_path = nullptr, stored_enabled = nullptr;
  for (const Case& c : cases) {
    auto reply = post_json(c.body);
    Json settings = pyjson::loads(root().read("/root/settings.json"));
    EXPECT_EQ(settings["panel_title"], "Kept") << c.body;
    if (c.path.is_null()) {
      EXPECT_EQ(reply.status, 400) << c.body;
      Json json = reply.json().value_or(Json());
      EXPECT_EQ(json, Json({{"message", refused}, {"success", false}})) << c.body;
    } else {
      EXPECT_EQ(reply.status, 200) << c.body;
      EXPECT_EQ(reply.json().value_or(Json()), Json({{"path", c.path}, {"success", true}}))
          << c.body;
      stored_path = c.path;
      stored_enabled = c.enabled;
      ++restarts;
      // The restart may come after the reply, so the call is waited for. This also keeps a late
      // one from being counted for the next case.
      EXPECT_TRUE(tarvo::testing::eventually([&] { return standins_->calls().size() >= restarts; }))
          << c.body;
    }
    EXPECT_EQ(settings.value("custom_admin_path", Json()), stored_path) << c.body;
    EXPECT_EQ(settings.value("custom_admin_path_enabled", Json()), stored_enabled) << c.body;
  }
  std::vector<std::string> lines = standins_->lines();
  // One restart for each accepted path, 7 of the 13 cases, and none for the refused ones.
  EXPECT_EQ(lines, std::vector<std::string>(restarts, "systemctl restart tarvocore"));
}

TEST_P(SubAdminPanelTest, AdminPathRefusesOthersAndMalformedBodies) {
  // The rule stays at the root while a custom admin path is in force.
  start(R"({"custom_admin_path": "adm", "custom_admin_path_enabled": true})");
  const std::string before = root().read("/root/settings.json");
  const std::string body = R"({"path": "new", "enabled": true})";

  for (std::string name : {"visitor", "sub-admin"}) {
    // An empty session still gets a CSRF token, so the request is turned away for its role and not
    // for a missing token.
    if (name == "visitor") use_session(Json::object());
    if (name == "sub-admin") as_sub_admin(add_sub_admin("seller", "pass", "shop-1"), "seller");
    auto reply = post_json(body);
    EXPECT_EQ(reply.status, 302) << name;
    // The address to post to has no prefix, but the redirect leads to the login page under the
    // custom path.
    EXPECT_EQ(reply.headers.get("Location"), "/adm/login") << name;
  }
  as_main_admin();
  EXPECT_GE(
      send("POST", "/update_admin_path", "path=new", "application/x-www-form-urlencoded").status,
      400);
  EXPECT_EQ(post_json("{not json").status, 400);
  // Text that isn't JSON gives 400. Valid JSON of the wrong shape, such as a list or a path that
  // is a number or null, gives 500; none of them may touch the file or restart the panel.
  EXPECT_EQ(post_json(R"(["new"])").status, 500);
  EXPECT_EQ(post_json(R"({"path": 5, "enabled": true})").status, 500);
  EXPECT_EQ(post_json(R"({"path": null})").status, 500);
  EXPECT_EQ(root().read("/root/settings.json"), before);
  EXPECT_TRUE(standins_->calls().empty());

  // The members are added in this order to a document that lacks them.
  root().write("/root/settings.json", "{}");
  // The file was replaced under the running application, so this also shows that a save starts
  // from the document on disk.
  EXPECT_EQ(post_json(body).status, 200);
  std::string text = root().read("/root/settings.json");
  // The closing quote belongs to the searched text; without it the first search would also match
  // the longer key.
  EXPECT_LT(text.find("\"custom_admin_path\""), text.find("\"custom_admin_path_enabled\""));
}

// Without this line none of the TEST_P cases above would run.
TARVO_ON_BOTH_ENGINES(SubAdminPanelTest);

}  // namespace
}  // namespace panel_pg
}  // namespace tarvo::app
