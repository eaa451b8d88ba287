// The roads that write a column take what the restore takes, on both engines over loopback: a
// value the column's rule refuses (core/rules, the rule the restore's value check applies) is
// refused by the panel's form and by the REST API with that rule's own words (400), and nothing
// of it is stored.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/model/audit.hpp"
#include "core/model/servers.hpp"
#include "core/rules/columns.hpp"
#include "core/rules/settings.hpp"
#include "support/api_user_fixture.hpp"

namespace tarvo::app {
namespace column_rules_pg {
namespace {

using nlohmann::json;
using testing::Fields;
using testing::RouteReply;

class ColumnRoadsTest : public testing::ApiUserTest {
 protected:
  int64_t edge() {
    core::Node n;
    n.name = "edge";
    n.ip_address = "10.0.0.9";
    n.ssh_password = "root-pw";
    n.status = "online";
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::nodes().insert(uow, n); }));
    return n.id;
  }
  RouteReply json_call(const std::string& method, const std::string& path, const json& body) {
    return send(method, path, admin(), body.dump(), "application/json");
  }
  int64_t rows(const std::string& table) {
    db::UnitOfWork uow(database());
    return *db::query(uow, "SELECT count(*) AS n FROM " + db::quote_identifier(table))
                .at(0)
                .integer("n");
  }
};

// The rule's words for a value of a column, as the restore's check says them.
std::string words(const char* table, const char* column, const std::string& text,
                  int64_t whole = 0) {
  return rules::check_column(table, column, {.text = text, .whole = whole}).value_or("(passes)");
}

TEST_P(ColumnRoadsTest, TheFormsAndTheApiRefuseWhatTheRestoreRefuses) {
  const int64_t node = edge();
  const std::string id = std::to_string(node);
  user("alice");
  user("carol", std::nullopt, [](core::User& u) { u.cisco_password = "co:lon"; });
  const std::vector<std::optional<std::string>> node_before = row_values("node", node);
  const int64_t users_before = rows("user");
  const std::string breaks = "1.1.1.1\nPostUp = touch /tmp/x";
  // The node's edit form with its name and address and `more`.
  auto edit_form = [&](Fields more) {
    more.insert(more.begin(), {{"name", "edge"}, {"ip_address", "10.0.0.9"}});
    return [this, id, more] { return call("POST", "/update_node/" + id, admin(), more); };
  };
  struct Case {
    const char* road;
    std::function<RouteReply()> send;
    std::string message;
  };
  const std::vector<Case> cases = {
      // A node: the edit form, the REST API's edit and creation, the add form.
      {"node edit form: wg1_dns with a line break",
       edit_form({{"wg1_template_touched", "1"}, {"wg1_dns", breaks}}),
       words("node", "wg1_dns", breaks)},
      {"node edit form: a protocol of no set", edit_form({{"protocol", "sctp"}}),
       words("node", "protocol", "sctp")},
      {"node edit form: an OpenVPN port past 65535", edit_form({{"openvpn_port", "70000"}}),
       words("node", "openvpn_port", "70000")},
      {"node API edit: an address with line breaks",
       [&] {
         return api("PUT", "/api/v1/nodes/" + id, kMainKey,
                    json{{"ip_address", "127.0.99.9 1194\nscript-security 2\nup evil.sh"}}.dump());
       },
       words("node", "ip_address", "127.0.99.9 1194\nscript-security 2\nup evil.sh")},
      {"node API edit: AllowedIPs with a carriage return",
       [&] {
         return api("PUT", "/api/v1/nodes/" + id, kMainKey,
                    json{{"wg1_allowed_ips", "0.0.0.0/0\rPostUp = x"}}.dump());
       },
       words("node", "wg1_allowed_ips", "0.0.0.0/0\rPostUp = x")},
      {"node API creation: a way to reach it of no set",
       [&] {
         return api("POST", "/api/v1/nodes", kMainKey,
                    json{{"name", "far"},
                         {"ip_address", "10.0.0.10"},
                         {"ssh_password", "pw"},
                         {"communication_method", "pigeon"}}
                        .dump());
       },
       words("node", "communication_method", "pigeon")},
      {"node add form: a DNS list with a line break",
       [&] {
         return call("POST", "/add_node", admin(),
                     Fields{{"name", "far"},
                            {"ip_address", "10.0.0.10"},
                            {"ssh_password", "pw"},
                            {"wg1_dns", breaks}});
       },
       words("node", "wg1_dns", breaks)},
      // A user: the REST API's creation and edit, the add form.
      {"user API creation: a data limit unit of no set",
       [&] {
         return api("POST", "/api/v1/users", kMainKey,
                    json{{"username", "zed"}, {"data_limit_unit", "XX"}}.dump());
       },
       words("user", "data_limit_unit", "XX")},
      {"user API creation: a NUL in the notes",
       [&] {
         return api("POST", "/api/v1/users", kMainKey,
                    json{{"username", "zed"}, {"notes", std::string("a\0b", 3)}}.dump());
       },
       words("user", "notes", std::string("a\0b", 3))},
      {"user add form: a control character in the notes",
       [&] {
         return call("POST", "/add_user", admin(),
                     Fields{{"username", "zed"}, {"notes", "a\x1b[2J"}});
       },
       words("user", "notes", "a\x1b[2J")},
      {"user API edit: a control character in the notes",
       [&] {
         return api("PUT", "/api/v1/users/alice", kMainKey, json{{"notes", "a\x07"}}.dump());
       },
       words("user", "notes", "a\x07")},
      // A password kept while its protocol was off is held to the rule once the protocol is on.
      {"user API edit: Cisco switched on over a password its file cannot take",
       [&] {
         return api("PUT", "/api/v1/users/carol", kMainKey, json{{"enable_cisco", true}}.dump());
       },
       words("user", "cisco_password", "co:lon")},
      // A sub-admin, a WireGuard instance, an OpenVPN port, a domain, a ticket.
      {"sub-admin API creation: a name of two lines",
       [&] {
         return api("POST", "/api/v1/sub_admins", kMainKey,
                    json{{"username", "bob\nx"}, {"password", "pw"}}.dump());
       },
       words("sub_admin", "username", "bob\nx")},
      {"WireGuard instance creation: a DNS line that ends",
       [&] {
         return json_call("POST", "/api/v1/wireguard/instances",
                          json{{"name", "wg7"},
                               {"port", 51827},
                               {"server_ids", {"main"}},
                               {"dns", "9.9.9.9\xe2\x80\xa8PostUp = x"}});
       },
       words("wireguard_instance", "dns", "9.9.9.9\xe2\x80\xa8PostUp = x")},
      {"OpenVPN port: a management port past 65535",
       [&] {
         return json_call(
             "POST", "/api/v1/ports",
             json{{"public_port", 60000}, {"protocol", "udp"}, {"server_ids", {"main"}}});
       },
       words("port_protocol", "management_port", "", 70000)},
      {"SSL domain: a role of two lines",
       [&] {
         return json_call("POST", "/api/v1/ssl/domains",
                          json{{"domain", "panel.example.com"}, {"role", "main_panel\nx"}});
       },
       words("ssl_domain", "role", "main_panel\nx")},
      // A settings member: the wg1 form.
      {"wg1 settings: a DNS list with a line break",
       [&] {
         return json_call("POST", "/save_wg1_settings",
                          json{{"wg1_default_port", 51821}, {"wg1_dns", breaks}});
       },
       rules::setting_refusal("wg1_dns", breaks, json::object()).value_or("(passes)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.road);
    ASSERT_NE(c.message, "(passes)");
    RouteReply reply = c.send();
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_EQ(reply.json["success"], false) << reply.body;
    EXPECT_EQ(reply.json["message"], c.message) << reply.body;
  }
  EXPECT_EQ(row_values("node", node), node_before);
  EXPECT_EQ(rows("node"), 1);
  EXPECT_EQ(rows("user"), users_before);
  EXPECT_EQ(reload("alice").notes, std::nullopt);
  EXPECT_FALSE(reload("carol").enable_cisco);
  EXPECT_EQ(rows("sub_admin"), 0);
  EXPECT_EQ(rows("wireguard_instance"), 0);
  EXPECT_EQ(rows("port_protocol"), 0);
  EXPECT_EQ(rows("ssl_domain"), 0);
  EXPECT_EQ(pyjson::loads(root().read("/root/settings.json")).contains("wg1_dns"), false);
}

TARVO_ON_BOTH_ENGINES(ColumnRoadsTest);

}  // namespace
}  // namespace column_rules_pg
}  // namespace tarvo::app
