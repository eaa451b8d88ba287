// The two user-list pages on both engines, rendered from the real templates behind the session
// facility: a sub-admin session whose account is gone, switched off or expired ends at the
// login page; the pages show the list, its filters and pager, the add-user dialog with the
// protocols on offer, and a sub-admin's allowance and servers, with stored values escaped.
#include "web/users/list/pages.hpp"

#include <gtest/gtest.h>

#include "core/model/servers.hpp"
#include "fixture.hpp"
#include "http/app.hpp"
#include "http/session.hpp"
#include "users/sub_admin_rows.hpp"
#include "web/session_call.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

const std::string kDisabled = "error:Your account is disabled or has expired.";
const std::string kNotFound = "error:no found admin.";
constexpr const char* kSecret = kListSecret;

class UserListPagesTest : public UserListPanelTest {
 protected:
  void SetUp() override {
    UserListPanelTest::SetUp();
    if (IsSkipped()) return;
    db::create_all(database(), core::server_tables());
    Panel& panel = *panel_;
    router_.add({"GET"}, "/admin", "admin",
                [&panel](http::Request& r) { return render_admin_panel(r, panel, kSecret); });
    router_.add({"GET"}, "/sub", "sub",
                [&panel](http::Request& r) { return render_sub_admin_panel(r, panel, kSecret); });
  }

  int64_t seller(const std::function<void(core::SubAdmin&)>& edit = {}) {
    return users::testing::store_sub_admin(database(), "seller" + std::to_string(++made_), edit).id;
  }

  static Json sub_session(std::optional<int64_t> id) {
    Json s = {{"logged_in", true}, {"username", "seller"}, {"user_role", "sub_admin"}};
    if (id) s["sub_admin_id"] = *id;
    return s;
  }

  using Outcome = SessionOutcome;

  Outcome call(const std::string& target, const Json& data) {
    http::Request request;
    request.set_target(target);
    return call_with_session(app_, sessions_, std::move(request), data);
  }

  int made_ = 0;
};

TEST_P(UserListPagesTest, ASubAdminWhoseAccountFailsEndsAtTheLogin) {
  const auto now = timeutil::now_local();
  const int64_t active = seller();
  const int64_t off = seller([](core::SubAdmin& s) { s.is_active = false; });
  const int64_t expired =
      seller([](core::SubAdmin& s) { s.expiry_date = timeutil::from_epoch(timeutil::now() - 1); });
  const int64_t expires_now = seller([&](core::SubAdmin& s) { s.expiry_date = now; });
  struct Case {
    const char* what;
    Json session;
    std::string flashes;  // empty: the page itself
  } cases[] = {
      {"active", sub_session(active), ""},
      {"expiry equal to now", sub_session(expires_now), ""},
      {"switched off", sub_session(off), kDisabled},
      {"expired a second ago", sub_session(expired), kDisabled},
      {"deleted row", sub_session(9999), kNotFound},
      {"no sub_admin_id", sub_session(std::nullopt), kNotFound},
      {"an id that is text",
       [&] {
         Json s = sub_session(std::nullopt);
         s["sub_admin_id"] = std::to_string(active);
         return s;
       }(),
       kNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome out = call("/sub", c.session);
    if (c.flashes.empty()) {
      EXPECT_EQ(out.status, 200);
      EXPECT_TRUE(has(out.body, "id=\"allowance-card\""));
      out.session.erase("csrf_token");  // the page's form token
      EXPECT_EQ(out.session, c.session);
    } else {
      EXPECT_EQ(out.status, 302);
      EXPECT_EQ(out.location, "/login");
      EXPECT_EQ(out.flashes, c.flashes);
      EXPECT_EQ(out.session, Json::object()) << "the session is emptied";
    }
  }
}

TEST_P(UserListPagesTest, TheAdminPageShowsTheListItsControlsAndTheInstalledProtocols) {
  root().write("/etc/ocserv/ocserv.conf", "");
  const int64_t reseller = seller([](core::SubAdmin& s) { s.username = "zed"; });
  std::vector<core::User> rows;
  for (int i = 1; i <= 45; ++i) {
    rows.push_back(named("u" + std::to_string(i)));
    rows.back().enable_l2tp = true;
  }
  rows[44].notes = "<script>alert(1)</script>";
  core::User theirs = named("theirs");
  theirs.sub_admin_id = reseller;
  rows.push_back(theirs);
  add(rows);
  const Json admin = {{"logged_in", true}, {"user_role", "main_admin"}, {"username", "admin"}};

  Outcome page = call("/admin", admin);
  ASSERT_EQ(page.status, 200);
  const std::string& body = page.body;
  EXPECT_TRUE(has(body, "<span id=\"total-users-count\" data-follows=\"list\">45</span>"));
  EXPECT_TRUE(has(body, "<tr class=\"user-row\" data-username=\"u45\""));
  EXPECT_TRUE(has(body, "class=\"card user-card mb-2 shadow-sm\" data-username=\"u45\""));
  EXPECT_FALSE(has(body, "data-username=\"u25\""));
  EXPECT_FALSE(has(body, "data-username=\"theirs\""));
  EXPECT_TRUE(has(body, "&lt;script&gt;alert(1)&lt;/script&gt;"));
  EXPECT_FALSE(has(body, "<script>alert(1)"));
  EXPECT_TRUE(
      has(body, "<option value=\"" + std::to_string(reseller) + "\">Users of zed</option>"));
  EXPECT_TRUE(has(body, "<option value=\"main\" selected>"));
  EXPECT_TRUE(has(body, "<option value=\"all\" selected>"));
  EXPECT_TRUE(has(body, "href=\"?page=2\" data-page=\"2\">2</a>"));
  EXPECT_TRUE(has(body, "action=\"/add_user\""));
  // The add dialog: OpenVPN always; Cisco is installed here, the others are not.
  EXPECT_TRUE(has(body, "id=\"add-enable_openvpn\" name=\"enable_openvpn\""));
  EXPECT_TRUE(has(body, "id=\"add-enable_cisco\" name=\"enable_cisco\""));
  EXPECT_TRUE(has(body, "id=\"add-cisco_password\" name=\"cisco_password\""));
  for (const char* absent : {"id=\"add-enable_l2tp\"", "id=\"add-enable_wg1\"",
                             "id=\"add-enable_singbox\"", "id=\"allowance-card\""}) {
    EXPECT_FALSE(has(body, absent)) << absent;
  }
  // The edit dialog has all five, marked with whether this server offers them.
  EXPECT_TRUE(has(body, "data-key=\"cisco\" data-offered=\"1\""));
  EXPECT_TRUE(has(body, "data-key=\"l2tp\" data-offered=\"\""));
  EXPECT_TRUE(has(body, "id=\"edit-enable_singbox\" name=\"enable_singbox\""));

  // The ticked protocols and the status show as chosen; clearing keeps the order.
  Outcome filtered =
      call("/admin?search=u&status=active&protocol=openvpn,%20l2tp&page=1&sort_by=username", admin);
  ASSERT_EQ(filtered.status, 200);
  EXPECT_TRUE(has(filtered.body, "<option value=\"active\" selected>"));
  EXPECT_TRUE(has(filtered.body, "value=\"l2tp\" id=\"filter-protocol-l2tp\" checked>"));
  EXPECT_FALSE(has(filtered.body, "value=\"cisco\" id=\"filter-protocol-cisco\" checked>"));
  EXPECT_TRUE(has(filtered.body, "id=\"filter-clear\" href=\"?sort_by=username#list-filters\""));
  EXPECT_TRUE(has(body, "d-none\" id=\"filter-clear\" href=\"?#list-filters\""));

  // The page lists in the order its address asks, as the list route does.
  Outcome sorted = call("/admin?sort_by=username&sort_direction=asc", admin);
  EXPECT_TRUE(has(sorted.body, "<tr class=\"user-row\" data-username=\"u1\""));
  EXPECT_TRUE(has(sorted.body, "data-username=\"u27\""));
  EXPECT_FALSE(has(sorted.body, "data-username=\"u28\""));

  // Another owner's view: its rows, and new users would not belong there.
  Outcome other = call("/admin?view_as_admin=" + std::to_string(reseller), admin);
  EXPECT_TRUE(has(other.body, "data-username=\"theirs\""));
  EXPECT_TRUE(has(other.body, "data-own-view=\"\""));
  EXPECT_TRUE(has(other.body, "<span id=\"total-users-count\" data-follows=\"list\">1</span>"));

  // A search: the heading counts the matches, not the owner's users.
  Outcome searched = call("/admin?search=u45", admin);
  EXPECT_TRUE(has(searched.body, "<span id=\"total-users-count\" data-follows=\"list\">1</span>"));
  EXPECT_TRUE(has(searched.body,
                  "<span id=\"total-users-noun\">user</span><span id=\"total-users-found\"> "
                  "found</span> in this view"));
}

TEST_P(UserListPagesTest, TheSubAdminPageShowsItsAllowanceServersAndOwnUsersOnly) {
  // The main server runs L2TP and sing-box as well as OpenVPN.
  root().write("/etc/xl2tpd/xl2tpd.conf", "");
  root().write("/usr/local/bin/tarvo-singbox", "");
  core::Node node;
  node.name = "edge <1>";
  node.ip_address = "127.0.203.1";
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) { core::nodes().insert(uow, node); }));
  const int64_t id = seller([&](core::SubAdmin& s) {
    s.max_users_limit = 10;
    s.total_usage_quota_gb = 50;
    s.total_data_used_bytes = 1610612736;  // 1.5 GB
    s.allocation_mode = "credit";
    s.wallet_balance = 120000;
    s.price_per_gb = 2500.5;
    s.allow_cisco = false;
    s.allowed_servers =
        "[\"main_config_0\", \"node_config_" + std::to_string(node.id) + "\", \"node_config_404\"]";
  });
  const int64_t other = seller();
  std::vector<core::User> rows;
  for (const char* name : {"mine1", "mine2", "mine3"}) {
    rows.push_back(named(name));
    rows.back().sub_admin_id = id;
  }
  rows.push_back(named("main-user"));
  rows.push_back(named("foreign"));
  rows.back().sub_admin_id = other;
  add(rows);

  Outcome page = call("/sub?view_as_admin=main", sub_session(id));
  ASSERT_EQ(page.status, 200);
  const std::string& body = page.body;
  EXPECT_TRUE(has(body, "<span id=\"allowance-users\">3 / 10</span>"));
  // Pay as you go: what is used, paid from the wallet; the stored quota does not apply.
  EXPECT_TRUE(has(body, "<span id=\"allowance-traffic\">1.5 GB used</span>"));
  EXPECT_FALSE(has(body, "aria-label=\"Traffic used\" aria-valuenow"));
  EXPECT_TRUE(has(body, "<span id=\"allowance-balance\">120,000 TOMAN</span>"));
  EXPECT_TRUE(has(body, "2,500.5 TOMAN per GB"));
  EXPECT_TRUE(has(body, ">main server</span>"));
  // Servers its users are not offered now say why; the main server is, so nothing warns.
  EXPECT_TRUE(has(body,
                  ">Node: edge &lt;1&gt; <span class=\"fw-normal text-warning-emphasis\">(the "
                  "node edge &lt;1&gt; is offline)</span></span>"));
  EXPECT_TRUE(has(body,
                  ">Node: #404 <span class=\"fw-normal text-warning-emphasis\">(the node was "
                  "deleted)</span></span>"));
  EXPECT_FALSE(has(body, "servers-unreachable"));
  for (const char* name : {"mine1", "mine2", "mine3"}) {
    EXPECT_TRUE(has(body, std::string("data-username=\"") + name + "\"")) << name;
  }
  EXPECT_FALSE(has(body, "data-username=\"main-user\""));
  EXPECT_FALSE(has(body, "data-username=\"foreign\""));
  EXPECT_FALSE(has(body, "id=\"filter-owner\""));
  EXPECT_TRUE(has(body, "data-own-view=\"1\""));
  // What it may hand out (every protocol but Cisco) that a server its users may use runs: the
  // main server runs no WireGuard and the node is not online.
  EXPECT_TRUE(has(body, "id=\"add-enable_l2tp\""));
  EXPECT_TRUE(has(body, "id=\"add-enable_singbox\""));
  EXPECT_FALSE(has(body, "id=\"add-enable_cisco\""));
  EXPECT_FALSE(has(body, "id=\"add-enable_wg1\""));

  // After a search the count is of the matches.
  Outcome searched = call("/sub?search=mine2", sub_session(id));
  EXPECT_TRUE(has(searched.body, "<span id=\"total-users-count\" data-follows=\"list\">1</span>"));
  EXPECT_TRUE(has(searched.body, "<span id=\"total-users-noun\">user</span>"));
  EXPECT_TRUE(has(searched.body, "<span id=\"allowance-users\">3 / 10</span>"));
  EXPECT_TRUE(has(body, "<span id=\"total-users-noun\">users</span>"));
  EXPECT_FALSE(has(body, "id=\"add-user-no-servers\""));
}

TEST_P(UserListPagesTest, ARowMutesEachProtocolThatNoServerOfItsUserRuns) {
  // The main server runs L2TP besides OpenVPN; a node that is online runs every protocol.
  root().write("/etc/xl2tpd/xl2tpd.conf", "");
  core::Node node;
  node.name = "edge";
  node.ip_address = "127.0.203.1";
  node.status = "online";
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) { core::nodes().insert(uow, node); }));
  const int64_t shut_out = seller([](core::SubAdmin& s) { s.allowed_servers = "[]"; });
  auto every = [](const std::string& name) {
    core::User user = named(name);
    user.enable_openvpn = user.enable_l2tp = user.enable_cisco = user.enable_wg1 =
        user.enable_singbox = true;
    return user;
  };
  std::vector<core::User> rows = {every("main-only"), every("with-node"), every("shut-out")};
  rows[1].allowed_nodes = std::to_string(node.id);
  rows[2].sub_admin_id = shut_out;
  add(rows);

  const Json admin = {{"logged_in", true}, {"username", "admin"}, {"user_role", "main_admin"}};
  const std::string body = call("/admin", admin).body;
  const std::string theirs = call("/admin?view_as_admin=" + std::to_string(shut_out), admin).body;
  auto cell = [](const std::string& name, const std::string& page) {
    const size_t row = page.find("data-username=\"" + name + "\"");
    if (row == std::string::npos) return std::string();
    const size_t from = page.find("user-protocols", row);
    return page.substr(from, page.find("</td>", from) - from);
  };
  const std::string plain = "<span class=\"badge text-bg-light border\">";
  auto muted = [](const std::string& label) {
    return "title=\"No server of this user runs " + label + " now.\">" + label + "</span>";
  };
  const std::string main_only = cell("main-only", body);
  EXPECT_TRUE(has(main_only, plain + "OpenVPN</span>")) << main_only;
  EXPECT_TRUE(has(main_only, plain + "L2TP</span>"));
  for (const char* label : {"Cisco", "WireGuard", "sing-box"}) {
    EXPECT_TRUE(has(main_only, muted(label))) << label;
  }
  const std::string with_node = cell("with-node", body);
  EXPECT_FALSE(has(with_node, "protocol-off")) << with_node;
  EXPECT_TRUE(has(with_node, plain + "sing-box</span>"));
  const std::string none = cell("shut-out", theirs);
  EXPECT_TRUE(has(none, muted("OpenVPN"))) << none;
  EXPECT_FALSE(has(none, plain));
}

TEST_P(UserListPagesTest, TheAddDialogWarnsASubAdminWhoseUsersGetNoServer) {
  struct Case {
    std::optional<std::string> allowed_servers;
    bool warned;
  } cases[] = {{"[]", true},
               {"not json", true},
               {"{\"main_config_0\": 1}", true},
               {"[\"main_config_0\"]", false},
               // No list at all: every server passes.
               {std::nullopt, false},
               {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.allowed_servers.value_or("(null)"));
    const int64_t id = seller([&](core::SubAdmin& s) { s.allowed_servers = c.allowed_servers; });
    Outcome page = call("/sub", sub_session(id));
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(has(page.body, "id=\"add-user-no-servers\""), c.warned);
  }
}

TARVO_ON_BOTH_ENGINES(UserListPagesTest);

}  // namespace
}  // namespace tarvo::web
