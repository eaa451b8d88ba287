// The relay records of the router page on both engines over loopback: the list, the addition
// with its field readings and refusals, the edit with and without a redeploy of the relay's
// bridged tunnels, the deletion with the panel side rebuilt, and the frame every relay endpoint
// shares (the main-admin guard, the CSRF check, integer path ids).
#include <algorithm>

#include <gtest/gtest.h>

#include "routing_relay_route_fixture.hpp"

namespace tarvo::app {
namespace {

using nlohmann::json;
using testing::Fields;
using testing::RouteReply;

// Requests go through the web application, and each test then compares the reply with the stored
// rows and with the commands that reached the relay. The seeding helpers write rows directly,
// while add() and the edit posts take the form's path with its readings and refusals. A count of
// zero relay calls shows that an operation stayed on the panel, so it is checked before any step
// that does contact the relay.
class RoutingRelayRecordsTest : public testing::RoutingRelayRouteTest {
 protected:
  RouteReply add(const Fields& form) { return post("/api/routing/relays/add", form); }
  // Builds a complete form that the relay accepts, then lays the given fields over it. With
  // ssh_password set to "" the form still has three fields, the password now empty; with ssh_user
  // added it has four.
  Fields fields(const std::string& name, const Fields& more = {}) {
    Fields out{{"name", name}, {"host", "127.1.5.1"}, {"ssh_password", kPassword}};
    for (const auto& [key, value] : more) {
      // The search covers fields added by earlier passes too, so a key given twice ends up once,
      // with its last value.
      auto it = std::find_if(out.begin(), out.end(), [&](const auto& f) { return f.first == key; });
      if (it == out.end()) {
        out.emplace_back(key, value);
      } else {
        it->second = value;
      }
    }
    return out;
  }
};

TEST_P(RoutingRelayRecordsTest, ListsRelaysAndAllTunnelsNewestFirstWithoutPasswords) {
  // With nothing stored, both lists are empty arrays, not null or left out.
  EXPECT_EQ(get("/api/routing/relays/list").json,
            json({{"success", true}, {"relays", json::array()}, {"tunnels", json::array()}}));

  const int64_t first = relay("first");
  const int64_t second = relay("second");
  const int64_t in = inbound("vless-in");
  const int64_t t1 = tunnel(first, in, 443, 28000);
  // This tunnel has no bridge port and a different status, yet it must be listed as well.
  const int64_t t2 = tunnel(second, in, 8443, std::nullopt, "building");
  // Newest by creation time, whatever the ids say.
  timeutil::DateTime later = timeutil::now_local();
  // A year's distance puts the first relay and its tunnel on top although they have the lower ids,
  // so a list sorted by id would fail.
  later.year += 1;
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
    db::execute(uow, "UPDATE routing_relay SET created_at = :t WHERE id = :id",
                {{"t", later}, {"id", first}});
    db::execute(uow, "UPDATE routing_relay_tunnel SET created_at = :t WHERE id = :id",
                {{"t", later}, {"id", t1}});
  }));

  RouteReply list = get("/api/routing/relays/list");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.json["relays"].size(), 2u);
  // The whole record is compared, so any additional field in the reply would fail here.
  EXPECT_EQ(list.json["relays"][0], json({{"id", first},
                                          {"name", "first"},
                                          {"host", "127.1.5.1"},
                                          {"ssh_port", 2222},
                                          {"ssh_user", "root"},
                                          {"status", "unknown"},
                                          {"last_checked", nullptr}}));
  EXPECT_EQ(list.json["relays"][1]["id"], second);
  ASSERT_EQ(list.json["tunnels"].size(), 2u);
  // The tunnels of all relays share one list, and each carries its relay's name and its inbound's
  // tag next to the ids.
  EXPECT_EQ(list.json["tunnels"][0], json({{"id", t1},
                                           {"relay_id", first},
                                           {"relay_name", "first"},
                                           {"singbox_inbound_id", in},
                                           {"inbound_tag", "vless-in"},
                                           {"public_port", 443},
                                           {"bridge_port", 28000},
                                           {"status", "active"},
                                           {"last_log", nullptr},
                                           {"last_checked", nullptr}}));
  EXPECT_EQ(list.json["tunnels"][1]["id"], t2);
  // The raw body is searched, so neither the field's name nor the password may show up anywhere in
  // the reply, at whatever depth.
  EXPECT_EQ(list.body.find("ssh_password"), std::string::npos);
  EXPECT_EQ(list.body.find(kPassword), std::string::npos);
}

TEST_P(RoutingRelayRecordsTest, AddReadsPortAndUserAsTheFormGivesThem) {
  struct Case {
    const char* name;
    // Only the fields that differ from the complete form; an empty list means the form leaves out
    // port and user.
    Fields more;
    int port;
    const char* user;
  };
  // A port that cannot be used falls back to 22 and a blank user to root. Zero counts as no port,
  // while a negative number is read as given and refused, as the next test shows.
  const Case cases[] = {
      {"no port, no user", {}, 22, "root"},
      {"empty", {{"ssh_port", ""}, {"ssh_user", ""}}, 22, "root"},
      {"letters, blanks", {{"ssh_port", "abc"}, {"ssh_user", "   "}}, 22, "root"},
      {"a fraction", {{"ssh_port", "22.5"}}, 22, "root"},
      {"zero", {{"ssh_port", "0"}}, 22, "root"},
      {"beyond the column", {{"ssh_port", "99999999999"}}, 22, "root"},
      {"blanks around", {{"ssh_port", " 2222 "}, {"ssh_user", "  admin "}}, 2222, "admin"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Names run from edge-1 to edge-7, because a repeated name would be refused as taken.
    const std::string name = "edge-" + std::to_string(++n);
    RouteReply reply = add(fields(name, c.more));
    // These two end the test on a failure, since the lines below need the new relay's id from the
    // reply.
    ASSERT_EQ(reply.status, 200) << reply.body;
    ASSERT_TRUE(reply.json["success"].get<bool>()) << reply.body;
    // Comparing the dumped text checks the order of the keys as well. This json type sorts its
    // keys, so the expected order is message, relay_id, success.
    EXPECT_EQ(reply.in_order().dump(), json({{"success", true},
                                             {"message", "Relay \"" + name + "\" added."},
                                             {"relay_id", reply.json["relay_id"]}})
                                           .dump());
    // The id in the reply is checked here: if no row has it, value() throws and the test fails.
    const core::RoutingRelay row = relay_row(reply.json["relay_id"].get<int64_t>()).value();
    EXPECT_EQ(row.ssh_port, c.port);
    EXPECT_EQ(row.ssh_user, c.user);
    EXPECT_EQ(row.status, "unknown");
    EXPECT_FALSE(row.last_checked.has_value());
    // The password is compared after decrypting the stored token with the application's secret,
    // not by the token's text.
    EXPECT_EQ(router::routing_relay_decrypt_password(kSecret, row.ssh_password_enc), kPassword);
  }
  // The count covers all seven additions.
  EXPECT_EQ(relay_calls(), 0u);  // adding contacts nothing
}

TEST_P(RoutingRelayRecordsTest, AddRefusesMissingFieldsTakenNamesAndOverlongFields) {
  // The row that the taken name collides with, and the only one that may exist after the refusals.
  relay("edge");
  struct Case {
    const char* name;
    Fields form;
    std::string message;
  };
  // The taken name is sent with blanks around it and the message shows it without them, so names
  // are trimmed before they are compared. The overlong values are one character past their limits:
  // 51 for 50 and 256 for 255.
  const Case cases[] = {
      {"no name",
       {{"host", "h"}, {"ssh_password", "p"}},
       "Name, host and SSH password are required."},
      {"blank host",
       {{"name", "n"}, {"host", "  "}, {"ssh_password", "p"}},
       "Name, host and SSH password are required."},
      {"empty password",
       {{"name", "n"}, {"host", "h"}, {"ssh_password", ""}},
       "Name, host and SSH password are required."},
      {"taken name", fields(" edge "), "A relay named \"edge\" already exists."},
      {"name of 51", fields(std::string(51, 'n')), "Name is longer than 50 characters."},
      {"host of 256",
       {{"name", "n"}, {"host", std::string(256, 'h')}, {"ssh_password", "p"}},
       "Host is longer than 255 characters."},
      {"user of 51", fields("n", {{"ssh_user", std::string(51, 'u')}}),
       "SSH user is longer than 50 characters."},
      // The columns' rules, as the restore takes them.
      {"negative port", fields("n", {{"ssh_port", "-5"}}),
       "ssh_port must be a port from 1 to 65535 (-5)"},
      {"host of a command's words",
       {{"name", "n"}, {"host", "h;reboot"}, {"ssh_password", "p"}},
       "host must be a host name or IPv4 address (letters, digits, dots and hyphens, without a "
       "scheme, path, blank or port) ('h;reboot')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouteReply reply = add(c.form);
    // A refused form is answered with 200 as well; the page has to look at the success flag.
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json, json({{"success", false}, {"message", c.message}}));
  }
  // None of the refused forms left a row behind, so only the seeded relay is counted.
  EXPECT_EQ(relay_count(), 1);

  // Widths in characters; a password of blanks is a password; names differ by case.
  EXPECT_TRUE(add(fields(std::string(50, 'n'))).json["success"].get<bool>());
  EXPECT_TRUE(
      add({{"name", "Edge"}, {"host", "h"}, {"ssh_password", "  "}}).json["success"].get<bool>());
  // The seeded edge, the name of exactly 50 characters and Edge with a capital letter make three.
  EXPECT_EQ(relay_count(), 3);
}

TEST_P(RoutingRelayRecordsTest, EditWithoutBridgedTunnelsSavesTheFieldsAndContactsNothing) {
  const int64_t id = relay("edge");
  relay("other");
  // The missing bridge port is what matters here: the relay has a tunnel, but none that an edit
  // would redeploy.
  tunnel(id, inbound("vless-in"), 443, std::nullopt, "building");
  // Kept from before the edits, to tell a token left alone from one encrypted again.
  const std::string token = relay_row(id)->ssh_password_enc;
  const std::string edit = "/api/routing/relays/" + std::to_string(id) + "/edit";

  EXPECT_EQ(post("/api/routing/relays/999/edit", fields("x")).status, 404);
  EXPECT_EQ(post("/api/routing/relays/999/edit", fields("x")).json,
            json({{"success", false}, {"message", "Relay not found."}}));
  // The message names only name and host, since an edit may leave the password out.
  EXPECT_EQ(post(edit, {{"name", "edge"}, {"host", " "}}).json,
            json({{"success", false}, {"message", "Name and host are required."}}));
  // The name belongs to another relay; a relay's own name is accepted further down.
  EXPECT_EQ(post(edit, fields("other")).json,
            json({{"success", false}, {"message", "A relay named \"other\" already exists."}}));
  EXPECT_EQ(post(edit, fields(std::string(51, 'n'))).json,
            json({{"success", false}, {"message", "Name is longer than 50 characters."}}));

  // Its own name, no password: the token stays.
  RouteReply kept = post(edit, {{"name", "edge"},
                                {"host", "edge.example"},
                                {"ssh_port", "2200"},
                                {"ssh_user", "ops"},
                                {"ssh_password", ""}});
  EXPECT_EQ(kept.json, json({{"success", true}, {"message", "Relay \"edge\" updated."}}));
  core::RoutingRelay row = relay_row(id).value();
  EXPECT_EQ(row.host, "edge.example");
  EXPECT_EQ(row.ssh_port, 2200);
  EXPECT_EQ(row.ssh_user, "ops");
  EXPECT_EQ(row.ssh_password_enc, token);
  // Saving the fields says nothing about whether the relay can be reached, so status and check
  // time stay as they were.
  EXPECT_EQ(row.status, "unknown");
  EXPECT_FALSE(row.last_checked.has_value());

  EXPECT_TRUE(
      post(edit, fields("renamed", {{"ssh_password", "new pw"}})).json["success"].get<bool>());
  // The row has to be read again; the variable still holds the values from before this edit.
  row = relay_row(id).value();
  EXPECT_EQ(row.name, "renamed");
  EXPECT_EQ(router::routing_relay_decrypt_password(kSecret, row.ssh_password_enc), "new pw");
  // Neither the refused edits nor the two accepted ones contacted the relay.
  EXPECT_EQ(relay_calls(), 0u);
}

TEST_P(RoutingRelayRecordsTest, EditRedeploysBridgedTunnelsAndRecordsTheOutcome) {
  // The stored password is one the relay does not accept, so the first redeploy fails at the
  // login.
  const int64_t id = relay("edge", "an old password");
  const int64_t in = inbound("vless-in");
  // Two tunnels have a bridge port and one has none. Their different starting statuses show that a
  // redeploy takes a tunnel already marked as failed as well.
  const int64_t building = tunnel(id, in, 443, 28000, "building");
  const int64_t failed = tunnel(id, in, 8443, 28001, "error");
  const int64_t unbridged = tunnel(id, in, 9443, std::nullopt, "building");
  const std::string edit = "/api/routing/relays/" + std::to_string(id) + "/edit";

  // The stored password is refused by the relay: the fields stay, everything is "error".
  RouteReply refused = post(edit, fields("edge", {{"ssh_password", ""}}));
  // The reply is a failure although the relay's fields are saved, and the message says both.
  EXPECT_EQ(refused.json,
            json({{"success", false},
                  {"message",
                   "Relay updated, but redeploying its tunnels failed: remote command "
                   "failed (exit 5): Permission denied, please try again."}}));
  // The failed redeploy marks the relay itself and sets its check time, not only its tunnels.
  EXPECT_EQ(relay_row(id)->status, "error");
  EXPECT_EQ(relay_row(id)->last_checked, timeutil::now_local());
  EXPECT_EQ(tunnel_row(building)->status, "error");
  // The tunnel's log keeps the same reason as the reply, behind a prefix of its own.
  EXPECT_EQ(tunnel_row(building)->last_log,
            "Redeploy after edit failed: remote command failed (exit 5): Permission denied, "
            "please try again.");

  // The right password now: both bridged tunnels become active with the deploy's output.
  RouteReply redeployed = post(edit, fields("edge"));
  // The form carries the accepted password this time, and it is stored before the redeploy logs in
  // with it.
  EXPECT_EQ(
      redeployed.json,
      json({{"success", true}, {"message", "Relay \"edge\" updated and its tunnels redeployed."}}));
  EXPECT_EQ(relay_row(id)->status, "active");
  for (int64_t t : {building, failed}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(tunnel_row(t)->status, "active");
    // A missing log is read as an empty one, so both cases fail the check.
    EXPECT_FALSE(tunnel_row(t)->last_log.value_or("").empty());
    // Being deployed does not count as being checked: the tunnel's own check time stays unset.
    EXPECT_FALSE(tunnel_row(t)->last_checked.has_value());
  }
  // Neither the failed nor the successful redeploy touches the tunnel without a bridge port.
  EXPECT_EQ(tunnel_row(unbridged)->status, "building");
  EXPECT_FALSE(tunnel_row(unbridged)->last_log.has_value());
  // The file is looked up on the relay's side, which shows that the deploy really arrived there.
  EXPECT_TRUE(remote_->exists("/etc/tarvo-relay/haproxy.cfg"));
}

TEST_P(RoutingRelayRecordsTest, EditWithATokenThatNoLongerDecryptsNamesTheReentry) {
  const int64_t id = relay("edge");
  tunnel(id, inbound("vless-in"), 443, 28000);
  // The token is well formed but made with another key, so the application's secret cannot open
  // it.
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
    db::execute(
        uow, "UPDATE routing_relay SET ssh_password_enc = :t WHERE id = :id",
        {{"t", router::routing_relay_encrypt_password("another key", kPassword)}, {"id", id}});
  }));
  const std::string edit = "/api/routing/relays/" + std::to_string(id) + "/edit";

  // The empty password leaves the stored token in place, so the redeploy has to work with the one
  // it cannot read.
  EXPECT_EQ(post(edit, fields("edge", {{"ssh_password", ""}})).json,
            json({{"success", false},
                  {"message", std::string("Relay updated, but redeploying its tunnels failed: ") +
                                  router::ROUTING_RELAY_PASSWORD_UNREADABLE}}));
  // The failure comes before any connection is tried. This must be checked before the next edit,
  // which does contact the relay.
  EXPECT_EQ(relay_calls(), 0u);
  // Typing the password again stores it anew and the redeploy uses it.
  EXPECT_TRUE(post(edit, fields("edge")).json["success"].get<bool>());
  EXPECT_EQ(relay_row(id)->status, "active");
}

TEST_P(RoutingRelayRecordsTest, DeleteTakesTheTunnelsAndRebuildsThePanelSide) {
  // Both relays publish port 443, so only the bridge ports 28000 and 28001 tell their tunnels
  // apart in the configuration.
  const int64_t gone = relay("gone");
  const int64_t kept = relay("kept");
  const int64_t in = inbound("vless-in");
  tunnel(gone, in, 443, 28000);
  const int64_t other = tunnel(kept, in, 443, 28001);

  EXPECT_EQ(post("/api/routing/relays/999/delete").status, 404);
  // The rebuild fails: the deletion stands, the reply is a success, the log has the reason.
  standins_->reply_to("systemctl", {"restart"}, {1});
  // The restart is set to exit with 1, so everything checked below holds in spite of a failed
  // rebuild.
  RouteReply reply = post("/api/routing/relays/" + std::to_string(gone) + "/delete");
  EXPECT_EQ(reply.status, 200);
  // The raw text is compared: the reply has no message, so the failed rebuild is not mentioned to
  // the page.
  EXPECT_EQ(reply.body, "{\"success\":true}\n");
  EXPECT_FALSE(relay_row(gone).has_value());
  // The tunnel of the deleted relay goes with it; the size is asserted first because the next line
  // reads the first entry.
  ASSERT_EQ(tunnels().size(), 1u);
  EXPECT_EQ(tunnels()[0].id, other);
  EXPECT_NE(
      panel_log().find("relay panel-side re-apply failed after deleting relay " +
                       std::to_string(gone) + ": Failed to (re)start the relay haproxy service."),
      std::string::npos);
  // This is the panel's own file, read from root() and not from the relay, which keeps one under
  // the same path.
  const std::string config = root().read("/etc/tarvo-relay/haproxy.cfg");
  // The surviving tunnel is found by its id and the deleted one is ruled out by its bridge port.
  EXPECT_NE(config.find("relay_tunnel_" + std::to_string(other)), std::string::npos);
  EXPECT_EQ(config.find(":28000"), std::string::npos);
  // Deleting a relay does not connect to it, so one that is out of reach can be deleted too.
  EXPECT_EQ(relay_calls(), 0u);
}

TEST_P(RoutingRelayRecordsTest, EveryRelayEndpointIsTheSignedInMainAdminsOnly) {
  const int64_t id = relay("edge");
  const std::string r = "/api/routing/relays/" + std::to_string(id);
  // Two endpoints are read with GET and eight take a POST. The tunnel id 1 need not exist, since
  // the requests below are refused before any record is looked up.
  const std::vector<std::pair<std::string, std::string>> endpoints = {
      {"GET", "/api/routing/relays/list"},
      {"POST", "/api/routing/relays/add"},
      {"POST", r + "/test-ssh"},
      {"POST", r + "/provision"},
      {"GET", r + "/provision_status"},
      {"POST", r + "/edit"},
      {"POST", r + "/delete"},
      {"POST", "/api/routing/relay-tunnels/add"},
      {"POST", "/api/routing/relay-tunnels/1/delete"},
      {"POST", "/api/routing/relay-tunnels/1/test"},
  };
  for (const auto& [method, path] : endpoints) {
    SCOPED_TRACE(method + " " + path);
    // Without a session a POST already fails the CSRF check.
    std::vector<pyjson::Json> refused_sessions{seller(sub_admin())};
    // The redirect without a session can therefore be seen on the GET endpoints only; a POST in
    // that state is covered by the 403 below.
    if (method == "GET") refused_sessions.push_back(nullptr);
    for (const pyjson::Json& who : refused_sessions) {
      RouteReply refused = call(method, path, who);
      EXPECT_EQ(refused.status, 302);
      // The refusal carries no JSON, even on endpoints that otherwise answer with it.
      EXPECT_TRUE(refused.json.is_null());
    }
    if (method == "POST") {
      EXPECT_EQ(call(method, path, nullptr).status, 403);
      // The main admin's session does not make up for a missing token.
      EXPECT_EQ(send(method, path, admin(), "", kForm, /*csrf=*/false).status, 403);
    }
  }
  // A sign or a letter in the id means that no route matches, whichever of the relay or tunnel
  // endpoints it is.
  for (const char* path : {"/api/routing/relays/-1/edit", "/api/routing/relays/1x/delete",
                           "/api/routing/relay-tunnels/+1/test"}) {
    EXPECT_EQ(post(path).status, 404) << path;
  }
  // Deletion was among the refused requests, so the relay must still be there.
  EXPECT_TRUE(relay_row(id).has_value());
}

// Runs every test above once per engine.
TARVO_ON_BOTH_ENGINES(RoutingRelayRecordsTest);

}  // namespace
}  // namespace tarvo::app
