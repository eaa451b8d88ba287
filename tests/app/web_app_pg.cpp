// The panel's web application behind the real HTTP server on loopback, on both engines: the
// sign-in road, lock-out, CSRF refusals, the API key routes, the REST API hooks, the custom
// admin path and the subscription-port guard.
#include "app/web_app.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "app/route_registry.hpp"
#include "base/crypto.hpp"
#include "base/httpclient.hpp"
#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/regex.hpp"
#include "base/timeutil.hpp"
#include "core/login_lockout.hpp"
#include "core/model/audit.hpp"
#include "core/model/users.hpp"
#include "core/schema_upkeep.hpp"
#include "http/server.hpp"
#include "http/socketio.hpp"
#include "support/db_engines.hpp"
#include "support/loopback_server.hpp"
#include "support/raw_http.hpp"
#include "web/request/csrf.hpp"

namespace tarvo::app {
namespace web_app_pg {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

class WebAppTest : public tarvo::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    use_test_clock();
    core::reset_login_attempts();
    core::create_all_tables(database());
    ::unsetenv("PANEL_PORT");
  }

  void TearDown() override {
    if (server_) server_->stop();
    server_.reset();
    web_.reset();
    ::unsetenv("PANEL_PORT");
    EngineTest::TearDown();
  }

  // Writes the settings document and starts the application and its server; `before` runs
  // on the application before the server starts.
  void start(const std::string& settings = "{}", const std::function<void(WebApp&)>& before = {}) {
    root().write("/root/settings.json", settings);
    WebAppOptions options;
    options.secret_key = "test-secret-key";
    options.web_dir = TARVO_SOURCE_DIR;
    options.admin = admin_;
    options.client_address_header = client_header_;
    web_ = std::make_unique<WebApp>(database(), options);
    if (before) before(*web_);
    server_ = serve_on_loopback(*web_);
  }

  // Sends one live-channel event with the session cookie and answers the rooms the client is
  // in afterwards (its own room left out).
  pyjson::Json rooms_after(const std::string& event, const std::string& data) {
    std::vector<std::string> argv{TARVO_NODE, TARVO_SOCKETIO_SCRIPT, "probe", url("")};
    auto result = proc::run(argv, {.env = {{"NODE_PATH", TARVO_SOCKETIO_NODE_PATH},
                                           {"SCENARIO_COOKIE", "session=" + cookie_},
                                           {"SCENARIO_EVENT", event},
                                           {"SCENARIO_DATA", data}},
                                   .timeout = 40});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    pyjson::Json out = pyjson::loads(result.out);
    EXPECT_FALSE(out.contains("error")) << result.out;
    pyjson::Json rooms = pyjson::Json::array();
    for (const auto& room : out["rooms"]) {
      if (room != out["id"]) rooms.push_back(room);
    }
    return rooms;
  }

  std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
  }

  httpclient::Response send(const std::string& method, const std::string& path,
                            const std::string& body = "", const std::string& type = "",
                            const Fields& headers = {}) {
    httpclient::Request request;
    request.method = method;
    request.url = url(path);
    request.body = body;
    if (!type.empty()) request.headers.add("Content-Type", type);
    for (const auto& [name, value] : headers) request.headers.add(name, value);
    if (!cookie_.empty()) request.headers.add("Cookie", "session=" + cookie_);
    httpclient::Response response = client_.send(request);
    for (const std::string& set : response.headers.all("Set-Cookie")) {
      if (set.starts_with("session=")) cookie_ = set.substr(8, set.find(';') - 8);
    }
    return response;
  }
  httpclient::Response get(const std::string& path, const Fields& headers = {}) {
    return send("GET", path, "", "", headers);
  }
  httpclient::Response post_form(const std::string& path, Fields fields,
                                 const Fields& headers = {}) {
    return send("POST", path, httpclient::form_encode(fields), "application/x-www-form-urlencoded",
                headers);
  }
  httpclient::Response send_json(const std::string& method, const std::string& path,
                                 const std::string& json) {
    return send(method, path, json, "application/json", {{"X-CSRFToken", token("/")}});
  }

  // The CSRF token of the session, read off a page (the login page, or any page once signed in).
  std::string token(const std::string& page_path = "/login") {
    if (csrf_.empty()) {
      auto page = get(page_path);
      auto m = regex::Regex(R"re(name="csrf-token" content="([0-9a-f]{64})")re").search(page.body);
      EXPECT_TRUE(m) << page.body;
      if (m) csrf_ = std::string(m->group(1));
    }
    return csrf_;
  }

  httpclient::Response sign_in(const std::string& user, const std::string& password,
                               const std::string& login = "/login", const Fields& headers = {}) {
    auto reply = post_form(
        login, {{"csrf_token", token(login)}, {"username", user}, {"password", password}}, headers);
    if (reply.status == 302) csrf_.clear();  // the signed-in session has a token of its own
    return reply;
  }

  // The session's Set-Cookie of a response (a sign-in sets the device cookie too).
  static std::string session_set_cookie(const httpclient::Response& response) {
    for (const std::string& set : response.headers.all("Set-Cookie")) {
      if (set.starts_with("session=")) return set;
    }
    return "";
  }

  int64_t add_sub_admin(const std::string& name, const std::string& password, bool active = true,
                        std::optional<std::string> panel_path = {}) {
    core::SubAdmin row;
    row.username = name;
    row.password_hash = crypto::generate_password_hash(password);
    row.is_active = active;
    row.panel_path = panel_path;
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::sub_admins().insert(uow, row); }));
    return row.id;
  }

  web::MainAdminCredentials admin_{"admin", crypto::sha256_hex("right-pass")};
  // The tests stand behind a proxy that appends to X-Forwarded-For, unless they say otherwise.
  web::ForwardingHeader client_header_ = web::ForwardingHeader::forwarded_for;
  httpclient::Client client_;
  std::unique_ptr<WebApp> web_;
  std::unique_ptr<http::Server> server_;
  std::string cookie_;
  std::string csrf_;
};

TEST_P(WebAppTest, SignInRoadOfTheMainAdmin) {
  start();
  auto root = get("/");
  EXPECT_EQ(root.status, 302);
  EXPECT_EQ(root.headers.get("Location"), "/login");
  EXPECT_EQ(root.headers.get("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_EQ(root.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(root.headers.contains("Cache-Control"));  // not signed in
  std::string set_cookie = root.headers.get("Set-Cookie").value_or("");

  auto page = get("/login");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.get("Cache-Control"), "no-store, no-cache, must-revalidate");
  EXPECT_EQ(page.headers.get("Pragma"), "no-cache");
  EXPECT_NE(set_cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(set_cookie.find("SameSite=Lax"), std::string::npos);
  EXPECT_EQ(get("/login/").status, 200);  // panel rules take one trailing slash

  auto wrong = sign_in("admin", "wrong");
  EXPECT_EQ(wrong.status, 200);
  EXPECT_NE(wrong.body.find("Invalid credentials provided."), std::string::npos);

  auto in = sign_in(" admin ", " right-pass ");
  EXPECT_EQ(in.status, 302);
  EXPECT_EQ(in.headers.get("Location"), "/");
  EXPECT_EQ(in.headers.get("Cache-Control"), "no-store, no-cache, must-revalidate");
  EXPECT_NE(session_set_cookie(in).find("Expires="), std::string::npos);
  auto home = get("/");
  EXPECT_EQ(home.status, 200);
  EXPECT_NE(home.body.find("id=\"user-list\""), std::string::npos);
  EXPECT_EQ(home.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(get("/static/style.css").headers.get("Cache-Control"), "no-cache");
  // A signed-in visitor of the login page gets its own page.
  EXPECT_NE(get("/login").body.find("id=\"user-list\""), std::string::npos);
}

// The sign-in page of a visitor whose session holds nothing but its token is kept and shown
// again with each visitor's own token (in the page, the form and the signed session); a
// settings file written by another writer is seen by the next visitor, and a session with a
// message gets the page with it, once.
TEST_P(WebAppTest, TheKeptSignInPageFollowsTheSettingsAndTheSession) {
  start(R"({"panel_title": "First title"})");
  auto fresh_page = [this] {
    cookie_.clear();
    return get("/login");
  };
  auto token_of = [](const std::string& body) {
    auto meta = regex::Regex(R"re(name="csrf-token" content="([0-9a-f]{64})")re").search(body);
    auto field = regex::Regex(R"re(name="csrf_token" value="([0-9a-f]{64})")re").search(body);
    EXPECT_TRUE(meta && field) << body;
    if (!meta || !field) return std::string();
    EXPECT_EQ(meta->group(1), field->group(1));
    return std::string(meta->group(1));
  };
  auto session_token = [this] {
    const std::string payload = cookie_.substr(0, cookie_.find('.'));
    std::optional<std::string> text = crypto::urlsafe_b64decode(payload + "==");
    return text ? pyjson::loads(*text).value("csrf_token", std::string()) : std::string();
  };
  std::vector<std::string> tokens;
  std::vector<std::string> pages;
  for (int i = 0; i < 3; ++i) {
    auto page = fresh_page();
    ASSERT_EQ(page.status, 200);
    tokens.push_back(token_of(page.body));
    EXPECT_EQ(session_token(), tokens.back());
    std::string text = page.body;
    for (std::size_t at; (at = text.find(tokens.back())) != std::string::npos;)
      text.replace(at, tokens.back().size(), "TOKEN");
    pages.push_back(text);
  }
  EXPECT_NE(tokens[0], tokens[1]);
  EXPECT_NE(tokens[1], tokens[2]);
  EXPECT_EQ(pages[0], pages[1]);
  EXPECT_EQ(pages[1], pages[2]);
  EXPECT_NE(pages[0].find("First title"), std::string::npos);

  root().write("/root/settings.json", R"({"panel_title": "Second title"})");
  auto changed = fresh_page();
  EXPECT_NE(changed.body.find("Second title"), std::string::npos);
  EXPECT_EQ(changed.body.find("First title"), std::string::npos);

  // A form sent with a wrong token leaves a message in the session for the next page.
  auto refused = post_form("/login", {{"csrf_token", "wrong"}, {"username", "admin"}});
  EXPECT_EQ(refused.status, 302);
  const std::string message = web::CSRF_FORM_MESSAGE;
  auto with_message = get("/login");
  EXPECT_NE(with_message.body.find(message), std::string::npos);
  auto after = get("/login");
  EXPECT_EQ(after.body.find(message), std::string::npos);
  EXPECT_NE(after.body.find("Second title"), std::string::npos);
}

TEST_P(WebAppTest, FiveFailuresLockTheNameOutForFiveMinutes) {
  start();
  for (int i = 0; i < 5; ++i) sign_in("admin", "wrong");
  auto locked = sign_in("Admin", "right-pass");  // same key: the name is lower-cased
  EXPECT_NE(locked.body.find("Too many failed login attempts. Try again in ~5 minute(s)."),
            std::string::npos);
  EXPECT_EQ(sign_in("admin", "right-pass").status, 200);
  timeutil::advance(240);
  EXPECT_NE(sign_in("admin", "right-pass").body.find("~1 minute(s)."), std::string::npos);
  timeutil::advance(61);
  EXPECT_EQ(sign_in("admin", "right-pass").status, 302);
}

// Behind a proxy on this host every client comes from 127.0.0.1: the lock-out follows the
// client that the proxy names in the header the operator named (the last entry of
// X-Forwarded-For, the last X-Real-IP field), so that one client's failures lock nobody else
// out. The other header, and the entries a client puts before the proxy's, are the client's own
// words and change nothing.
TEST_P(WebAppTest, BehindAProxyTheLockOutFollowsTheClientInTheNamedHeader) {
  struct Case {
    web::ForwardingHeader header;
    Fields guesser;                   // the failing client, as its proxy names it
    std::vector<Fields> same_client;  // other requests of that client
    std::vector<Fields> others;       // requests of other clients (or the host itself)
  };
  const std::string locked = "Too many failed login attempts. Try again in ~5 minute(s).";
  for (const Case& c : std::vector<Case>{
           {web::ForwardingHeader::forwarded_for,
            {{"X-Forwarded-For", "198.51.100.7"}},
            {{{"X-Forwarded-For", "10.1.1.1, 198.51.100.7"}},
             {{"X-Real-IP", "198.51.100.8"}, {"X-Forwarded-For", "198.51.100.7"}}},
            {{{"X-Forwarded-For", "198.51.100.7, 198.51.100.8"}},
             {{"X-Forwarded-For", "2001:db8::8"}},
             {}}},
           {web::ForwardingHeader::real_ip,
            {{"X-Real-IP", "198.51.100.7"}},
            {{{"X-Real-IP", "198.51.100.7"}, {"X-Forwarded-For", "198.51.100.8"}},
             {{"X-Real-IP", "10.1.1.1"}, {"X-Real-IP", "198.51.100.7"}}},
            {{{"X-Real-IP", "2001:db8::8"}}, {{"X-Real-IP", "198.51.100.7, 198.51.100.8"}}, {}}},
       }) {
    core::reset_login_attempts();
    client_header_ = c.header;
    start();
    for (int i = 0; i < 5; ++i) sign_in("admin", "wrong", "/login", c.guesser);
    for (const Fields& same : c.same_client) {
      EXPECT_NE(sign_in("admin", "right-pass", "/login", same).body.find(locked), std::string::npos)
          << same.back().second;
    }
    for (const Fields& other : c.others) {
      cookie_.clear();
      csrf_.clear();
      EXPECT_EQ(sign_in("admin", "right-pass", "/login", other).status, 302)
          << (other.empty() ? "the host itself" : other[0].second);
    }
    server_->stop();
    cookie_.clear();
    csrf_.clear();
  }
}

// With no header named, a forwarding header is the client's own word: a client that names its
// victim locks out only itself, and a new address per try gives it no more guesses.
TEST_P(WebAppTest, WithNoHeaderNamedAClientCannotChooseItsAddress) {
  client_header_ = web::ForwardingHeader::none;
  start();
  for (int i = 0; i < 5; ++i) {
    auto wrong = sign_in("admin", "wrong", "/login",
                         {{"X-Forwarded-For", "198.51.100." + std::to_string(i + 1)},
                          {"X-Real-IP", "198.51.100." + std::to_string(i + 1)}});
    EXPECT_NE(wrong.body.find("Invalid credentials provided."), std::string::npos) << i;
  }
  auto sixth = sign_in("admin", "wrong", "/login", {{"X-Forwarded-For", "198.51.100.99"}});
  EXPECT_NE(sixth.body.find("Too many failed login attempts."), std::string::npos);
  EXPECT_NE(sign_in("admin", "right-pass").body.find("Too many failed login attempts."),
            std::string::npos);
}

// Behind the proxy, guesses from one IPv6 subscriber's /64, each from another address of it and
// under another name, meet the address's lock-out after its share of failures; the next /64 is
// another client.
TEST_P(WebAppTest, GuessesFromOneSlash64MeetTheAddressLockOut) {
  start();
  int checked = 0, locked = 0;
  for (int i = 1; i <= 60; ++i) {
    char address[40];
    std::snprintf(address, sizeof address, "2001:db8:1:2::%x", i);
    auto reply =
        sign_in("guess-" + std::to_string(i), "wrong", "/login", {{"X-Forwarded-For", address}});
    if (reply.body.find("Invalid credentials provided.") != std::string::npos) ++checked;
    if (reply.body.find("Too many failed login attempts.") != std::string::npos) ++locked;
  }
  EXPECT_EQ(checked, core::LOGIN_ADDRESS_MAX_FAILURES);
  EXPECT_EQ(locked, 60 - core::LOGIN_ADDRESS_MAX_FAILURES);
  cookie_.clear();
  csrf_.clear();
  EXPECT_EQ(
      sign_in("admin", "right-pass", "/login", {{"X-Forwarded-For", "2001:db8:1:3::1"}}).status,
      302);
}

// A flood of wrong logins from one client, a new name for each and many at once, gets only a
// few password checks before that client is locked out, on every login form; the admin signs
// in from elsewhere meanwhile.
TEST_P(WebAppTest, AFloodOfFailedLoginsFromOneClientIsRefusedWithoutHashing) {
  start();
  add_sub_admin("shop", "shop-pass", true, "shop-1");
  const Fields flooder{{"X-Forwarded-For", "198.51.100.66"}};
  const std::string csrf = token();
  const std::string cookie = cookie_;
  constexpr int kThreads = 24;
  constexpr int kEach = 6;
  std::atomic<int> refused{0};
  std::atomic<int> checked{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      httpclient::Client client;
      for (int i = 0; i < kEach; ++i) {
        httpclient::Request request;
        request.method = "POST";
        request.url = url("/login");
        request.headers.add("Content-Type", "application/x-www-form-urlencoded");
        request.headers.add("Cookie", "session=" + cookie);
        request.headers.add(flooder[0].first, flooder[0].second);
        request.body = httpclient::form_encode({{"csrf_token", csrf},
                                                {"username", crypto::token_hex(8)},
                                                {"password", "wrong-" + std::to_string(t)}});
        std::string body = client.send(request).body;
        if (body.find("Too many failed login attempts.") != std::string::npos) ++refused;
        if (body.find("Invalid credentials provided.") != std::string::npos) ++checked;
      }
    });
  }
  cookie_.clear();
  csrf_.clear();
  token();
  auto begin = std::chrono::steady_clock::now();
  auto admin = sign_in("admin", "right-pass", "/login", {{"X-Forwarded-For", "198.51.100.8"}});
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(admin.status, 302);
  EXPECT_LT(took.count(), 5.0);
  EXPECT_EQ(refused + checked, kThreads * kEach);
  // Each check that ran counted as a failure; those refused at once too.
  EXPECT_LE(checked, core::LOGIN_ADDRESS_MAX_FAILURES + core::LOGIN_CHECKS_PER_ADDRESS);
  EXPECT_LE(core::login_checks_started(), static_cast<size_t>(core::LOGIN_ADDRESS_MAX_FAILURES +
                                                              core::LOGIN_CHECKS_PER_ADDRESS + 1));

  // The flooding client is refused with the right password too, on the sub-admin's own login
  // as well; another client is not.
  const std::string locked = "Too many failed login attempts. Try again in ~";
  cookie_.clear();
  csrf_.clear();
  EXPECT_NE(sign_in("admin", "right-pass", "/login", flooder).body.find(locked), std::string::npos);
  EXPECT_NE(sign_in("shop", "shop-pass", "/r/shop-1/login", flooder).body.find(locked),
            std::string::npos);
  EXPECT_EQ(
      sign_in("shop", "shop-pass", "/r/shop-1/login", {{"X-Forwarded-For", "198.51.100.9"}}).status,
      302);
  timeutil::advance(core::LOGIN_LOCKOUT_SECONDS);
  cookie_.clear();
  csrf_.clear();
  EXPECT_EQ(sign_in("admin", "right-pass", "/login", flooder).status, 302);
}

TEST_P(WebAppTest, EmptyMainAdminPasswordNeverSignsIn) {
  admin_.password_hash.reset();
  start();
  EXPECT_EQ(sign_in("admin", "").status, 200);
}

TEST_P(WebAppTest, CsrfRefusalsForFormsAndScripts) {
  start();
  get("/login");
  auto form = post_form("/login", {{"username", "admin"}, {"password", "right-pass"}},
                        {{"Referer", url("/login")}});
  EXPECT_EQ(form.status, 302);
  EXPECT_EQ(form.headers.get("Location"), url("/login"));
  // A foreign page is not followed back.
  auto foreign = post_form("/login", {{"username", "admin"}, {"password", "right-pass"}},
                           {{"Referer", "https://evil.example/login"}});
  EXPECT_EQ(foreign.headers.get("Location"), "/");
  EXPECT_NE(get("/login").body.find("Security check failed - please refresh the page and try "
                                    "again."),
            std::string::npos);
  auto script =
      post_form("/login", {{"username", "admin"}}, {{"X-Requested-With", "XMLHttpRequest"}});
  EXPECT_EQ(script.status, 403);
  EXPECT_EQ(script.body,
            "{\"message\":\"CSRF token missing or invalid. Please refresh the page.\","
            "\"success\":false}\n");
}

TEST_P(WebAppTest, SubAdminSignInGoesToItsOwnPanel) {
  start(R"({"session_timeout_hours": 12})");
  add_sub_admin("shop", "shop-pass", true, "shop-1");
  add_sub_admin("gone", "gone-pass", false);
  auto off = sign_in("gone", "gone-pass");
  EXPECT_NE(off.body.find("Your account is disabled or has expired."), std::string::npos);

  auto in = sign_in("shop", "shop-pass");
  EXPECT_EQ(in.status, 302);
  EXPECT_EQ(in.headers.get("Location"), "/r/shop-1");
  // The cookie lives for the configured 12 hours.
  std::string expires =
      timeutil::strftime(timeutil::utc_from_epoch(kTestEpoch + 12 * 3600), "%d %b %Y %H:%M:%S GMT");
  EXPECT_NE(session_set_cookie(in).find(expires), std::string::npos) << session_set_cookie(in);
  // Its role page lives under its panel path.
  auto root = get("/");
  EXPECT_EQ(root.status, 302);
  EXPECT_EQ(root.headers.get("Location"), "/r/shop-1");
}

TEST_P(WebAppTest, UnknownNamesCostAsMuchAsKnownOnes) {
  start();
  add_sub_admin("shop", "shop-pass");
  token();
  // The quickest of four wrong sign-ins (each name stays under the lock-out's five); a name that
  // skipped the password hash would take a small fraction of the known name's time, so a quarter
  // leaves room for a loaded machine.
  auto quickest = [&](const std::string& user) {
    double best = 1e9;
    for (int i = 0; i < 4; ++i) {
      auto begin = std::chrono::steady_clock::now();
      auto reply = sign_in(user, "wrong-pass");
      std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
      EXPECT_NE(reply.body.find("Invalid credentials provided."), std::string::npos) << user;
      best = std::min(best, took.count());
    }
    return best;
  };
  double known = quickest("shop");
  double unknown = quickest("nobody");
  EXPECT_GE(unknown, 0.25 * known) << "unknown " << unknown << " s, known " << known << " s";
}

TEST_P(WebAppTest, SessionLifetimeComesFromTheSettingsBeforeAnySignIn) {
  start(R"({"session_timeout_hours": 12})");
  EXPECT_EQ(sign_in("admin", "right-pass").status, 302);
  // A restart: the new process applies the 12 hours before anybody signs in.
  server_->stop();
  start(R"({"session_timeout_hours": 12})");
  timeutil::advance(11 * 3600);
  EXPECT_EQ(get("/").status, 200);  // re-signs the cookie now
  timeutil::advance(13 * 3600);
  EXPECT_EQ(get("/").status, 302);
}

TEST_P(WebAppTest, SessionLifetimeFollowsAChangedSetting) {
  start(R"({"session_timeout_hours": 12})");
  EXPECT_EQ(sign_in("admin", "right-pass").status, 302);
  root().write("/root/settings.json", R"({"session_timeout_hours": 1})");
  timeutil::advance(2 * 3600);
  EXPECT_EQ(get("/").status, 302);
}

TEST_P(WebAppTest, MainAdminApiKeys) {
  start();
  EXPECT_EQ(get("/api/v1/apikeys").status, 401);
  sign_in("admin", "right-pass");
  auto made = send_json("POST", "/api/v1/apikeys", "{}");
  ASSERT_EQ(made.status, 200) << made.body;
  std::string key = (*made.json())["key"].get<std::string>();
  EXPECT_EQ(key.size(), 43u);
  send_json("POST", "/api/v1/apikeys", R"({"description": "second"})");
  auto list = *get("/api/v1/apikeys").json();
  ASSERT_EQ(list["keys"].size(), 2u);
  EXPECT_EQ(list["keys"][0]["key"], key);
  EXPECT_EQ(list["keys"][0]["description"], "");
  EXPECT_EQ(list["keys"][0]["is_active"], true);
  EXPECT_EQ(list["keys"][0]["created_at"], "2024-03-20 12:00:00");
  EXPECT_EQ(send_json("DELETE", "/api/v1/apikeys/0", "").status, 200);
  list = *get("/api/v1/apikeys").json();
  EXPECT_EQ(list["keys"][0]["description"], "second");
  auto missing = send_json("DELETE", "/api/v1/apikeys/1", "");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ((*missing.json())["message"], "Key not found");
  EXPECT_EQ(send_json("DELETE", "/api/v1/apikeys/99999999999999999999", "").status, 404);
  auto listed = send_json("POST", "/api/v1/apikeys", "[1]");  // the client's error, named
  EXPECT_EQ(listed.status, 400);
  EXPECT_EQ((*listed.json())["message"], "the body must be a JSON object");
  EXPECT_EQ(
      send("POST", "/api/v1/apikeys", "{}", "text/plain", {{"X-CSRFToken", token("/")}}).status,
      415);
}

TEST_P(WebAppTest, SubAdminApiKeysStayWithTheirOwner) {
  start();
  int64_t other = add_sub_admin("other", "pw");
  core::SubAdminApiKey foreign;
  foreign.key = "foreign-key";
  foreign.sub_admin_id = other;
  ASSERT_TRUE(
      accepted([&](db::UnitOfWork& uow) { core::sub_admin_api_keys().insert(uow, foreign); }));
  add_sub_admin("shop", "shop-pass");
  sign_in("shop", "shop-pass");
  EXPECT_EQ(get("/api/v1/apikeys").status, 401);
  auto made = send_json("POST", "/sub_admin/api/keys", "{}");
  ASSERT_EQ(made.status, 200) << made.body;
  auto list = *get("/sub_admin/api/keys").json();
  ASSERT_EQ(list["keys"].size(), 1u);
  EXPECT_EQ(list["keys"][0]["description"], "New API Key");
  EXPECT_EQ(list["keys"][0]["created_at"], "2024-03-20 12:00");
  auto refused = send_json("DELETE", "/sub_admin/api/keys/" + std::to_string(foreign.id), "");
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ((*refused.json())["message"], "API Key not found or permission denied.");
  auto gone = send_json("DELETE", "/sub_admin/api/keys/" + list["keys"][0]["id"].dump(), "");
  EXPECT_EQ((*gone.json())["message"], "API Key revoked successfully.");
}

TEST_P(WebAppTest, RestApiStatusPreflightAndCors) {
  start();
  auto status = get("/api/v1/status");
  ASSERT_EQ(status.status, 200);
  auto body = *status.json();
  EXPECT_EQ(body["message"], "Panel is online");
  EXPECT_EQ(body["timestamp"], "2024-03-20T12:00:00.250000");
  EXPECT_EQ(status.headers.get("Access-Control-Allow-Origin"), "*");

  auto preflight = send("OPTIONS", "/api/v1/users");
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.body, "");
  EXPECT_EQ(preflight.headers.get("Access-Control-Allow-Methods"),
            "GET, POST, PUT, DELETE, OPTIONS");
  auto missing = get("/api/v1/nothing-here");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.headers.get("Access-Control-Allow-Headers"), "X-API-KEY, Content-Type");
  // Under /api/ a path or method that no rule serves is answered in JSON, as failures are there.
  EXPECT_EQ(missing.body, "{\"message\":\"Not Found\",\"success\":false}\n");
  EXPECT_EQ(missing.headers.get("Content-Type"), "application/json");
  auto wrong = send("PUT", "/api/v1/status", "", "", {{"X-CSRFToken", token()}});
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.body, "{\"message\":\"Method Not Allowed\",\"success\":false}\n");
  EXPECT_EQ(wrong.headers.get("Allow"), "GET, HEAD, OPTIONS");
  EXPECT_NE(get("/nothing-here").body.find("</html>"), std::string::npos);  // pages keep theirs
  EXPECT_FALSE(get("/login").headers.contains("Access-Control-Allow-Origin"));
}

TEST_P(WebAppTest, EveryPageEndpointIsARouteAndItsRulesAnswerNoJson) {
  start();
  const http::Router& router = web_->router();
  for (std::string_view endpoint : RouteRegistry::page_endpoints()) {
    EXPECT_TRUE(router.has_endpoint(endpoint)) << endpoint << " names no route";
  }
  // A page, a file, a redirect and a page of text stay pages; an API rule answers JSON.
  struct Case {
    const char* path;
    bool json;
  };
  for (const Case& c : {Case{"/login", false}, Case{"/logout", false}, Case{"/fix_db_now", false},
                        Case{"/admin/diag/ui2", false}, Case{"/sub/token/alice", false},
                        Case{"/api/v1/status", true}}) {
    http::RouteMatch match = router.match("GET", c.path);
    ASSERT_EQ(match.kind, http::RouteMatch::Kind::found) << c.path;
    EXPECT_EQ(match.rule->answers_json, c.json) << c.path;
  }
}

TEST_P(WebAppTest, DebugUserLogsAnswersOnlyTheMainAdmin) {
  start();
  EXPECT_TRUE(accepted([](db::UnitOfWork& uow) {
    core::UserLog row;
    row.username = "alice";
    row.action_type = "CREATE";
    row.details = "new user";
    row.performed_by = "Main Admin";
    core::user_logs().insert(uow, row);
  }));
  add_sub_admin("shop", "shop-pass");
  auto anonymous = get("/debug_user_logs");
  EXPECT_EQ(anonymous.status, 403);
  EXPECT_EQ(anonymous.body, R"({"error":"Unauthorized","success":false})"
                            "\n");
  ASSERT_EQ(sign_in("shop", "shop-pass").status, 302);
  EXPECT_EQ(get("/debug_user_logs").status, 403);

  cookie_.clear();
  ASSERT_EQ(sign_in("admin", "right-pass").status, 302);
  auto reply = get("/debug_user_logs");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto body = *reply.json();
  EXPECT_EQ(body["success"], true);
  ASSERT_EQ(body["logs"].size(), 1u);
  EXPECT_EQ(body["logs"][0]["username"], "alice");
  EXPECT_EQ(body["logs"][0]["action_type"], "CREATE");
}

TEST_P(WebAppTest, AnAnonymousBodyIsAnsweredBeforeItIsRead) {
  start();
  // Announced, never sent: only an answer that does not wait for the body arrives in time.
  struct Case {
    const char* target;
    const char* status;
  };
  for (const Case& c :
       {Case{"/sub_admin/api/keys", "HTTP/1.1 302"},
        Case{"/nowhere", "HTTP/1.1 302"} /* the form's CSRF refusal, as with no body */,
        Case{"/login", "HTTP/1.1 413"},
        Case{"/socket.io/?EIO=4&transport=polling", "HTTP/1.1 413"}}) {
    tarvo::testing::RawReply raw = tarvo::testing::raw_exchange(
        "127.0.0.1", server_->port(),
        std::string("POST ") + c.target +
            " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            "Content-Length: 400000000\r\n\r\n",
        std::chrono::seconds(5));
    EXPECT_TRUE(raw.bytes.starts_with(c.status)) << c.target << "\n" << raw.bytes;
    EXPECT_FALSE(raw.timed_out) << c.target;
  }
}

TEST_P(WebAppTest, CustomAdminPathMountsThePanelRules) {
  start(R"({"custom_admin_path_enabled": true, "custom_admin_path": "/abc/"})");
  EXPECT_EQ(get("/").status, 404);
  EXPECT_EQ(get("/login").status, 404);
  EXPECT_EQ(get("/abc/login").status, 200);
  EXPECT_EQ(get("/abc/login/").status, 200);
  auto home = get("/abc");
  EXPECT_EQ(home.status, 302);
  EXPECT_EQ(home.headers.get("Location"), "/abc/login");
  EXPECT_EQ(get("/api/v1/status").status, 200);  // direct rules keep their paths
  auto in = sign_in("admin", "right-pass", "/abc/login");
  EXPECT_EQ(in.headers.get("Location"), "/abc");
}

TEST_P(WebAppTest, SubscriptionPortShowsOnlyEndUserPaths) {
  ::setenv("PANEL_PORT", "1", 1);
  start("{}");
  std::string port = std::to_string(server_->port());
  root().write("/root/settings.json", R"({"subscription_port": )" + port + "}");
  log::setup_panel_log(root().path("/panel.log"));
  EXPECT_EQ(get("/login").status, 404);
  EXPECT_EQ(get("/api/v1/status").status, 200);
  EXPECT_EQ(get("/static/style.css").status, 200);
  log::reset_for_tests();
  EXPECT_NE(
      root()
          .read("/panel.log")
          .find("Stealth Block: Admin access attempt on sub port (" + port + ") for path: /login"),
      std::string::npos);
  // The same port as a sub-admin's panel port is not restricted.
  core::SubAdmin row;
  row.username = "p";
  row.password_hash = "x";
  row.panel_port = server_->port();
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) { core::sub_admins().insert(uow, row); }));
  EXPECT_EQ(get("/login").status, 200);
}

TEST_P(WebAppTest, LiveChannelAnswersItsOwnPathBeforeTheHooks) {
  start(R"({"custom_admin_path_enabled": true})");
  auto open = get("/socket.io/?EIO=4&transport=polling");
  EXPECT_EQ(open.status, 200);
  EXPECT_EQ(open.body.rfind("0{\"sid\":", 0), 0u) << open.body;
  auto unknown = get("/socket.io/?EIO=4&transport=polling&sid=unknown");
  EXPECT_EQ(unknown.status, 400);
  // Its answers carry the framing and sniffing guards of every other answer.
  for (const auto* answer : {&open, &unknown}) {
    EXPECT_EQ(answer->headers.get("X-Frame-Options"), "SAMEORIGIN");
    EXPECT_EQ(answer->headers.get("X-Content-Type-Options"), "nosniff");
  }
}

TEST_P(WebAppTest, SignedInAdminsJoinTheirNotificationRooms) {
  auto probe = [](WebApp& app) {
    http::socketio::Server& channel = app.channel();
    channel.on("probe", [&channel](http::socketio::Socket& socket, const pyjson::Json&) {
      return std::optional<pyjson::Json>(channel.rooms_of(socket.sid()));
    });
  };
  start("{}", probe);
  get("/login");
  EXPECT_EQ(rooms_after("join_admin_room", "null"), pyjson::Json::array());
  sign_in("admin", "right-pass");
  EXPECT_EQ(rooms_after("join_admin_room", "null"),
            pyjson::Json::array({"admin_global_notifications"}));
  EXPECT_EQ(rooms_after("join_subadmin_room", "{\"sub_admin_id\": 1}"), pyjson::Json::array());

  cookie_.clear();
  csrf_.clear();
  int64_t own = add_sub_admin("shop", "shop-pass");
  int64_t other = add_sub_admin("other", "pw");
  sign_in("shop", "shop-pass");
  std::string room = "room_subadmin_" + std::to_string(own);
  EXPECT_EQ(rooms_after("join_admin_room", "null"), pyjson::Json::array({room}));
  EXPECT_EQ(rooms_after("join_subadmin_room", "{\"sub_admin_id\": " + std::to_string(own) + "}"),
            pyjson::Json::array({room}));
  EXPECT_EQ(rooms_after("join_subadmin_room", "{\"sub_admin_id\": " + std::to_string(other) + "}"),
            pyjson::Json::array());
}

TARVO_ON_BOTH_ENGINES(WebAppTest);

}  // namespace
}  // namespace web_app_pg
}  // namespace tarvo::app
