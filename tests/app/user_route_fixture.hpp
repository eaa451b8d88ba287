#pragma once
// The panel's web application behind the real HTTP server on loopback, on both engines, for the
// per-user panel routes: every table, a temporary root with empty settings, the panel log,
// recording stand-ins for the host tools, the test clock, and requests made with a signed
// session (its CSRF token sent along).
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/web_app.hpp"
#include "base/httpclient.hpp"
#include "base/log.hpp"
#include "core/model_users.hpp"
#include "core/schema_upkeep.hpp"
#include "http/server.hpp"
#include "http/session_cookie.hpp"
#include "http/urlcode.hpp"
#include "loopback_server.hpp"
#include "support/db_engines.hpp"
#include "support/standins.hpp"
#include "users/user_status_cache.hpp"

namespace tarvo::app::testing {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct RouteReply {
  int status = 0;
  std::string location;
  // The JSON body (null for another body), its objects compared without regard to key order.
  nlohmann::json json;
};

class UserRouteTest : public tarvo::testing::EngineTest {
 protected:
  static constexpr const char* kSecret = "test-secret-key";

  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    use_test_clock();
    users::clear_user_live_statuses();
    core::create_all_tables(database());
    root().write("/root/settings.json", "{}");
    log::setup_panel_log(root().path("/panel.log"));
    standins_ = std::make_unique<tarvo::testing::Standins>(tarvo::testing::Standins::host_tools());
    WebAppOptions options{kSecret, TARVO_SOURCE_DIR, {}, &client_};
    web_ = std::make_unique<WebApp>(database(), options);
    server_ = serve_on_loopback(*web_);
  }
  void TearDown() override {
    if (server_) server_->stop();
    if (web_) web_->stop();
    server_.reset();
    web_.reset();
    standins_.reset();
    users::clear_user_live_statuses();
    log::reset_for_tests();
    EngineTest::TearDown();
  }

  static pyjson::Json admin() {
    return {{"logged_in", true}, {"user_role", "main_admin"}, {"username", "admin"}};
  }
  static pyjson::Json seller(int64_t id) {
    return {
        {"logged_in", true}, {"user_role", "sub_admin"}, {"sub_admin_id", id}, {"username", "s"}};
  }

  // `method` on `path` with the signed session (none when null) and a form body.
  RouteReply call(const std::string& method, const std::string& path, const pyjson::Json& session,
                  const Fields& form = {}) {
    const std::string token(64, 'c');
    httpclient::Request request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(server_->port()) + path;
    std::string body;
    for (const auto& [name, value] : form) {
      body += (body.empty() ? "" : "&") + http::url_quote_plus(name) + "=" +
              http::url_quote_plus(value);
    }
    if (method != "GET") {
      request.body = body;
      request.headers.add("Content-Type", "application/x-www-form-urlencoded");
      request.headers.add("X-CSRFToken", token);
    }
    if (!session.is_null()) {
      pyjson::Json signed_in = session;
      signed_in["csrf_token"] = token;
      request.headers.add("Cookie", "session=" + http::SessionCookie(kSecret).encode(signed_in));
    }
    request.read_timeout = std::chrono::seconds(120);
    httpclient::Response response = client_.send(request);
    RouteReply out{response.status, response.headers.get("Location").value_or(""), nullptr};
    out.json = nlohmann::json::parse(response.body, nullptr, false);
    if (out.json.is_discarded()) out.json = nullptr;
    return out;
  }

  // The look-up before the ownership test of a per-user route: `method` on `prefix` + a name,
  // with `form`, answers 404 `not_found` for a name no user has (exactly, letter case counting)
  // to the main admin and a sub-admin, and 403 `not_owner` to a sub-admin for another owner's
  // user and an owner-less one; without a session it sends the browser to the login page.
  // Makes the users "theirs" and "nobodys".
  void expect_lookup_before_ownership(const std::string& method, const std::string& prefix,
                                      const Fields& form, const char* not_found,
                                      const char* not_owner) {
    int64_t shop = sub_admin();
    user("theirs", sub_admin());
    user("nobodys");
    struct Case {
      const char* name;
      pyjson::Json session;
      const char* user;
      int status;
      const char* message;
    };
    const Case cases[] = {
        {"admin, unknown name", admin(), "ghost", 404, not_found},
        {"sub-admin, unknown name", seller(shop), "ghost", 404, not_found},
        {"sub-admin, name differing in case", seller(shop), "Theirs", 404, not_found},
        {"sub-admin, another owner's user", seller(shop), "theirs", 403, not_owner},
        {"sub-admin, owner-less user", seller(shop), "nobodys", 403, not_owner},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      RouteReply reply = call(method, prefix + c.user, c.session, form);
      EXPECT_EQ(reply.status, c.status);
      EXPECT_EQ(reply.json, nlohmann::json({{"success", false}, {"message", c.message}}));
    }
    EXPECT_EQ(call(method, prefix + "theirs", nullptr, form).status, 302);
  }

  int64_t sub_admin(const std::function<void(core::SubAdmin&)>& edit = {}) {
    core::SubAdmin row;
    row.username = "seller" + std::to_string(++made_);
    row.password_hash = "x";
    if (edit) edit(row);
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::sub_admins().insert(uow, row); }));
    return row.id;
  }
  core::User user(const std::string& name, std::optional<int64_t> owner = std::nullopt,
                  const std::function<void(core::User&)>& edit = {}) {
    core::User row;
    row.username = name;
    row.sub_admin_id = owner;
    if (edit) edit(row);
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::users().insert(uow, row); }));
    return row;
  }
  core::User reload(const std::string& name) {
    db::UnitOfWork uow(database());
    return *core::users().first(uow, "WHERE username = :u", {{"u", name}});
  }

  httpclient::Client client_;
  std::unique_ptr<tarvo::testing::Standins> standins_;
  std::unique_ptr<WebApp> web_;
  std::unique_ptr<http::Server> server_;
  int made_ = 0;
};

}  // namespace tarvo::app::testing
