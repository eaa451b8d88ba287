// The login forms' lanes behind the real HTTP server on loopback, on both engines: a browser
// that signed in before (its device cookie) against the lock-out that other clients' failures
// set, its own failures, and the shared lane of password checks when it is full.
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "app/web_app.hpp"
#include "base/crypto.hpp"
#include "base/httpclient.hpp"
#include "base/regex.hpp"
#include "base/timeutil.hpp"
#include "core/login_lockout.hpp"
#include "core/model/users.hpp"
#include "core/schema_upkeep.hpp"
#include "http/server.hpp"
#include "support/db_engines.hpp"
#include "support/eventually.hpp"
#include "support/loopback_server.hpp"

namespace tarvo::web {
namespace {

const std::string kLocked = "Too many failed login attempts. Try again in ~";
const std::string kInvalid = "Invalid credentials provided.";

// A browser: its session and device cookies and the CSRF token of its session.
struct Browser {
  std::string session, device, csrf;
  // Signs out the way a new tab would see it: no session, the device cookie kept.
  void forget_session() {
    session.clear();
    csrf.clear();
  }
};

class SignInLanesTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    use_test_clock();
    core::reset_login_attempts();
    core::create_all_tables(database());
  }

  void TearDown() override {
    if (server_) server_->stop();
    server_.reset();
    web_.reset();
    core::reset_login_attempts();
    EngineTest::TearDown();
  }

  void start(PasswordCheckLimits limits = {}) {
    root().write("/root/settings.json", "{}");
    app::WebAppOptions options;
    options.secret_key = "test-secret-key";
    options.web_dir = TARVO_SOURCE_DIR;
    options.admin = {"admin", crypto::sha256_hex("right-pass")};
    options.password_checks = limits;
    web_ = std::make_unique<app::WebApp>(database(), options);
    server_ = app::serve_on_loopback(*web_);
    core::SubAdmin shop;
    shop.username = "shop";
    shop.password_hash = crypto::generate_password_hash("shop-pass");
    shop.panel_path = "shop-1";
    ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) { core::sub_admins().insert(uow, shop); }));
  }

  httpclient::Response send(Browser& browser, const std::string& method, const std::string& path,
                            const std::string& form = "") {
    httpclient::Request request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(server_->port()) + path;
    if (method == "POST") {
      request.body = form;
      request.headers.add("Content-Type", "application/x-www-form-urlencoded");
    }
    std::string cookies;
    if (!browser.session.empty()) cookies = "session=" + browser.session;
    if (!browser.device.empty()) {
      cookies += (cookies.empty() ? "" : "; ") + std::string("device=") + browser.device;
    }
    if (!cookies.empty()) request.headers.add("Cookie", cookies);
    httpclient::Response response = client_.send(request);
    for (const std::string& set : response.headers.all("Set-Cookie")) {
      const std::string value = set.substr(set.find('=') + 1, set.find(';') - set.find('=') - 1);
      if (set.starts_with("session=")) browser.session = value;
      if (set.starts_with("device=")) browser.device = value;
    }
    return response;
  }

  // Posts the login form of `path` as the browser, reading its page first for the token.
  httpclient::Response sign_in(Browser& browser, const std::string& name,
                               const std::string& password, const std::string& path = "/login") {
    if (browser.csrf.empty()) {
      auto page = send(browser, "GET", path);
      auto m = regex::Regex(R"re(name="csrf-token" content="([0-9a-f]{64})")re").search(page.body);
      EXPECT_TRUE(m) << page.body;
      if (m) browser.csrf = std::string(m->group(1));
    }
    auto reply =
        send(browser, "POST", path,
             httpclient::form_encode(
                 {{"csrf_token", browser.csrf}, {"username", name}, {"password", password}}));
    if (reply.status == 302) browser.csrf.clear();  // the signed-in session has a token of its own
    return reply;
  }

  // A browser that signed in with `name` at `path` and closed its session since.
  Browser known_device(const std::string& name, const std::string& password,
                       const std::string& path = "/login") {
    Browser browser;
    EXPECT_EQ(sign_in(browser, name, password, path).status, 302) << name;
    EXPECT_FALSE(browser.device.empty()) << name;
    browser.forget_session();
    return browser;
  }

  std::unique_ptr<app::WebApp> web_;
  std::unique_ptr<http::Server> server_;
  httpclient::Client client_;
};

// Other clients of the same address lock the admin's name and then the address itself out;
// a browser that signed in as the admin before still signs in, on its own cookie alone.
TEST_P(SignInLanesTest, ADeviceThatSignedInBeforeIsNotLockedOutByOthers) {
  start();
  Browser admin = known_device(" admin ", "right-pass");
  Browser shop = known_device("shop", "shop-pass", "/r/shop-1/login");

  Browser guesser;
  for (int i = 0; i < core::LOGIN_MAX_ATTEMPTS; ++i) sign_in(guesser, "admin", "wrong");
  EXPECT_NE(sign_in(guesser, "admin", "right-pass").body.find(kLocked), std::string::npos);
  for (int i = core::LOGIN_MAX_ATTEMPTS; i < core::LOGIN_ADDRESS_MAX_FAILURES; ++i) {
    sign_in(guesser, "guess-" + std::to_string(i), "wrong");
  }
  EXPECT_TRUE(core::is_login_address_locked_out("127.0.0.1").first);
  Browser stranger;
  EXPECT_NE(sign_in(stranger, "shop", "shop-pass").body.find(kLocked), std::string::npos);

  const std::string first_device = admin.device;
  EXPECT_EQ(sign_in(admin, "admin", "right-pass").status, 302);
  EXPECT_NE(admin.device, first_device);  // every sign-in gives a new one
  admin.forget_session();
  // The sub-admin's cookie counts on both of its forms.
  EXPECT_EQ(sign_in(shop, "shop", "shop-pass").status, 302);
  shop.forget_session();
  EXPECT_EQ(sign_in(shop, "shop", "shop-pass", "/r/shop-1/login").status, 302);
  shop.forget_session();

  // A device cookie of another name, or one changed by hand, is no device cookie.
  Browser forged = admin;
  forged.device[4] = forged.device[4] == 'A' ? 'B' : 'A';
  for (Browser* other : {&shop, &forged}) {
    EXPECT_NE(sign_in(*other, "admin", "right-pass").body.find(kLocked), std::string::npos);
  }
}

// The device's own failures lock that device out, and only that device: a new browser of the
// same address still signs in.
TEST_P(SignInLanesTest, ADeviceIsLockedOutByItsOwnFailures) {
  start();
  Browser admin = known_device("admin", "right-pass");
  for (int i = 0; i < core::LOGIN_MAX_ATTEMPTS; ++i) {
    EXPECT_NE(sign_in(admin, "admin", "wrong").body.find(kInvalid), std::string::npos);
  }
  EXPECT_NE(sign_in(admin, "admin", "right-pass").body.find(kLocked + "5 minute(s)."),
            std::string::npos);
  Browser fresh;
  EXPECT_EQ(sign_in(fresh, "admin", "right-pass").status, 302);

  timeutil::advance(core::LOGIN_LOCKOUT_SECONDS);
  EXPECT_EQ(sign_in(admin, "admin", "right-pass").status, 302);
}

// One worker, and a cost that lets nothing wait: while a check holds that worker, every other
// client's password check is refused at once and counts against its address, never its name;
// a trusted device's check runs, the admin's own password needs no hash, and the signed-in pages
// answer. An address refused so its share of times is locked out like one that failed.
TEST_P(SignInLanesTest, AFullSharedLaneRefusesAtOnceAndThePanelStillAnswers) {
  start({.workers = 1, .queue_seconds = 1, .max_waiting = 4, .cost_seconds = 10});
  Browser shop = known_device("shop", "shop-pass");
  Browser reader;
  ASSERT_EQ(sign_in(reader, "admin", "right-pass").status, 302);

  PasswordChecks& checks = web_->sign_in_checks().checks;
  std::latch release(1);
  auto held = std::async(std::launch::async, [&] {
    return checks.shared("held", 0, [&] {
      release.wait();
      return false;
    });
  });
  // Released once, at the latest when the test ends.
  struct Release {
    std::latch& latch;
    bool done = false;
    void now() {
      if (!std::exchange(done, true)) latch.count_down();
    }
    ~Release() { now(); }
  } release_held{release};
  ASSERT_TRUE(testing::eventually([&] { return checks.pending() == 1; }));

  const std::string busy = "Too many sign-in attempts right now; try again in a minute.";
  Browser guesser;
  for (const auto& [name, password, path] :
       {std::tuple{"admin", "wrong", "/login"}, std::tuple{"shop", "shop-pass", "/login"},
        std::tuple{"nobody", "x", "/login"}, std::tuple{"shop", "shop-pass", "/r/shop-1/login"}}) {
    auto reply = sign_in(guesser, name, password, path);
    EXPECT_EQ(reply.status, 200) << name << " " << path;
    EXPECT_NE(reply.body.find(busy), std::string::npos) << name << " " << path;
  }
  EXPECT_EQ(core::login_attempt_keys(), 0u);
  EXPECT_FALSE(core::is_login_address_locked_out("127.0.0.1").first);

  EXPECT_EQ(sign_in(shop, "shop", "shop-pass").status, 302);
  shop.forget_session();
  auto page = send(reader, "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("id=\"user-list\""), std::string::npos);
  Browser admin;
  EXPECT_EQ(sign_in(admin, "admin", "right-pass").status, 302);

  // Four refusals so far: the address meets its lock-out at its twentieth, the right password
  // of a new browser included, and a trusted device still signs in.
  for (int i = 4; i < core::LOGIN_ADDRESS_MAX_FAILURES; ++i) {
    EXPECT_NE(sign_in(guesser, "guess-" + std::to_string(i), "x").body.find(busy),
              std::string::npos)
        << i;
  }
  EXPECT_EQ(core::login_attempt_keys(), 0u);
  Browser fresh;
  EXPECT_NE(sign_in(fresh, "shop", "shop-pass").body.find(kLocked), std::string::npos);
  EXPECT_EQ(sign_in(shop, "shop", "shop-pass").status, 302);

  release_held.now();
  EXPECT_EQ(held.get(), false);
  timeutil::advance(core::LOGIN_LOCKOUT_SECONDS);
  EXPECT_NE(sign_in(guesser, "admin", "wrong").body.find(kInvalid), std::string::npos);
}

TARVO_ON_BOTH_ENGINES(SignInLanesTest);

}  // namespace
}  // namespace tarvo::web
