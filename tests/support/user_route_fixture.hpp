#pragma once
// The panel's web application behind the real HTTP server on loopback, on both engines, for the
// panel routes of one user, the status views and the main server's settings: every table, a
// temporary root with empty settings, the panel log, recording stand-ins for the host tools, no
// OpenVPN management console to reach, the test clock, and requests made with a signed session
// of the main admin, of a sub-admin or of nobody (its CSRF token sent along).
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
#include "base/pyjson.hpp"
#include "core/model/users.hpp"
#include "core/schema_upkeep.hpp"
#include "db/model.hpp"
#include "db/schema.hpp"
#include "http/server.hpp"
#include "http/session_cookie.hpp"
#include "loopback_server.hpp"
#include "nodes/failure_cache.hpp"
#include "protocols/openvpn/mgmt_console.hpp"
#include "support/db_engines.hpp"
#include "support/eventually.hpp"
#include "support/standins.hpp"
#include "users/enable.hpp"
#include "users/status_cache.hpp"
#include "users/sub_admin_rows.hpp"
#include "users/token/failure_limit.hpp"

namespace tarvo::app::testing {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct RouteReply {
  int status = 0;
  std::string location;
  // The JSON body (null for another body), its objects compared without regard to key order.
  nlohmann::json json;
  std::string body;
  // The session the reply set (its flashes under "_flashes"); null when it set none.
  nlohmann::json session;
  // The JSON body with its keys in the order the server wrote them.
  pyjson::Json in_order() const { return pyjson::loads(body); }
};

class UserRouteTest : public tarvo::testing::EngineTest {
 protected:
  static constexpr const char* kSecret = "test-secret-key";
  static constexpr const char* kForm = "application/x-www-form-urlencoded";

  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    use_test_clock();
    users::clear_user_live_statuses();
    users::reset_token_failures();
    nodes::clear_node_failure_cache();
    openvpn::set_local_console_host("127.0.0.2");  // nothing listens there
    core::create_all_tables(database());
    root().write("/root/settings.json", "{}");
    log::setup_panel_log(root().path("/panel.log"));
    standins_ = std::make_unique<tarvo::testing::Standins>(tools());
    before_start();
    start();
  }
  void TearDown() override {
    if (web_) {
      EXPECT_TRUE(tarvo::testing::eventually(
          [] { return users::enable_network_tasks_in_flight() == 0; }, std::chrono::seconds(60)));
      web_->post_creation_syncs().drain();
    }
    // A test skipped before the application started (no PostgreSQL server given) has nothing
    // to wind down.
    if (web_ || !IsSkipped()) before_stop();
    stop();
    standins_.reset();
    openvpn::set_local_console_host("127.0.0.1");
    nodes::clear_node_failure_cache();
    users::clear_user_live_statuses();
    users::reset_token_failures();
    log::reset_for_tests();
    EngineTest::TearDown();
  }
  // Hooks of the tests built on this fixture: the host tools with stand-ins, what the
  // application finds when it starts, and what goes before it stops.
  virtual std::vector<std::string> tools() { return tarvo::testing::Standins::host_tools(); }
  // The host tools, and occtl, kill and wg, which end sessions on the main server.
  static std::vector<std::string> session_tools() {
    std::vector<std::string> names = tarvo::testing::Standins::host_tools();
    names.insert(names.end(), {"occtl", "kill", "wg"});
    return names;
  }
  virtual void before_start() {}
  virtual void before_stop() {}

  // Stops the application and starts it again on this settings document.
  void restart(const std::string& settings) {
    stop();
    root().write("/root/settings.json", settings);
    start();
  }

  static pyjson::Json admin() {
    return {{"logged_in", true}, {"user_role", "main_admin"}, {"username", "admin"}};
  }
  static pyjson::Json seller(int64_t id, const std::string& name = "s") {
    return {
        {"logged_in", true}, {"user_role", "sub_admin"}, {"sub_admin_id", id}, {"username", name}};
  }
  static inline const std::string kToken = std::string(64, 'c');
  // "session=<cookie>" for the session with its CSRF token; "" for a null session.
  static std::string cookie(const pyjson::Json& session) {
    if (session.is_null()) return "";
    pyjson::Json signed_in = session;
    signed_in["csrf_token"] = kToken;
    return "session=" + http::SessionCookie(kSecret).encode(signed_in);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

  // `method` on `path` with the signed session (no cookie when null), and `body` with `type`
  // as its Content-Type (none when empty); the session's CSRF token goes along unless `csrf` is
  // false, and `headers` too.
  RouteReply send(const std::string& method, const std::string& path, const pyjson::Json& session,
                  const std::string& body = "", const std::string& type = "", bool csrf = true,
                  const Fields& headers = {}) {
    httpclient::Request request;
    request.method = method;
    request.url = base() + path;
    request.body = body;
    if (!type.empty()) request.headers.add("Content-Type", type);
    for (const auto& [name, value] : headers) request.headers.add(name, value);
    if (csrf) request.headers.add("X-CSRFToken", kToken);
    if (!session.is_null()) request.headers.add("Cookie", cookie(session));
    request.read_timeout = std::chrono::seconds(300);
    httpclient::Response response = client_.send(request);
    RouteReply out{response.status, response.headers.get("Location").value_or(""), nullptr,
                   response.body, nullptr};
    if (auto json = response.json()) out.json = nlohmann::json(*json);
    for (const std::string& set : response.headers.all("Set-Cookie")) {
      if (!set.starts_with("session=")) continue;
      if (auto data = http::SessionCookie(kSecret).decode(set.substr(8, set.find(';') - 8), 1e9)) {
        out.session = nlohmann::json(*data);
      }
    }
    return out;
  }
  // A request of the REST API with `key` in X-API-KEY (no header when empty) and no session;
  // `body` goes with `type` as its Content-Type (none when empty).
  RouteReply send_with_key(const std::string& path, const std::string& key,
                           const std::string& method = "GET", const std::string& body = "",
                           const std::string& type = "") {
    httpclient::Request request;
    request.method = method;
    request.url = base() + path;
    request.body = body;
    if (!type.empty()) request.headers.add("Content-Type", type);
    if (!key.empty()) request.headers.add("X-API-KEY", key);
    httpclient::Response response = client_.send(request);
    RouteReply out{response.status, "", nullptr, response.body, nullptr};
    if (auto body = response.json()) out.json = nlohmann::json(*body);
    return out;
  }
  // A page's request: a GET, or `form` sent urlencoded.
  RouteReply call(const std::string& method, const std::string& path, const pyjson::Json& session,
                  const Fields& form = {}) {
    if (method == "GET") return send(method, path, session);
    return send(method, path, session, httpclient::form_encode(form), kForm);
  }
  RouteReply post_json(const std::string& path, const pyjson::Json& session,
                       const std::string& json) {
    return send("POST", path, session, json, "application/json");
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

  // An active sub-admin row named `name`, or "seller<n>".
  int64_t sub_admin(const std::string& name,
                    const std::function<void(core::SubAdmin&)>& edit = {}) {
    return users::testing::store_sub_admin(database(), name, edit).id;
  }
  int64_t sub_admin(const std::function<void(core::SubAdmin&)>& edit = {}) {
    return sub_admin("seller" + std::to_string(++made_), edit);
  }
  // An active API key of the sub-admin: "key-<id>".
  std::string sub_admin_key(int64_t sub_admin_id) {
    core::SubAdminApiKey row;
    row.key = "key-" + std::to_string(sub_admin_id);
    row.sub_admin_id = sub_admin_id;
    EXPECT_TRUE(
        accepted([&](db::UnitOfWork& uow) { core::sub_admin_api_keys().insert(uow, row); }));
    return row.key;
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
  // The stored row (throws when there is none).
  core::User reload(const std::string& name) {
    db::UnitOfWork uow(database());
    return core::users().first(uow, "WHERE username = :u", {{"u", name}}).value();
  }
  // Every column of the row of `table` whose id is `id`, as the engine gives it back: two reads
  // compare equal when nothing of the row changed.
  std::vector<std::optional<std::string>> row_values(const std::string& table, int64_t id) {
    db::UnitOfWork uow(database());
    std::vector<db::Row> rows = db::query(
        uow, "SELECT * FROM " + db::quote_identifier(table) + " WHERE id = :id", {{"id", id}});
    EXPECT_EQ(rows.size(), 1u) << table << " " << id;
    return rows.empty() ? std::vector<std::optional<std::string>>{} : rows.front().values;
  }
  std::string panel_log() { return root().read("/panel.log"); }

  httpclient::Client client_;
  // The main admin's credentials the application starts with.
  web::MainAdminCredentials admin_credentials_{};
  std::unique_ptr<tarvo::testing::Standins> standins_;
  std::unique_ptr<WebApp> web_;
  std::unique_ptr<http::Server> server_;
  int made_ = 0;
  // The application's last request hook starts the diagnostics loop.
  bool diagnostics_loop_ = false;
  // The header in which the proxy in front of the panel names its client (set before start).
  web::ForwardingHeader client_header_ = web::ForwardingHeader::none;

 private:
  void start() {
    WebAppOptions options{kSecret, TARVO_SOURCE_DIR, admin_credentials_, &client_};
    options.diagnostics_loop = diagnostics_loop_;
    options.client_address_header = client_header_;
    web_ = std::make_unique<WebApp>(database(), std::move(options));
    server_ = serve_on_loopback(*web_);
  }
  void stop() {
    if (server_) server_->stop();
    if (web_) web_->stop();
    server_.reset();
    web_.reset();
  }
};

}  // namespace tarvo::app::testing
