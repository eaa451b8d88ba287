#pragma once
// The panel's web application behind the real HTTP server on loopback, on both engines, for the
// JSON and form routes of one user or of the main server: requests with a signed session of the
// main admin, of a sub-admin or of nobody, the CSRF token sent along, and recording stand-ins
// for the tools that would change the host.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/web_app.hpp"
#include "base/httpclient.hpp"
#include "base/log.hpp"
#include "core/model_users.hpp"
#include "core/schema_upkeep.hpp"
#include "http/server.hpp"
#include "http/session_cookie.hpp"
#include "loopback_server.hpp"
#include "support/db_engines.hpp"
#include "support/standins.hpp"

namespace tarvo::app::testing {

using pyjson::Json;
// Replies are compared whatever the order of their keys.
using AnyOrder = nlohmann::json;
using Fields = std::vector<std::pair<std::string, std::string>>;

struct RouteReply {
  int status = 0;
  std::string location;
  AnyOrder json;  // null when the body is not JSON
  std::string body;
  AnyOrder session;  // the session the reply set (its flashes under "_flashes"); null when none
};

class PanelRouteTest : public tarvo::testing::EngineTest {
 protected:
  static constexpr const char* kSecret = "test-secret-key";

  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    use_test_clock();
    core::create_all_tables(database());
    root().write("/root/settings.json", "{}");
    log::setup_panel_log(root().path("/panel.log"));
    standins_ = std::make_unique<tarvo::testing::Standins>(tools());
    before_start();
    web_ = std::make_unique<WebApp>(database(),
                                    WebAppOptions{kSecret, TARVO_SOURCE_DIR, {}, &client_});
    server_ = serve_on_loopback(*web_);
  }
  void TearDown() override {
    before_stop();
    if (server_) server_->stop();
    if (web_) web_->stop();
    server_.reset();
    web_.reset();
    standins_.reset();
    log::reset_for_tests();
    EngineTest::TearDown();
  }
  // Hooks of the fixtures built on this one.
  virtual std::vector<std::string> tools() { return tarvo::testing::Standins::host_tools(); }
  virtual void before_start() {}
  virtual void before_stop() {}

  static Json admin() {
    return {{"logged_in", true}, {"user_role", "main_admin"}, {"username", "admin"}};
  }
  static Json seller(int64_t id) {
    return {{"logged_in", true}, {"user_role", "sub_admin"}, {"sub_admin_id", id}};
  }
  // An active sub-admin row.
  int64_t add_sub_admin(const std::string& name) {
    core::SubAdmin row;
    row.username = name;
    row.password_hash = "x";
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::sub_admins().insert(uow, row); }));
    return row.id;
  }

  // A request with `session` (null: no cookie) and the session's CSRF token; `body` goes with
  // `type` as its Content-Type.
  RouteReply call(const std::string& method, const std::string& path, const Json& session,
                  const std::string& body = "", const std::string& type = "") {
    const std::string token(64, 'c');
    httpclient::Request request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(server_->port()) + path;
    request.body = body;
    if (!type.empty()) request.headers.add("Content-Type", type);
    request.headers.add("X-CSRFToken", token);
    if (!session.is_null()) {
      Json signed_session = session;
      signed_session["csrf_token"] = token;
      request.headers.add(
          "Cookie", std::string("session=") + http::SessionCookie(kSecret).encode(signed_session));
    }
    request.read_timeout = std::chrono::seconds(120);
    httpclient::Response response = client_.send(request);
    RouteReply out{response.status, response.headers.get("Location").value_or(""), nullptr,
                   response.body, nullptr};
    if (auto json = response.json()) out.json = AnyOrder::parse(json->dump());
    for (const std::string& set : response.headers.all("Set-Cookie")) {
      if (!set.starts_with("session=")) continue;
      std::string value = set.substr(8, set.find(';') - 8);
      if (auto data = http::SessionCookie(kSecret).decode(value, 1e9)) {
        out.session = AnyOrder::parse(data->dump());
      }
    }
    return out;
  }
  RouteReply post_form(const std::string& path, const Json& session, const Fields& fields) {
    return call("POST", path, session, httpclient::form_encode(fields),
                "application/x-www-form-urlencoded");
  }
  RouteReply post_json(const std::string& path, const Json& session, const std::string& json) {
    return call("POST", path, session, json, "application/json");
  }

  httpclient::Client client_;
  std::unique_ptr<tarvo::testing::Standins> standins_;
  std::unique_ptr<WebApp> web_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace tarvo::app::testing
