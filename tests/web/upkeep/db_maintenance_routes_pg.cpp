// The main admin's database endpoints through the web application on both engines: the clean-up
// report in both modes (only a CSRF-checked POST changes anything), the tunnel-profile column
// repair, the migration's start and status with a stand-in child, and the main-admin guard.
#include <gmock/gmock.h>

#include "core/model/servers.hpp"
#include "core/model/users.hpp"
#include "maintenance/db_migration/launcher.hpp"
#include "support/user_route_fixture.hpp"

namespace tarvo::app::testing {
namespace {

using ::testing::ElementsAre;

// The helpers reach the database directly, beside the web application, so the tests can break it
// before a request and look at the tables afterwards. What a clean-up did is thus checked in the
// stored rows as well as in the reply.
class DbMaintenanceRoutesTest : public UserRouteTest {
 protected:
  // Each statement is committed in a unit of its own, so the next request already sees the change.
  void exec(const std::string& sql) {
    db::UnitOfWork uow(database());
    db::execute(uow, sql);
    uow.mark_written();
    uow.commit();
  }
  // Returns the first column of the first row as text. No row and a NULL have their own markers,
  // so a failed comparison tells them apart from an empty string.
  std::string scalar(const std::string& sql) {
    db::UnitOfWork uow(database());
    std::vector<db::Row> rows = db::query(uow, sql);
    return rows.empty() ? "<none>" : rows[0].values[0].value_or("<null>");
  }
  // Node 1 stays, node 2 is gone; every pass finds one thing to clean.
  void seed_garbage() {
    db::UnitOfWork uow(database());
    // On a fresh database the two nodes get the ids 1 and 2, and the rows below refer to them by
    // these numbers.
    for (const char* name : {"n1", "n2"}) {
      core::Node node;
      node.name = name;
      node.ip_address = "127.1.20.1";
      core::nodes().insert(uow, node);
    }
    core::PortProtocol port;
    port.public_port = 1195;
    port.protocol = "udp";
    port.management_port = 7600;
    core::port_protocols().insert(uow, port);
    // The profiles get the ids 1, 2 and 3 in this order. Profile 3 loses its parent when node 2 is
    // deleted, while the main profile has no node and is not an orphan.
    for (auto [type, node] : std::vector<std::pair<std::string, std::optional<int>>>{
             {"main", std::nullopt}, {"node", 1}, {"node", 2}}) {
      core::TunnelProfile profile;
      profile.server_type = type;
      profile.node_id = node;
      profile.name = type;
      profile.address = "x.example";
      core::tunnel_profiles().insert(uow, profile);
    }
    // User a must lose node 2 and b is fine. User c names only the living node, but twice, and the
    // list is rewritten to "1", so c counts as the second user to fix.
    for (auto [name, nodes] : std::vector<std::pair<std::string, std::string>>{
             {"a", "1,2"}, {"b", "1"}, {"c", "1, 1"}}) {
      core::User user;
      user.username = name;
      user.allowed_nodes = nodes;
      core::users().insert(uow, user);
    }
    // In s1 the entries node_config_2 and node_tunnel_1_99 point at things that are gone. s2 has
    // nothing to clean, and s3 holds text that is no JSON, which must be left alone and not
    // counted.
    for (auto [name, servers] : std::vector<std::pair<std::string, std::string>>{
             {"s1", R"(["main_config_0", "node_config_2", "node_tunnel_2_2", "node_tunnel_1_99"])"},
             {"s2", R"(["node_config_1"])"},
             {"s3", "nope"}}) {
      core::SubAdmin admin;
      admin.username = name;
      admin.password_hash = "x";
      admin.allowed_servers = servers;
      core::sub_admins().insert(uow, admin);
    }
    // Of the four links only node_2 is garbage. The entry node_x has no numeric id and is kept.
    db::execute(uow,
                "INSERT INTO port_server_association (port_id, server_identifier) VALUES "
                "(1, 'main'), (1, 'node_1'), (1, 'node_2'), (1, 'node_x')");
    // Only an older database holds profiles of deleted nodes: PostgreSQL would refuse them.
    if (database().is_postgres()) {
      db::execute(uow, "ALTER TABLE tunnel_profile DROP CONSTRAINT tunnel_profile_node_id_fkey");
    }
    // The node goes last, because the profile of node 2 needs its parent while it is being
    // inserted. On PostgreSQL the constraint must already be dropped by then, or this delete would
    // fail.
    db::execute(uow, "DELETE FROM node WHERE id = 2");
    uow.mark_written();
    uow.commit();
  }
};

TEST_P(DbMaintenanceRoutesTest, TheCleanUpSimulatesUnlessACheckedPostCommits) {
  seed_garbage();
  // The lines are compared whole and in order. The total is 1 link + 2 users + 1 sub-admin + 1
  // profile = 5, and the three tunnels of the reference line still include the orphan.
  const std::vector<std::string> simulation = {
      "🔍 STARTING ANALYSIS (SIMULATION MODE)...",
      "ℹ️  Reference Data: 1 Active Nodes | 3 Active Tunnels",
      "⚠️ Port Associations: Found 1 broken links to dead nodes.",
      "⚠️ User Permissions: Found 2 users with invalid node access.",
      "⚠️ Sub-Admins: Found 1 admins with dead server access.",
      "⚠️ Tunnels: Found 1 orphaned profiles (Parent node missing).",
      "🛑 CONCLUSION: Found 5 garbage items. Ready to clean."};
  // A GET never changes anything, whatever its mode; so does a POST asking for another mode.
  for (const auto& [method, path, body] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", "/api/v1/system/cleanup_db?mode=commit", ""},
           {"GET", "/api/v1/system/cleanup_db", ""},
           {"POST", "/api/v1/system/cleanup_db?mode=commit", "{\"mode\": \"Commit\"}"},
           {"POST", "/api/v1/system/cleanup_db", "{}"}}) {
    // The third case holds two rules: a mode in the body wins over the one in the query, and the
    // word is compared with its case, so "Commit" still means a simulation.
    RouteReply reply = send(method, path, admin(), body, body.empty() ? "" : "application/json");
    ASSERT_EQ(reply.status, 200) << method << " " << path;
    EXPECT_EQ(reply.json["mode"], "Simulation") << method << " " << path;
    EXPECT_EQ(reply.json["success"], true);
    EXPECT_EQ(reply.json["garbage_count"], 5);
    EXPECT_EQ(reply.json["logs"].get<std::vector<std::string>>(), simulation);
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM port_server_association"), "4");

  // A body that is no object is the client's error, named, and runs nothing.
  RouteReply listed =
      send("POST", "/api/v1/system/cleanup_db", admin(), R"(["commit"])", "application/json");
  // The array does contain the word "commit", but its shape is refused before any mode is read
  // from it, as the unchanged count shows.
  EXPECT_EQ(listed.status, 400);
  EXPECT_EQ(listed.json["message"], "the body must be a JSON object");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM port_server_association"), "4");

  // Without the CSRF token the POST is refused before it runs.
  RouteReply unchecked = send("POST", "/api/v1/system/cleanup_db?mode=commit", admin(), "", "",
                              /*csrf=*/false);
  // Only the absence of a 200 matters here. The orphaned profile that is still counted proves that
  // the clean-up did not run.
  EXPECT_NE(unchecked.status, 200);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tunnel_profile"), "3");

  // The body asks for the commit while the query asks for a dry run, and the body decides.
  RouteReply real = send("POST", "/api/v1/system/cleanup_db?mode=dry_run", admin(),
                         "{\"mode\": \"commit\"}", "application/json");
  EXPECT_EQ(real.json["mode"], "Real Execution");
  EXPECT_EQ(real.json["garbage_count"], 5);
  EXPECT_THAT(real.json["logs"].get<std::vector<std::string>>(),
              ElementsAre("🚨 STARTING REAL CLEANUP (DESTRUCTIVE MODE)...",
                          "ℹ️  Reference Data: 1 Active Nodes | 3 Active Tunnels",
                          "🗑️ Port Associations: Removed 1 broken links to dead nodes.",
                          "👤 User Permissions: Fixed 2 users with invalid node access.",
                          "👮 Sub-Admins: Cleaned 1 admins with dead server access.",
                          "🚇 Tunnels: Deleted 1 orphaned profiles (Parent node missing).",
                          "🎉 SUCCESS: All garbage has been incinerated. Database is clean."));
  // Four links less node_2 leave three, with node_x among them.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM port_server_association"), "3");
  // User 1 is a, whose "1,2" shrinks to "1". User 3 is c, whose "1, 1" becomes a single entry.
  EXPECT_EQ(scalar("SELECT allowed_nodes FROM \"user\" WHERE id = 1"), "1");
  EXPECT_EQ(scalar("SELECT allowed_nodes FROM \"user\" WHERE id = 3"), "1");
  // The node of a tunnel key is not examined; its profile (2) exists. The missing profile 99 goes.
  EXPECT_EQ(scalar("SELECT allowed_servers FROM sub_admin WHERE id = 1"),
            "[\"main_config_0\", \"node_tunnel_2_2\"]");
  // The text that is no JSON survives a real run unchanged.
  EXPECT_EQ(scalar("SELECT allowed_servers FROM sub_admin WHERE id = 3"), "nope");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tunnel_profile WHERE id = 3"), "0");

  // With no body the mode is taken from the query. A second real run finds nothing and still ends
  // with the success line, unlike the simulation below, which has a closing line of its own for a
  // clean database.
  RouteReply again = send("POST", "/api/v1/system/cleanup_db?mode=commit", admin());
  EXPECT_EQ(again.json["garbage_count"], 0);
  EXPECT_EQ(again.json["logs"].back(),
            "🎉 SUCCESS: All garbage has been incinerated. Database is clean.");
  RouteReply clean = send("GET", "/api/v1/system/cleanup_db", admin());
  // Two heading lines come first, so the four passes stand at the indexes 2 to 5: ports, users,
  // sub-admins, tunnels.
  EXPECT_EQ(clean.json["logs"][2], "✅ Port Associations: Clean.");
  EXPECT_EQ(clean.json["logs"][5], "✅ Tunnels: Clean.");
  EXPECT_EQ(clean.json["logs"].back(), "✨ PERFECT! Database is strictly clean. No action needed.");
}

// The missing table makes the clean-up fail. The answer keeps status 200 and reports the failure
// through "success", with one error line in place of the usual log.
TEST_P(DbMaintenanceRoutesTest, AFailedCleanUpAnswersOneLineAndChangesNothing) {
  exec("DROP TABLE port_server_association");
  RouteReply reply = send("POST", "/api/v1/system/cleanup_db?mode=commit", admin());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json["success"], false);
  EXPECT_EQ(reply.json["garbage_count"], 0);
  ASSERT_EQ(reply.json["logs"].size(), 1u);
  // Only the prefix is compared, since the text after it comes from the error itself and may
  // differ between the engines.
  EXPECT_TRUE(reply.json["logs"][0].get<std::string>().starts_with("❌ CRITICAL ERROR: "));
  EXPECT_THAT(panel_log(), ::testing::HasSubstr("Cleanup Failed: "));
}

TEST_P(DbMaintenanceRoutesTest, TheColumnRepairAddsWhatIsMissingOnce) {
  exec("ALTER TABLE tunnel_profile DROP COLUMN show_cisco");
  exec("ALTER TABLE tunnel_profile DROP COLUMN show_l2tp");
  // This row exists before the repair, so it shows which value an added column gives to rows that
  // are already stored.
  exec(
      "INSERT INTO tunnel_profile (name, server_type, address, show_openvpn, show_wg1, "
      "show_singbox) VALUES ('m', 'main', 'x', TRUE, TRUE, TRUE)");
  RouteReply fixed = send("GET", "/fix_db_now", admin());
  EXPECT_EQ(fixed.status, 200);
  EXPECT_EQ(fixed.body, "SUCCESS! Added 2 missing columns. Restart panel now.");
  // The result is answered as a page of its own, with no redirect.
  EXPECT_THAT(fixed.location, "");
  // The CASE turns the flag into a word, so the check does not depend on how each engine writes a
  // boolean as text.
  EXPECT_EQ(scalar("SELECT CASE WHEN show_l2tp THEN 'yes' ELSE 'no' END FROM tunnel_profile"),
            "yes");
  // The second call finds both columns in place and must not try to add them again.
  EXPECT_EQ(send("GET", "/fix_db_now", admin()).body, "Database is already OK! No changes needed.");
  exec("DROP TABLE tunnel_profile");
  EXPECT_TRUE(send("GET", "/fix_db_now", admin()).body.starts_with("Error: "));
}

TEST_P(DbMaintenanceRoutesTest, TheMigrationStartsOnceAndReportsItsChild) {
  // The child prints one padded line, waits a second and fails with code 3. The wait keeps it
  // alive while the second start is tried, and the padding shows that its output is trimmed.
  maintenance::configure_db_migration_launcher(
      {.child_argv = {"/bin/sh", "-c", "echo '  [MIGRATION] Schema built.  '; sleep 1; exit 3"}});
  // The bodies are compared as raw text, so the order of the keys and the final line break are
  // fixed as well.
  EXPECT_EQ(send("GET", "/api/v1/system/migrate_status", admin()).body,
            "{\"completed\":false,\"error\":null,\"log\":[],\"progress\":0,\"running\":false}\n");
  EXPECT_EQ(send("POST", "/api/v1/system/migrate_db", admin()).body,
            "{\"message\":\"Migration started in background.\",\"success\":true}\n");
  // This must follow the first start at once: the refusal depends on the child still being in its
  // one-second sleep.
  EXPECT_EQ(send("POST", "/api/v1/system/migrate_db", admin()).body,
            "{\"message\":\"Migration is already in progress.\",\"success\":false}\n");
  // The child ends on its own time, so the status is polled until "running" turns false, for
  // thirty seconds at most.
  ASSERT_TRUE(tarvo::testing::eventually(
      [&] {
        return send("GET", "/api/v1/system/migrate_status", admin()).json["running"] == false;
      },
      std::chrono::seconds(30)));
  RouteReply status = send("GET", "/api/v1/system/migrate_status", admin());
  EXPECT_EQ(status.json["error"], "Migration process exited with code 3");
  // The first two lines come from the launcher, and only the third is the output of the child.
  EXPECT_EQ(status.json["log"],
            nlohmann::json({"Starting internal migration process...",
                            "Identifying execution mode...", "[MIGRATION] Schema built."}));

  // On PostgreSQL the panel refuses to move.
  maintenance::configure_db_migration_launcher(
      {.child_argv = {"/bin/true"}, .runs_on_postgres = [] { return true; }});
  // The answer comes from the runs_on_postgres callback and not from the engine under test. That
  // is why the migration above could start on both engines, where no callback was set.
  EXPECT_EQ(send("POST", "/api/v1/system/migrate_db", admin()).json["message"],
            "The panel already runs on PostgreSQL.");
  maintenance::configure_db_migration_launcher({});
}

TEST_P(DbMaintenanceRoutesTest, EveryRouteWantsTheMainAdmin) {
  // This session is logged in but has the wrong role, so it passes a mere login check and only the
  // role can stop it.
  const pyjson::Json seller = {{"logged_in", true}, {"user_role", "sub_admin"}};
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"POST", "/api/v1/system/migrate_db"},
                                                        {"GET", "/api/v1/system/migrate_status"},
                                                        {"GET", "/api/v1/system/cleanup_db"},
                                                        {"POST", "/api/v1/system/cleanup_db"},
                                                        {"GET", "/fix_db_now"}}) {
    for (const pyjson::Json& who : {pyjson::Json(nullptr), seller}) {
      RouteReply reply = send(method, path, who);
      // A POST without a session has no token to match: the CSRF check refuses it first.
      if (method == "POST" && who.is_null()) {
        EXPECT_EQ(reply.status, 403) << path;
        continue;
      }
      // The guard answers with a redirect to the login page and not with an error status, for a
      // visitor without a session and for a sub-admin alike.
      EXPECT_EQ(reply.status, 302) << method << " " << path;
      EXPECT_THAT(reply.location, ::testing::HasSubstr("login")) << method << " " << path;
    }
  }
}

TARVO_ON_BOTH_ENGINES(DbMaintenanceRoutesTest);

}  // namespace
}  // namespace tarvo::app::testing
