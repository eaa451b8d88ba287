// The SSL domain list over HTTP on both engines: adding, listing and deleting entries with their
// certificate folders under the temporary root, the router re-applied after each change (a
// counting apply), and the sub-admin selector's list.
#include <atomic>
#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/ssl_certificates.hpp"
#include "router/apply.hpp"
#include "ssl/domain_routes.hpp"
#include "support/user_route_fixture.hpp"

namespace tarvo::app {
namespace {

using json = nlohmann::json;
using testing::RouteReply;

// Sends real HTTP requests to the SSL domain routes and checks each effect on its own: the reply,
// the stored rows, the folders under the temporary root and the number of router applies. The
// fixture swaps the routing apply body for one that counts into applies_ and throws while
// router_fails_ is set, so a test steers the router without running it. The helpers send as the
// main admin unless another session is passed, while rows() reads the table directly and so does
// not depend on the list route being right.
class SslDomainRoutesTest : public testing::UserRouteTest {
 protected:
  void before_start() override {
    router::set_routing_apply_body([this](db::Database&, bool) -> router::RoutingApplyResult {
      // Counted before the throw, so a failing apply still shows up as an attempt.
      ++applies_;
      if (router_fails_) throw std::runtime_error("router down");
      return {true, std::nullopt};
    });
  }
  // The installed lambda holds this fixture's pointer, which would dangle once the test object is
  // gone.
  void before_stop() override { router::set_routing_apply_body({}); }

  // Takes any JSON value, not just an object, so that the refusal cases can send a list as the
  // body.
  RouteReply add(const json& body, const pyjson::Json& session = admin()) {
    return post_json("/api/v1/ssl/domains", session, body.dump());
  }
  RouteReply list() { return call("GET", "/api/v1/ssl/domains", admin()); }
  RouteReply remove(int64_t id) {
    return send("DELETE", "/api/v1/ssl/domains/" + std::to_string(id), admin());
  }
  // Ordering by id gives the rows in the order they were added, which is what lets the tests
  // address them as stored[0], stored[1] and so on.
  std::vector<core::SSLDomain> rows() {
    db::UnitOfWork uow(database());
    return core::ssl_domains().select(uow, "ORDER BY id");
  }
  // Compared with the whole reply, so an extra or missing key fails the test as well as a wrong
  // message.
  static json answer(bool success, const std::string& message) {
    return {{"success", success}, {"message", message}};
  }
  std::string live(const std::string& folder) {
    return std::string(core::PANEL_SSL_DIR) + "/live/" + folder;
  }

  // Both are atomic because the apply body may run on a server thread while the test thread reads
  // the count or sets the flag.
  std::atomic<int> applies_{0};
  std::atomic<bool> router_fails_{false};
};

TEST_P(SslDomainRoutesTest, AddListAndDeleteEntries) {
  json empty = list().json;
  EXPECT_EQ(
      empty,
      (json{{"success", true}, {"domains", json::array()}, {"cert_status", "Not Configured"}}));
  // The script's presence alone moves cert_status on from "Not Configured"; no domain has been
  // added yet.
  root().write(ssl::ACME_SH_PATH, "#!/bin/sh\n", 0755);
  EXPECT_EQ(list().json["cert_status"], "ACME Installed (No Domains)");

  const int64_t shop = sub_admin("shop");
  // Spaces are trimmed, letters are lowered and a missing role becomes main_panel, as the stored
  // row shows further down.
  EXPECT_EQ(add({{"domain", "  Panel.Example.COM "}}).json,
            answer(true, ssl::SSL_DOMAIN_ADDED_MESSAGE));
  // The duplicate check works on the lowered name and ignores the role: this is the first entry
  // again, although its spelling and role differ.
  EXPECT_EQ(add({{"domain", "PANEL.example.com"}, {"role", "main_sub"}}).json,
            answer(false, "Domain already exists"));
  // The owner is sent as text here and as a number in the next request; both must end up as the
  // same integer in the row.
  EXPECT_EQ(add({{"domain", "*.shop.example"},
                 {"role", "reseller_sub"},
                 {"sub_admin_id", std::to_string(shop)}})
                .json,
            answer(true, ssl::SSL_DOMAIN_ADDED_MESSAGE));
  EXPECT_EQ(add({{"domain", "subs.example"}, {"role", "main_sub"}, {"sub_admin_id", shop}}).status,
            200);
  // Four requests were sent and the duplicate was refused, so three applies: a refused add must
  // not touch the router.
  EXPECT_EQ(applies_, 3);

  std::vector<core::SSLDomain> stored = rows();
  // ASSERT rather than EXPECT, since the lines below index the vector.
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].domain, "panel.example.com");
  EXPECT_EQ(stored[0].role, "main_panel");
  EXPECT_EQ(stored[0].sub_admin_id, std::nullopt);
  EXPECT_EQ(stored[1].sub_admin_id, shop);
  EXPECT_EQ(stored[2].role, "main_sub");
  EXPECT_EQ(stored[2].sub_admin_id, shop);  // kept for any role

  // An issued entry and one with an empty status, as the issuance and older rows leave them.
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
    stored[0].status = "issued";
    // The last field is microseconds: 120000 has to come back as ".120000" in the listed time.
    stored[0].last_issued_at = timeutil::DateTime{2024, 5, 6, 7, 8, 9, 120000};
    stored[1].status = "";
    stored[1].last_error = "boom";
    core::ssl_domains().update(uow, stored[0]);
    core::ssl_domains().update(uow, stored[1]);
  }));
  json listed = list().json;
  // The number counts all entries, not just issued ones: one of the three is issued here.
  EXPECT_EQ(listed["cert_status"], "Active (3 Domains)");
  ASSERT_EQ(listed["domains"].size(), 3u);
  json by_id;
  // Keyed by name, so the checks below do not depend on the order in which the route lists the
  // entries.
  for (const json& d : listed["domains"]) by_id[d["domain"].get<std::string>()] = d;
  // An entry without an owner is listed with the text "None", whereas an unset last_error is a
  // JSON null.
  EXPECT_EQ(by_id["panel.example.com"], (json{{"id", stored[0].id},
                                              {"domain", "panel.example.com"},
                                              {"role", "main_panel"},
                                              {"sub_admin_name", "None"},
                                              {"status", "issued"},
                                              {"last_error", nullptr},
                                              {"last_issued_at", "2024-05-06T07:08:09.120000"}}));
  EXPECT_EQ(by_id["*.shop.example"]["sub_admin_name"], "shop");
  EXPECT_EQ(by_id["*.shop.example"]["status"], "pending");
  EXPECT_EQ(by_id["*.shop.example"]["last_error"], "boom");
  EXPECT_EQ(by_id["*.shop.example"]["last_issued_at"], nullptr);

  // Deleting the wildcard entry removes its folder; the others' folders stay.
  root().write(live("wildcard.shop.example/cert.pem"), "c");
  root().write(live("panel.example.com/cert.pem"), "c");
  // The star is stored in the row but not used on disk: "*.shop.example" has its files in
  // "wildcard.shop.example".
  EXPECT_EQ(remove(stored[1].id).json, answer(true, ssl::SSL_DOMAIN_DELETED_MESSAGE));
  EXPECT_FALSE(root().exists(live("wildcard.shop.example")));
  EXPECT_TRUE(root().exists(live("panel.example.com/cert.pem")));
  EXPECT_EQ(remove(stored[2].id).json, answer(true, ssl::SSL_DOMAIN_DELETED_MESSAGE));  // no folder
  RouteReply gone = remove(stored[2].id);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.json, answer(false, "Not found"));
  EXPECT_EQ(rows().size(), 1u);
  // Three adds and two deletions that found their row; the 404 applied nothing.
  EXPECT_EQ(applies_, 5);

  // A row that reached the table another way and names no folder of "live": nothing outside
  // is touched, the row still goes.
  core::SSLDomain odd;
  // "live/.." is the certificate folder itself, so a removal that simply joined the names would
  // take the panel.example.com pair with it.
  odd.domain = "..";
  // Inserted directly because the route refuses names with two dots in a row; the insert also
  // fills in odd.id, which the deletion needs.
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) { core::ssl_domains().insert(uow, odd); }));
  EXPECT_EQ(remove(odd.id).status, 200);
  EXPECT_TRUE(root().exists(live("panel.example.com/cert.pem")));
}

TEST_P(SslDomainRoutesTest, RefusedAddsStoreNothing) {
  const std::string invalid = ssl::INVALID_SSL_DOMAIN_MESSAGE;
  const std::string required = "Sub-Admin is required for reseller roles";
  struct Case {
    const char* name;
    json body;
    int status;
    std::string message;
  };
  // The wrong-type owner case names no role, so it falls under main_panel, which needs no owner:
  // the type is checked even where the value is optional. Owners "", 0 and false count as missing
  // instead and get the message about the required sub-admin.
  const Case cases[] = {
      {"only spaces", {{"domain", "   "}}, 400, "Domain is required"},
      {"no domain", {{"role", "main_panel"}}, 400, "Domain is required"},
      {"a slash", {{"domain", "a/b.example"}}, 400, invalid},
      {"two dots", {{"domain", "a..example"}}, 400, invalid},
      {"leading hyphen", {{"domain", "-a.example"}}, 400, invalid},
      {"a star inside", {{"domain", "a.*.example"}}, 400, invalid},
      {"reseller without owner",
       {{"domain", "r.example"}, {"role", "reseller_sub"}},
       400,
       required},
      {"reseller with empty owner",
       {{"domain", "r.example"}, {"role", "reseller_panel"}, {"sub_admin_id", ""}},
       400,
       required},
      {"reseller with owner 0",
       {{"domain", "r.example"}, {"role", "reseller_panel"}, {"sub_admin_id", 0}},
       400,
       required},
      {"reseller with owner false",
       {{"domain", "r.example"}, {"role", "reseller_sub"}, {"sub_admin_id", false}},
       400,
       required},
      // A value of the wrong type, or a body that is no object: the client's error, named.
      {"owner that is no number",
       {{"domain", "r.example"}, {"sub_admin_id", "abc"}},
       400,
       "sub_admin_id must be a whole number"},
      {"a number for the domain", {{"domain", 5}}, 400, "domain must be text"},
      {"a list for the role",
       {{"domain", "r.example"}, {"role", json::array({"main_panel"})}},
       400,
       "role must be text"},
      {"a list for the body", json::array({"r.example"}), 400, "the body must be a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouteReply r = add(c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.json, answer(false, c.message));
  }
  // Checked once after the loop: a row left by any single case is enough to fail it.
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(applies_, 0);
  // A body that is not JSON is the request layer's client error.
  EXPECT_EQ(send("POST", "/api/v1/ssl/domains", admin(), "domain=x", kForm).status, 415);
  EXPECT_TRUE(rows().empty());
}

TEST_P(SslDomainRoutesTest, RouterFailureIsLoggedAndTheChangeStands) {
  router_fails_ = true;
  EXPECT_EQ(add({{"domain", "a.example"}}).json, answer(true, ssl::SSL_DOMAIN_ADDED_MESSAGE));
  // The exception's own text ends the log line, and the add and delete routes each name their
  // action in it.
  EXPECT_NE(panel_log().find("Routing reload after SSL domain add failed: router down"),
            std::string::npos);
  // at(0) throws if the add stored nothing, where operator[] on an empty vector would be undefined
  // behaviour.
  EXPECT_EQ(remove(rows().at(0).id).json, answer(true, ssl::SSL_DOMAIN_DELETED_MESSAGE));
  EXPECT_NE(panel_log().find("Routing reload after SSL domain delete failed: router down"),
            std::string::npos);
  EXPECT_TRUE(rows().empty());
}

TEST_P(SslDomainRoutesTest, SubAdminListAndMainAdminOnly) {
  EXPECT_EQ(call("GET", "/get_sub_admins_list_internal", admin()).json,
            (json{{"success", true}, {"sub_admins", json::array()}}));
  const int64_t zed = sub_admin("zed");
  // Created second and inactive, yet expected first below: the list is sorted by username rather
  // than id and does not leave out inactive sub-admins.
  const int64_t amy = sub_admin("amy", [](core::SubAdmin& s) { s.is_active = false; });
  EXPECT_EQ(call("GET", "/get_sub_admins_list_internal", admin()).json,
            (json{{"success", true},
                  {"sub_admins",
                   {{{"id", amy}, {"username", "amy"}}, {{"id", zed}, {"username", "zed"}}}}}));

  // A sub-admin's session and no session at all; a null session stands for the latter.
  for (const pyjson::Json& session : {seller(zed), pyjson::Json(nullptr)}) {
    SCOPED_TRACE(session.dump());
    for (const char* path : {"/api/v1/ssl/domains", "/get_sub_admins_list_internal"}) {
      EXPECT_EQ(call("GET", path, session).status, 302) << path;
    }
    // A change without a session has no CSRF token to match and is refused before the guard.
    const int change = session.is_null() ? 403 : 302;
    EXPECT_EQ(add({{"domain", "x.example"}}, session).status, change);
    // The table is empty, so a 404 here would mean that the request got past the guard and looked
    // for the row.
    EXPECT_EQ(send("DELETE", "/api/v1/ssl/domains/1", session).status, change);
  }
  // Without the CSRF token the change never reaches the view.
  EXPECT_EQ(send("POST", "/api/v1/ssl/domains", admin(), R"({"domain": "x.example"})",
                 "application/json", /*csrf=*/false)
                .status,
            403);
  EXPECT_TRUE(rows().empty());
}

// TEST_P only defines the test bodies; they need this instantiation to run.
TARVO_ON_BOTH_ENGINES(SslDomainRoutesTest);

}  // namespace
}  // namespace tarvo::app
