// The sub-admins' access to one node through the web application on both engines: the listing
// with its marks over odd permission lists, and the save, which rewrites every sub-admin's keys of
// the node and the node lists of their users, refuses a malformed body before any change, and
// leaves nothing half written when a row cannot be stored.
#include <gtest/gtest.h>

#include <map>

#include "core/model/servers.hpp"
#include "support/user_route_fixture.hpp"

namespace tarvo::app {
namespace sub_admin_access_pg {
namespace {

using nlohmann::json;
using testing::RouteReply;

// Compared whole with the reply's message, so a change of the wording in the view has to be made
// here too.
constexpr const char* kSaved =
    "Sub-admin access updated successfully. All affected sub-admins' users were updated to match.";

class NodeSubAdminAccessTest : public testing::UserRouteTest {
 protected:
  // Nodes 1 to `count`.
  void nodes(int count) {
    // The ids are checked to run from 1 because the tests write them out in keys and lists, such
    // as "node_config_3" or "2,10". With other ids those texts would name the wrong nodes.
    for (int i = 1; i <= count; ++i) {
      core::Node n;
      n.name = "n" + std::to_string(i);
      n.ip_address = "10.0.1." + std::to_string(i);
      n.ssh_password = "pw";
      ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) { core::nodes().insert(uow, n); }));
      ASSERT_EQ(n.id, i);
    }
  }
  // The returned id is what the tests build a tunnel key from: the profile with id 5 is held
  // through "node_tunnel_5", whatever the number of its node.
  int64_t tunnel_of(int node_id) {
    core::TunnelProfile p;
    p.server_type = "node";
    p.node_id = node_id;
    p.name = "t";
    p.address = "t.example.com";
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::tunnel_profiles().insert(uow, p); }));
    return p.id;
  }
  // The list goes in as raw text, which lets a test store a null or a text that is not JSON, as
  // well as a proper list of keys.
  int64_t seller_with(const std::string& name, const std::optional<std::string>& list) {
    return sub_admin(name, [&](core::SubAdmin& s) { s.allowed_servers = list; });
  }
  // The user's list is comma-separated node ids, not JSON like the sub-admin's. A user without an
  // owner belongs to the main admin, and a save must leave such a user alone.
  void user_of(const std::string& name, std::optional<int64_t> owner,
               const std::optional<std::string>& list) {
    user(name, owner, [&](core::User& u) { u.allowed_nodes = list; });
  }
  // Every sub-admin's list and every user's node list, by name.
  std::map<std::string, std::optional<std::string>> rows() {
    // The prefixes keep a sub-admin and a user of the same name apart. The stored texts are kept
    // unparsed, so comparing two of these maps also finds a change in spacing, duplicates or
    // order. The unit of work just reads and is not committed.
    std::map<std::string, std::optional<std::string>> out;
    db::UnitOfWork uow(database());
    for (const core::SubAdmin& s : core::sub_admins().select(uow)) {
      out["admin " + s.username] = s.allowed_servers;
    }
    for (const core::User& u : core::users().select(uow))
      out["user " + u.username] = u.allowed_nodes;
    return out;
  }
  // A sub-admin's keys, sorted (their order carries no meaning).
  std::vector<std::string> keys_of(const std::string& name) {
    std::optional<std::string> text = rows()["admin " + name];
    EXPECT_TRUE(text.has_value());
    std::vector<std::string> keys =
        json::parse(text.value_or("null")).get<std::vector<std::string>>();
    std::sort(keys.begin(), keys.end());
    return keys;
  }
  RouteReply save(int64_t node, const std::string& body,
                  const std::string& type = "application/json") {
    return send("POST", "/update_node_sub_admin_access/" + std::to_string(node), admin(), body,
                type);
  }
  json listing(int64_t node) {
    RouteReply reply = call("GET", "/get_sub_admins_for_node/" + std::to_string(node), admin());
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json;
  }
};

TEST_P(NodeSubAdminAccessTest, ListingMarksHoldersOfTheNodesKeys) {
  // Twelve nodes are made so that the key of node 12 begins with the whole key of node 1:
  // "node_config_12" must not mark its holder on node 1, which a comparison by prefix would do.
  nodes(12);
  const std::string t1 = "node_tunnel_" + std::to_string(tunnel_of(1));
  const std::string t2 = "node_tunnel_" + std::to_string(tunnel_of(2));
  const int64_t d = seller_with("d_direct12", R"(["node_config_12"])");
  const int64_t b = seller_with("b_tunnel1", R"(["main_config_0", ")" + t1 + R"("])");
  const int64_t c = seller_with("c_tunnel2", R"([")" + t2 + R"("])");
  const int64_t a = seller_with("a_not_json", "[node_config_1");
  // A tunnel key whose id is no number, standing before a good key: the sub-admin is expected to
  // count as having no access, although "node_config_1" follows.
  const int64_t e = seller_with("e_bad_tunnel_first", R"(["node_tunnel_ x", "node_config_1"])");
  // "node_tunnel_" has 12 characters, so substr(12) is the bare id, put back here with a blank on
  // either side. The number 7 in the list is no key and must be passed over, and the spaced id
  // must still match the tunnel.
  const int64_t f =
      seller_with("f_spaced_tunnel", R"([7, "node_tunnel_ )" + t1.substr(12) + R"( "])");
  const int64_t g = seller_with("g_null", std::nullopt);
  auto entry = [](int64_t id, const char* name, bool access) {
    return json{{"id", id}, {"name", name}, {"has_access", access}};
  };
  // The sub-admins were created in the order d, b, c, a, but the listing is expected by name. The
  // fixed indexes used below, 3 for d and 2 for c, rest on that order.
  EXPECT_EQ(listing(1), json({{"success", true},
                              {"sub_admins",
                               {entry(a, "a_not_json", false), entry(b, "b_tunnel1", true),
                                entry(c, "c_tunnel2", false), entry(d, "d_direct12", false),
                                entry(e, "e_bad_tunnel_first", false),
                                entry(f, "f_spaced_tunnel", true), entry(g, "g_null", false)}}}));
  json twelve = listing(12)["sub_admins"];
  EXPECT_EQ(twelve[3], entry(d, "d_direct12", true));
  EXPECT_EQ(listing(2)["sub_admins"][2], entry(c, "c_tunnel2", true));
  EXPECT_EQ(call("GET", "/get_sub_admins_for_node/99", admin()).json,
            json({{"success", false}, {"message", "Node not found"}}));
}

TEST_P(NodeSubAdminAccessTest, SaveRewritesKeysAndTheUsersNodeLists) {
  nodes(3);
  // Two tunnels on one node, because a save grants the keys of all its tunnels together with the
  // configuration key: "kept" starts with t1 alone and must end with three keys for node 3.
  const int64_t p1 = tunnel_of(3), p2 = tunnel_of(3);
  const std::string t1 = "node_tunnel_" + std::to_string(p1),
                    t2 = "node_tunnel_" + std::to_string(p2);
  const int64_t kept = seller_with("kept", R"(["main_config_0", ")" + t1 + R"("])");
  const int64_t dropped =
      seller_with("dropped", R"(["node_config_3", ")" + t2 + R"(", "node_config_1"])");
  seller_with("null", std::nullopt);
  const int64_t broken = seller_with("broken", "not json");
  // The lists cover what a save may and may not touch. "2,10" gains 3 and becomes "10,2,3", sorted
  // as text. "3,3,,1" already holds 3 and stays as written. "3,5,,5" loses 3 and comes out as "5",
  // without the duplicate and the empty item. An empty or blank list gains nothing, and in " 3,5"
  // the first item is " 3", not "3", so nothing is removed.
  user_of("k_gains", kept, "2,10");
  user_of("k_empty", kept, "");
  user_of("k_blank", kept, "  ");
  user_of("k_holds", kept, "3,3,,1");
  user_of("d_loses", dropped, "3,5,,5");
  user_of("d_alone", dropped, "3");
  user_of("d_spaced", dropped, " 3,5");
  user_of("main", std::nullopt, "3");

  // The body names one sub-admin twice, one as text and one that does not exist: the repeat and
  // the 999 must neither fail the save nor change its result.
  const std::string body = R"({"sub_admin_ids": [)" + std::to_string(kept) + R"(, ")" +
                           std::to_string(broken) + R"(", )" + std::to_string(kept) + R"(, 999]})";
  RouteReply reply = save(3, body);
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json, json({{"success", true}, {"message", kSaved}}));
  std::vector<std::string> node_keys = {"node_config_3", t1, t2};
  // Sorted at run time because keys compare as text: the tunnels 9 and 10 would stand the other
  // way round than by number.
  std::sort(node_keys.begin(), node_keys.end());
  std::vector<std::string> with_main = node_keys;
  with_main.push_back("main_config_0");
  std::sort(with_main.begin(), with_main.end());
  EXPECT_EQ(keys_of("kept"), with_main);
  EXPECT_EQ(keys_of("broken"), node_keys);
  EXPECT_EQ(keys_of("dropped"), std::vector<std::string>{"node_config_1"});
  // The null list is now a stored empty list: keys_of would have failed on a null. The sub-admin
  // was not named in the body, so the save rewrites the rows of those left out as well.
  EXPECT_EQ(keys_of("null"), std::vector<std::string>{});
  std::map<std::string, std::optional<std::string>> after = rows();
  EXPECT_EQ(after["user k_gains"], "10,2,3");
  EXPECT_EQ(after["user k_empty"], "");
  EXPECT_EQ(after["user k_blank"], "  ");
  EXPECT_EQ(after["user k_holds"], "3,3,,1");
  EXPECT_EQ(after["user d_loses"], "5");
  EXPECT_EQ(after["user d_alone"], "");
  EXPECT_EQ(after["user d_spaced"], " 3,5");
  EXPECT_EQ(after["user main"], "3");
  EXPECT_TRUE(listing(3)["sub_admins"][0]["has_access"]);  // "broken"

  // Saving the same body again changes no row but the order of keys.
  ASSERT_EQ(save(3, body).status, 200);
  EXPECT_EQ(keys_of("kept"), with_main);
  std::map<std::string, std::optional<std::string>> again = rows();
  for (const char* name : {"user k_gains", "user k_holds", "user d_loses", "user d_alone"}) {
    EXPECT_EQ(again[name], after[name]) << name;
  }

  // Without ids every sub-admin loses the node, and so do their users; the main admin's keep it.
  for (const std::string& empty : {std::string("{}"), std::string(R"({"sub_admin_ids": []})")}) {
    ASSERT_EQ(save(3, empty).status, 200);
    EXPECT_EQ(keys_of("kept"), std::vector<std::string>{"main_config_0"});
    EXPECT_EQ(keys_of("broken"), std::vector<std::string>{});
    EXPECT_EQ(rows()["user k_gains"], "10,2");
    EXPECT_EQ(rows()["user k_holds"], "1");
    EXPECT_EQ(rows()["user main"], "3");
  }
}

TEST_P(NodeSubAdminAccessTest, NodeWithoutTunnelsGrantsItsConfigurationKey) {
  nodes(2);
  const int64_t s = seller_with("s", R"(["node_config_2"])");
  // Node 1 has no tunnel, so its configuration key is the one key granted. The key of node 2
  // stays, as a save touches the keys of its own node alone.
  ASSERT_EQ(save(1, R"({"sub_admin_ids": [)" + std::to_string(s) + "]}").status, 200);
  EXPECT_EQ(keys_of("s"), (std::vector<std::string>{"node_config_1", "node_config_2"}));
}

TEST_P(NodeSubAdminAccessTest, MalformedBodiesAreRefusedBeforeAnyChange) {
  nodes(1);
  const int64_t s = seller_with("s", R"(["node_config_1"])");
  user_of("u", s, "1");
  const auto before = rows();
  struct Case {
    const char* body;
    const char* type;
  };
  // A null field is refused although a missing one means no ids, and an empty body is refused
  // although "{}" is taken. One bad item is enough: [1, "x"] must fail as a whole. The fraction
  // 1.5 and the boolean true are refused, not rounded or read as 1.
  for (const Case& c : {Case{R"([1])", "application/json"}, Case{"sub_admin_ids=1", kForm},
                        Case{"{not json", "application/json"}, Case{"", ""},
                        Case{R"({"sub_admin_ids": 5})", "application/json"},
                        Case{R"({"sub_admin_ids": null})", "application/json"},
                        Case{R"({"sub_admin_ids": [1, "x"]})", "application/json"},
                        Case{R"({"sub_admin_ids": [1.5]})", "application/json"},
                        Case{R"({"sub_admin_ids": [true]})", "application/json"},
                        Case{R"({"sub_admin_ids": [[1]]})", "application/json"}}) {
    SCOPED_TRACE(c.body);
    RouteReply reply = save(1, c.body, c.type);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.json, json({{"success", false}, {"message", "Invalid sub_admin_ids"}}));
  }
  EXPECT_EQ(rows(), before);
  // The node is looked up first.
  EXPECT_EQ(save(99, "[1]").status, 404);
  // Ids as numbers with no fraction and as texts are whole numbers.
  EXPECT_EQ(save(1, R"({"sub_admin_ids": [" )" + std::to_string(s) + R"( "]})").status, 200);
  EXPECT_EQ(save(1, R"({"sub_admin_ids": [)" + std::to_string(s) + ".0]}").status, 200);
  // These two saves succeed and still change no row, because the sub-admin already holds the
  // node's one key and the user already has node 1. The comparison therefore shows that both
  // spellings of the id were read as this sub-admin; otherwise the access would have been taken
  // away.
  EXPECT_EQ(rows(), before);
  // Only the main admin reaches either view (a post without a session meets the CSRF refusal).
  for (const pyjson::Json& session : {pyjson::Json(nullptr), seller(s)}) {
    EXPECT_EQ(
        send("POST", "/update_node_sub_admin_access/1", session, "{}", "application/json").status,
        session.is_null() ? 403 : 302);
    EXPECT_EQ(call("GET", "/get_sub_admins_for_node/1", session).status, 302);
  }
  EXPECT_EQ(rows(), before);
}

TEST_P(NodeSubAdminAccessTest, RowThatCannotBeStoredUndoesTheWholeSave) {
  if (engine() != db::Engine::postgres) GTEST_SKIP() << "SQLite keeps texts of any length";
  nodes(3);
  // This sub-admin has the smaller id and the earlier name, and can be stored without trouble. A
  // save that kept the rows it had already written would show up here or in the user "fits".
  const int64_t first = seller_with("a_first", R"(["main_config_0"])");
  const int64_t full = seller_with("b_full", R"([])");
  user_of("fits", first, "1");
  std::string long_list = "100";  // 64 distinct items, 255 characters
  // The items run from 100 to 163: 64 items of 3 digits and 63 commas make 192 + 63 = 255. Node 3
  // is not among them, so the save has to add it, which makes 257.
  for (int item = 101; item < 164; ++item) long_list += "," + std::to_string(item);
  ASSERT_EQ(long_list.size(), 255u);
  user_of("too_long", full, long_list);  // adding ",3" passes 255 characters
  const auto before = rows();
  RouteReply reply = save(
      3, R"({"sub_admin_ids": [)" + std::to_string(first) + ", " + std::to_string(full) + "]}");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.json,
            json({{"success", false}, {"message", "An internal server error occurred."}}));
  // The whole state must equal the one before, the first sub-admin's rows included, so the save
  // has to be one transaction and not one per sub-admin.
  EXPECT_EQ(rows(), before);
  // The reply gives a general message, and the cause goes to the panel's log with the node's id.
  EXPECT_NE(panel_log().find("Error updating sub-admin access for node 3: "), std::string::npos);
}

TARVO_ON_BOTH_ENGINES(NodeSubAdminAccessTest);

}  // namespace
}  // namespace sub_admin_access_pg
}  // namespace tarvo::app
