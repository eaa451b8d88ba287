#pragma once
// The panel's web application behind the real HTTP server on loopback, on both engines, for
// the JSON routes of one user and the status views: signed sessions of the main admin and of
// sub-admins (with a CSRF token), users and nodes written straight into the database, the
// manual clock, and recording stand-ins for the host tools the enable and disable paths run.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/web_app.hpp"
#include "base/httpclient.hpp"
#include "base/log.hpp"
#include "core/model_servers.hpp"
#include "core/model_users.hpp"
#include "core/schema_upkeep.hpp"
#include "http/server.hpp"
#include "http/session_cookie.hpp"
#include "loopback_server.hpp"
#include "nodes/node_failure_cache.hpp"
#include "protocols/openvpn/mgmt_console.hpp"
#include "support/db_engines.hpp"
#include "support/eventually.hpp"
#include "support/standins.hpp"
#include "users/user_enable.hpp"
#include "users/user_status_cache.hpp"

namespace tarvo::app::testing {

// Replies are compared as plain JSON, whatever the order of their keys.
using Json = nlohmann::json;

inline constexpr const char* kSecret = "test-secret-key";

struct JsonReply {
  int status = 0;
  std::string location;
  Json json;  // null when the body is not JSON
  std::string body;
};

class PanelJsonTest : public tarvo::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    use_test_clock();
    core::create_all_tables(database());
    log::setup_panel_log(root().path("/panel.log"));
    standins_ = std::make_unique<tarvo::testing::Standins>(tarvo::testing::Standins::host_tools());
    openvpn::set_local_console_host("127.0.0.2");  // nothing listens there
    nodes::clear_node_failure_cache();
    users::clear_user_live_statuses();
  }
  void TearDown() override {
    if (web_) {
      EXPECT_TRUE(tarvo::testing::eventually(
          [] { return users::enable_network_tasks_in_flight() == 0; }, std::chrono::seconds(60)));
    }
    if (server_) server_->stop();
    if (web_) web_->stop();
    server_.reset();
    web_.reset();
    users::clear_user_live_statuses();
    standins_.reset();
    log::reset_for_tests();
    EngineTest::TearDown();
  }

  // Writes the settings document and starts the application and its server.
  void start(const std::string& settings = "{}") {
    root().write("/root/settings.json", settings);
    WebAppOptions options{kSecret, TARVO_SOURCE_DIR, {}, &client_};
    web_ = std::make_unique<WebApp>(database(), options);
    server_ = serve_on_loopback(*web_);
  }

  static Json admin() { return {{"logged_in", true}, {"user_role", "main_admin"}}; }
  static Json seller(int64_t id) {
    return {{"logged_in", true}, {"user_role", "sub_admin"}, {"sub_admin_id", id}};
  }

  // A request with a session holding `session` (no cookie when null) and its CSRF token.
  JsonReply send(const std::string& method, const std::string& path, const Json& session,
                 const std::string& body = "", const std::string& type = "") {
    httpclient::Request request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(server_->port()) + path;
    request.body = body;
    if (!type.empty()) request.headers.add("Content-Type", type);
    if (!session.is_null()) {
      pyjson::Json data = session;
      data["csrf_token"] = std::string(64, 'c');
      request.headers.add("Cookie",
                          std::string("session=") + http::SessionCookie(kSecret).encode(data));
      request.headers.add("X-CSRFToken", std::string(64, 'c'));
    }
    request.read_timeout = std::chrono::seconds(120);
    httpclient::Response response = client_.send(request);
    JsonReply out{response.status, response.headers.get("Location").value_or(""), nullptr,
                  response.body};
    if (auto json = response.json()) out.json = Json(*json);
    last_cookie_ = "";
    for (const std::string& set : response.headers.all("Set-Cookie")) {
      if (set.starts_with("session=")) last_cookie_ = set.substr(8, set.find(';') - 8);
    }
    return out;
  }
  JsonReply get(const std::string& path, const Json& session) { return send("GET", path, session); }
  // The session the last answer set, decoded (null when it set none).
  Json last_session() const {
    if (last_cookie_.empty()) return nullptr;
    auto data = http::SessionCookie(kSecret).decode(last_cookie_, 1e9);
    return data ? Json(*data) : Json();
  }

  int64_t sub_admin(const std::string& name,
                    const std::function<void(core::SubAdmin&)>& edit = {}) {
    core::SubAdmin row;
    row.username = name;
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
  std::optional<core::User> reload(const std::string& name) {
    db::UnitOfWork uow(database());
    return core::users().first(uow, "WHERE username = :u", {{"u", name}});
  }
  // A node row with this status; nothing listens at its address.
  void node(const std::string& name, const std::string& status) {
    core::Node row;
    row.name = name;
    row.ip_address = "127.0.179." + std::to_string(engine() == db::Engine::sqlite ? 1 : 101);
    row.status = status;
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::nodes().insert(uow, row); }));
  }
  std::string panel_log() { return root().read("/panel.log"); }

  httpclient::Client client_;
  std::unique_ptr<tarvo::testing::Standins> standins_;
  std::unique_ptr<WebApp> web_;
  std::unique_ptr<http::Server> server_;
  std::string last_cookie_;
};

}  // namespace tarvo::app::testing
