// The check of a staged backup's values over a real SQLite file: each kind of bad value, the
// panel's own rules, and the good edge values and a populated panel that must pass.
#include "backup/restore/staging/values.hpp"

#include <gtest/gtest.h>

#include "backup/restore/merge/population.hpp"
#include "backup/restore/staging/read.hpp"
#include "base/timeutil.hpp"
#include "core/model/servers.hpp"
#include "core/model/users.hpp"
#include "core/rules/columns.hpp"
#include "core/schema_upkeep.hpp"
#include "db/model.hpp"
#include "support/temp_root.hpp"

namespace tarvo::backup {
namespace {

// A WireGuard key of its form: the Base64 of 32 bytes.
const std::string kKey = "YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXoxMjM0NTY=";

// The baseline that staging() builds must pass the check as a whole, so that whatever is reported
// stems from the one change a test asks for. A bad value among these rows would add a problem to
// every case and break those that expect none. A new table or rule therefore needs a good row here
// as well.
class StagedValuesTest : public ::testing::Test {
 protected:
  // A staging file of the panel's schema whose user table, as a file from elsewhere may have
  // it, keeps any value (no NOT NULL); user 3 "alice", sub-admin 1 "bob", node 1 "n1", and one
  // row of every other table the restore takes, all good, each naming the rows it refers to.
  std::unique_ptr<db::Database> staging(const std::string& change) {
    // The counter rises before it is used, giving /staging1.db, /staging2.db and so on. One test
    // builds a database for each of its cases under the same root, and none may see the rows of
    // another.
    const std::string file = "/staging" + std::to_string(++made_) + ".db";
    root_.write(file, "");
    db::Options options;
    options.sqlite_path = root_.path(file);
    auto made = std::make_unique<db::Database>(options);
    core::create_all_tables(*made);
    // One unit of work covers the rebuilt user table, the good rows and the test's change, and is
    // committed once at the end.
    db::UnitOfWork uow(*made);
    // CREATE TABLE AS SELECT copies the columns but no key, constraint or default. This is what
    // lets a case store a NULL username, which the declared table would refuse. It also means that
    // id is an ordinary column that the insert must give, and that columns left out of the insert
    // are NULL instead of taking a default. The other tables keep their declarations.
    for (const char* sql : {
             "ALTER TABLE \"user\" RENAME TO user_declared",
             "CREATE TABLE \"user\" AS SELECT * FROM user_declared",
             "DROP TABLE user_declared",
             "INSERT INTO \"user\" (id, username, max_clients, data_limit, enable_openvpn, "
             "enable_l2tp, enable_cisco, enable_wg1, enable_singbox, expiry_date, sub_admin_id, "
             "allowed_nodes, token_salt, wg1_ip, singbox_uuid, disable_reason) VALUES (3, 'alice', "
             "2, 10.5, 1, 0, 0, 0, 0, '2025-03-01 10:00:00.000000', 1, '1', '0123456789abcdef', "
             "'10.8.0.2', '123e4567-e89b-42d3-a456-426614174000', 'SUB_ADMIN_QUOTA')",
         }) {
      db::execute(uow, sql);
    }
    // Alice's row already names sub-admin 1, which works before bob exists because the rebuilt
    // user table has no foreign key. The insert has to leave the new id in bob, as the daily usage
    // row below reads it from there.
    core::SubAdmin bob;
    bob.username = "bob";
    bob.password_hash = "h";
    core::sub_admins().insert(uow, bob);
    // The first node gets id 1. Alice's allowed_nodes, the tunnel profile's node_id and the server
    // identifier 'node_1' all refer to it, so another node inserted before it would break them.
    core::Node node;
    node.name = "n1";
    node.ip_address = "10.0.0.1";
    node.ssh_password = "pw";
    core::nodes().insert(uow, node);
    // Gets id 1, which port_server_association names below; its public port 1194 is the one listed
    // in the tunnel profile's allowed_openvpn_ports.
    core::PortProtocol port{.public_port = 1194, .protocol = "udp", .management_port = 7505};
    core::port_protocols().insert(uow, port);
    core::SubAdminDailyUsage day;
    day.sub_admin_id = bob.id;
    day.usage_date = db::Date{2025, 3, 1};
    core::sub_admin_daily_usages().insert(uow, day);
    // Held as std::string because some statements are joined with kKey. Rows that others refer to
    // come first: the ticket before its reply, the relay before its tunnel. Several values lie
    // near the edge of a rule and must pass: a line feed in the details of a log, a carriage
    // return, line feed and tab in a ticket reply, IPv4 and IPv6 networks in one list, and both
    // forms of a server identifier, 'main' and 'node_1'.
    for (const std::string& sql : std::vector<std::string>{
             "UPDATE \"user\" SET wg1_private_key = '" + kKey + "', wg1_public_key = '" + kKey +
                 "', singbox_password = 'MDLvPcS7Lhv6ZTFgE7GzHw=='",
             "UPDATE node SET wg1_public_key = '" + kKey +
                 "', wg1_dns = '1.1.1.1, dns.example', wg1_allowed_ips = '0.0.0.0/0, ::/0'",
             "INSERT INTO wireguard_instance (id, name, port, subnet, is_active, is_default, dns) "
             "VALUES (1, 'wg2', 51822, '10.9.0.0/24', 1, 0, '9.9.9.9')",
             "INSERT INTO wireguard_server_association (instance_id, server_identifier) VALUES "
             "(1, 'main')",
             "INSERT INTO tunnel_profile (id, server_type, node_id, name, address, show_openvpn, "
             "show_cisco, show_l2tp, show_wg1, show_singbox, allowed_openvpn_ports) VALUES (1, "
             "'node', 1, 't1', 't1.example', 1, 1, 1, 1, 1, '[1194]')",
             "INSERT INTO port_server_association (port_id, server_identifier) VALUES (1, "
             "'node_1')",
             "INSERT INTO ssl_domain (id, domain, role, sub_admin_id, status) VALUES (1, "
             "'panel.example.com', 'reseller_panel', 1, 'issued')",
             "INSERT INTO singbox_inbound (id, tag, type, listen_port, security, transport, flow) "
             "VALUES (1, 'in-1', 'vless', 20001, 'reality', 'tcp', 'xtls-rprx-vision')",
             "INSERT INTO singbox_server_association (inbound_id, server_identifier) VALUES (1, "
             "'main')",
             "INSERT INTO sub_admin_api_key (id, key, sub_admin_id, is_active) VALUES (1, "
             "'k_ey-1', 1, 1)",
             "INSERT INTO user_logs (id, username, sub_admin_id, action_type, details, "
             "performed_by) VALUES (1, 'alice', 1, 'UPDATE', 'a' || char(10) || 'b', 'admin')",
             "INSERT INTO sub_admin_logs (id, sub_admin_username, action_type, details) VALUES "
             "(1, 'bob', 'LOGIN', 'in')",
             "INSERT INTO tickets (id, ticket_id, username, sub_admin_id, subject, status, "
             "priority, department) VALUES (1, 'TKT-12345678', 'alice', 1, 'help', "
             "'in_progress', 'urgent', 'billing')",
             "INSERT INTO ticket_replies (id, ticket_id, username, reply_type, message, "
             "attachments) VALUES (1, 1, 'alice', 'user', 'one' || char(13, 10, 9) || 'two', "
             "'[]')",
             "INSERT INTO user_hwid (id, user_id, hwid, device_os) VALUES (1, 3, 'hw-1', "
             "'android')",
             "INSERT INTO debug_snapshot (id, created_at, source, data) VALUES (1, '2025-03-01 "
             "10:00:00.000000', 'scheduler', '{\"a\": 1}')",
             "INSERT INTO routing_node (id, tag, type, config_json, server, port) VALUES (1, "
             "'out-1', 'vless', '{}', '198.51.100.1', 443)",
             "INSERT INTO routing_group (id, name, node_tags_json) VALUES (1, 'group-1', "
             "'[\"out-1\"]')",
             "INSERT INTO routing_rule (id, type, value, target, sort_order) VALUES (1, "
             "'domain_suffix', 'example.com', 'out-1', 0)",
             "INSERT INTO routing_mapping (id, singbox_inbound_id, target) VALUES (1, 1, "
             "'group-1')",
             "INSERT INTO routing_range_mapping (id, protocol, range_value, target) VALUES (1, "
             "'wireguard', '10.8.0.0/24', 'direct')",
             "INSERT INTO routing_relay (id, name, host, ssh_port, ssh_user, ssh_password_enc, "
             "status) VALUES (1, 'relay-1', 'relay.example', 22, 'root', 'gAAAAAB-token==', "
             "'active')",
             "INSERT INTO routing_relay_tunnel (id, relay_id, public_port, bridge_port, "
             "singbox_inbound_id, status, last_log) VALUES (1, 1, 30001, 40001, 1, 'active', "
             "'built' || char(10) || 'ok')",
             "INSERT INTO routing_traffic_total (id, source_key, total_dl, total_ul) VALUES (1, "
             "'inbound:1', 5, 6)",
         }) {
      db::execute(uow, sql);
    }
    // Runs last, over rows that are good until then. SQLite's column types convert what they can
    // and store the rest as it is: 'many' in max_clients stays text and 1.5 stays a fraction, so
    // the bad value reaches the check unaltered. Some changes point a reference at a row that does
    // not exist, so foreign keys must not be enforced on this connection.
    if (!change.empty()) db::execute(uow, change);
    // Needed before the return: the rows must outlast this unit of work, since the check reads
    // them after it has ended.
    uow.commit();
    return made;
  }

  // Holds the files behind every database that staging() returns. The tests keep those databases
  // in locals, which are closed when the test body ends and so before this folder goes.
  tarvo::testing::TempRoot root_;
  int made_ = 0;
};

// Pins the full wording of each problem, since that text is what tells an operator which value to
// look at. A change to a message, a rule's limits or the list of names a column allows has to be
// made here too.
TEST_F(StagedValuesTest, EachBadValueIsNamedByTableRowAndColumn) {
  // The row is labelled by table, id and, where it has one, a name. Cases that change the name
  // write the label out, as its form depends on the value: 'al ice' appears bare, while an empty
  // name, one of blanks only, or one with a control character or a broken byte appears quoted and
  // escaped. A NULL name leaves the brackets out, and a long name is cut short.
  const std::string alice = "user row 3 (alice): ";
  // Some rules bring a sentence of their own that does not open with the column's name: "Username
  // must", "Value must", "Panel path must". The helper below puts the column in front of the
  // words, so these cases are spelled out instead.
  const std::string name_rule = "does not pass the panel's rule (Username must ";
  // "<row>: <column> does not pass the panel's rule (<words>)".
  auto rule = [](const std::string& row, const std::string& column, const std::string& words) {
    // The column comes twice, once from the check and once from the rule's own sentence. For the
    // node's protocol this gives "node row 1 (n1): protocol does not pass the panel's rule
    // (protocol must be one of udp, tcp ('sctp'))". The words end with the refused value, quoted
    // if it is text and bare if it is a number.
    return row + ": " + column + " does not pass the panel's rule (" + column + " " + words + ")";
  };
  // Left open on purpose of the format: each case adds the character's name and the closing
  // bracket. The message names the character, such as a line feed, and does not repeat the value
  // that holds it.
  const std::string one_line = "must be one line without control characters (it holds ";
  struct Case {
    // One statement, run by staging() over the good rows. The updates carry no WHERE clause
    // because each table holds a single row; a second row in the baseline would be changed as well
    // and double the count of problems.
    std::string change;
    // The passing cases sit right at the limits that the failing ones cross. A username of 5 + 59
    // = 64 characters passes and one of 65 does not; a data_limit of 999999999999.99 fits its
    // column and 1e12 does not; port 65535 passes and 65536 does not. Moving a limit means moving
    // both sides.
    std::string problem;  // the one problem named, or "" for a value that passes
  };
  // A value is named by the first thing wrong with it: its kind, then its column's size, then the
  // panel's rule. A username of 1 + 4999 = 5000 characters breaks the column's 80 and the rule's
  // 64, and is told as the former; 65 characters fit the column, so the rule is named. Likewise
  // 8589934592 is past a 32-bit column and reported as out of range, while 0 fits the column and
  // fails the rule's minimum of 1.
  const std::vector<Case> cases = {
      // The faults a restore once took: numbers that read as 0, names it could not keep.
      {"UPDATE \"user\" SET max_clients = 'many'",
       alice + "max_clients is not a whole number ('many')"},
      {"UPDATE \"user\" SET data_limit = 'lots'", alice + "data_limit is not a number ('lots')"},
      {"UPDATE \"user\" SET username = ''",
       "user row 3 (''): username " + name_rule +
           "contain only English letters, numbers, underscore and hyphen)"},
      {"UPDATE \"user\" SET username = NULL",
       "user row 3: username is empty (NULL), which its column refuses"},
      {"UPDATE \"user\" SET username = 'a' || printf('%.4999c', 'b')",
       "user row 3 (abbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb): username is 5000 characters long, "
       "over the 80 its column takes"},
      {"UPDATE \"user\" SET username = CAST(X'616CFF' AS TEXT)",
       "user row 3 ('al\\xff'): username is not UTF-8 text"},
      // The name rule of the add-user form.
      {"UPDATE \"user\" SET username = 'al.ice'",
       "user row 3 (al.ice): username " + name_rule +
           "contain only English letters, numbers, underscore and hyphen)"},
      {"UPDATE \"user\" SET username = '-alice'",
       "user row 3 (-alice): username " + name_rule + "not start with a hyphen)"},
      {"UPDATE \"user\" SET username = printf('%.65c', 'a')",
       "user row 3 (aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa): username " + name_rule +
           "be at most 64 characters)"},
      {"UPDATE \"user\" SET username = 'al ice'",
       "user row 3 (al ice): username " + name_rule +
           "contain only English letters, numbers, underscore and hyphen)"},
      // Whole numbers: of their kind, within their column, within the forms' rules.
      {"UPDATE \"user\" SET max_clients = 1.5", alice + "max_clients is not a whole number (1.5)"},
      {"UPDATE \"user\" SET max_clients = X'01'",
       alice + "max_clients is not a whole number (binary data)"},
      {"UPDATE \"user\" SET max_clients = 8589934592",
       alice + "max_clients is out of its column's range (8589934592)"},
      {"UPDATE \"user\" SET max_clients = 0",
       rule("user row 3 (alice)", "max_clients", "must not be below 1 (0)")},
      {"UPDATE node SET display_order = 'first'",
       "node row 1 (n1): display_order is not a whole number ('first')"},
      // Counters and days never below zero.
      {"UPDATE \"user\" SET download_bytes = -5",
       rule("user row 3 (alice)", "download_bytes", "must not be below 0 (-5)")},
      {"UPDATE \"user\" SET total_used_bytes = -100",
       rule("user row 3 (alice)", "total_used_bytes", "must not be below 0 (-100)")},
      {"UPDATE \"user\" SET pending_activation_days = -3",
       rule("user row 3 (alice)", "pending_activation_days", "must not be below 1 (-3)")},
      {"UPDATE sub_admin_daily_usage SET upload_bytes = -1",
       rule("sub_admin_daily_usage row 1", "upload_bytes", "must not be below 0 (-1)")},
      {"UPDATE routing_traffic_total SET total_dl = -1",
       rule("routing_traffic_total row 1", "total_dl", "must not be below 0 (-1)")},
      // Numbers.
      {"UPDATE \"user\" SET data_limit = -5",
       alice + "data_limit does not pass the panel's rule (Value must be a positive number (e.g. "
               "10 or 0.5))"},
      {"UPDATE \"user\" SET data_limit = 1.234",
       alice + "data_limit does not pass the panel's rule (Value cannot have more than 2 decimal "
               "places)"},
      {"UPDATE \"user\" SET data_limit = 1e12",
       alice + "data_limit is out of its column's range (1000000000000)"},
      {"UPDATE \"user\" SET data_limit = 1e999", alice + "data_limit is not a finite number (Inf)"},
      {"UPDATE sub_admin SET total_usage_quota_gb = -1",
       "sub_admin row 1 (bob): total_usage_quota_gb does not pass the panel's rule (Value must be "
       "a positive number (e.g. 10 or 0.5))"},
      {"UPDATE sub_admin SET max_users_limit = -1",
       rule("sub_admin row 1 (bob)", "max_users_limit", "must not be below 0 (-1)")},
      {"UPDATE sub_admin SET price_per_gb = -0.5",
       rule("sub_admin row 1 (bob)", "price_per_gb", "must not be below 0 (-0.5)")},
      // Names of the set a column allows.
      {"UPDATE \"user\" SET activation_type = 'evil'",
       rule("user row 3 (alice)", "activation_type",
            "must be one of fixed_date, flexible_days ('evil')")},
      {"UPDATE \"user\" SET data_limit_unit = 'XX'",
       rule("user row 3 (alice)", "data_limit_unit", "must be one of GB, MB ('XX')")},
      {"UPDATE \"user\" SET disable_reason = 'BECAUSE'",
       rule("user row 3 (alice)", "disable_reason",
            "must be one of MANUAL_DISABLE, MANUAL, GENERAL_DISABLE, EXPIRED, DATA_LIMIT_EXCEEDED, "
            "CONNECTION_LIMIT, CONNECTION_LIMIT_PENALTY, SUB_ADMIN_QUOTA, SUB_ADMIN_NO_BALANCE, "
            "SUB_ADMIN_EXPIRED, SUB_ADMIN_DISABLED, SUB_ADMIN_LIMIT ('BECAUSE')")},
      {"UPDATE node SET protocol = 'sctp'",
       rule("node row 1 (n1)", "protocol", "must be one of udp, tcp ('sctp')")},
      {"UPDATE node SET communication_method = 'pigeon'",
       rule("node row 1 (n1)", "communication_method",
            "must be one of wireguard, direct_tcp ('pigeon')")},
      {"UPDATE node SET status = 'hacked'",
       "node row 1 (n1): status does not pass the panel's rule (status must be one of online, "
       "offline, error, adding, installing, copying, configuring, deleting, stopping_svc, "
       "cleaning_files, uninstalling, installing_l2tp, installing_cisco, installing_agent, "
       "installing_wg1, installing_singbox ('hacked'))"},
      {"UPDATE port_protocol SET protocol = 'x;rm'",
       rule("port_protocol row 1", "protocol", "must be one of udp, tcp ('x;rm')")},
      {"UPDATE sub_admin SET calendar_system = 'mayan'",
       rule("sub_admin row 1 (bob)", "calendar_system",
            "must be one of gregorian, jalali ('mayan')")},
      {"UPDATE ssl_domain SET status = 'x'", rule("ssl_domain row 1 (panel.example.com)", "status",
                                                  "must be one of pending, issued, error ('x')")},
      {"UPDATE ssl_domain SET role = 'main' || char(10)",
       rule("ssl_domain row 1 (panel.example.com)", "role",
            "must be one line without control characters (it holds a line feed)")},
      {"UPDATE singbox_inbound SET security = 'xor'",
       rule("singbox_inbound row 1 (in-1)", "security",
            "must be one of none, tls, reality ('xor')")},
      {"UPDATE tickets SET status = 'lost'",
       rule("tickets row 1 (alice)", "status",
            "must be one of open, in_progress, closed ('lost')")},
      {"UPDATE ticket_replies SET reply_type = 'bot'",
       rule("ticket_replies row 1 (alice)", "reply_type",
            "must be one of user, admin, sub_admin ('bot')")},
      {"UPDATE debug_snapshot SET source = 'x'",
       rule("debug_snapshot row 1", "source", "must be one of panel, scheduler ('x')")},
      {"UPDATE routing_rule SET type = 'regex'",
       rule("routing_rule row 1", "type",
            "must be one of geosite, domain_suffix, ip_cidr ('regex')")},
      // Ports.
      {"UPDATE port_protocol SET public_port = 70000",
       rule("port_protocol row 1", "public_port", "must be a port from 1 to 65535 (70000)")},
      {"UPDATE port_protocol SET management_port = 70000",
       rule("port_protocol row 1", "management_port", "must be a port from 1 to 65535 (70000)")},
      {"UPDATE node SET openvpn_port = '70000'",
       rule("node row 1 (n1)", "openvpn_port",
            "must be a port from 1 to 65535 in digits ('70000')")},
      {"UPDATE sub_admin SET subscription_port = 70000",
       rule("sub_admin row 1 (bob)", "subscription_port",
            "must be a port from 1 to 65535, or 0 for the default (70000)")},
      {"UPDATE singbox_inbound SET listen_port = 65536",
       rule("singbox_inbound row 1 (in-1)", "listen_port",
            "must be a port from 1 to 65535 (65536)")},
      {"UPDATE routing_relay SET ssh_port = 0",
       rule("routing_relay row 1 (relay-1)", "ssh_port", "must be a port from 1 to 65535 (0)")},
      {"UPDATE routing_node SET port = 70000",
       rule("routing_node row 1 (out-1)", "port", "must be from 0 to 65535 (70000)")},
      // Addresses, networks, keys, UUIDs and tokens by their form.
      {"UPDATE node SET ip_address = '127.0.99.9 1194' || char(10) || 'script-security 2'",
       "node row 1 (n1): ip_address does not pass the panel's rule (ip_address must be a host "
       "name or IPv4 address (letters, digits, dots and hyphens, without a scheme, path, blank or "
       "port) ('127.0.99.9 1194\\nscript-security 2'))"},
      {"UPDATE node SET wg1_dns = '1.1.1.1' || char(10) || 'PostUp = touch /tmp/x'",
       rule("node row 1 (n1)", "wg1_dns", one_line + "a line feed)")},
      {"UPDATE node SET wg1_allowed_ips = '0.0.0.0/0' || char(13) || 'PostUp = x'",
       rule("node row 1 (n1)", "wg1_allowed_ips", one_line + "a carriage return)")},
      {"UPDATE \"user\" SET wg1_ip = 'not-an-ip'",
       rule("user row 3 (alice)", "wg1_ip", "must be an IP address ('not-an-ip')")},
      {"UPDATE \"user\" SET singbox_uuid = 'not-a-uuid'",
       rule("user row 3 (alice)", "singbox_uuid",
            "must be a UUID such as 123e4567-e89b-42d3-a456-426614174000 ('not-a-uuid')")},
      {"UPDATE \"user\" SET wg1_private_key = 'AAAA'",
       rule("user row 3 (alice)", "wg1_private_key",
            "must be a WireGuard key (the Base64 of 32 bytes) ('AAAA')")},
      {"UPDATE \"user\" SET token_salt = ''",
       rule("user row 3 (alice)", "token_salt", "must be 16 lower-case hexadecimal digits ('')")},
      {"UPDATE wireguard_instance SET subnet = 'nope'",
       rule("wireguard_instance row 1 (wg2)", "subnet",
            "must be an IP network such as 10.0.0.0/24 ('nope')")},
      {"UPDATE wireguard_instance SET name = 'eth0'",
       rule("wireguard_instance row 1 (eth0)", "name", "must be wg1, wg2, wg3, ... ('eth0')")},
      {"UPDATE tunnel_profile SET address = 'a b'",
       "tunnel_profile row 1 (t1): address does not pass the panel's rule (address must be a host "
       "name or IPv4 address (letters, digits, dots and hyphens, without a scheme, path, blank or "
       "port) ('a b'))"},
      {"UPDATE ssl_domain SET domain = 'Bad Domain'",
       rule("ssl_domain row 1 (Bad Domain)", "domain",
            "must be a domain name such as panel.example.com ('Bad Domain')")},
      {"UPDATE singbox_inbound SET tag = 'a'",
       rule("singbox_inbound row 1 (a)", "tag",
            "must be 2-50 chars, letters/numbers/-/_ only ('a')")},
      {"UPDATE sub_admin_api_key SET key = 'a b'",
       rule("sub_admin_api_key row 1", "key",
            "must be a token of letters, digits, \"-\" and \"_\" ('a b')")},
      {"UPDATE routing_range_mapping SET range_value = 'x'",
       rule("routing_range_mapping row 1", "range_value",
            "must be an IP network such as 10.0.0.0/24 ('x')")},
      {"UPDATE routing_relay SET host = 'relay.example;reboot'",
       "routing_relay row 1 (relay-1): host does not pass the panel's rule (host must be a host "
       "name or IPv4 address (letters, digits, dots and hyphens, without a scheme, path, blank or "
       "port) ('relay.example;reboot'))"},
      {"UPDATE wireguard_server_association SET server_identifier = 'elsewhere'",
       rule("wireguard_server_association row (instance_id 1, server_identifier elsewhere)",
            "server_identifier", "must be \"main\" or \"node_<id>\" ('elsewhere')")},
      {"UPDATE sub_admin SET panel_path = 'My Shop'",
       "sub_admin row 1 (bob): panel_path does not pass the panel's rule (Panel path must be 3-80 "
       "characters and only contain a-z, 0-9, dash or underscore ('My Shop'))"},
      // List and object columns of their shape.
      {"UPDATE \"user\" SET allowed_wg_instances = '{\"a\":1}'",
       rule("user row 3 (alice)", "allowed_wg_instances",
            "must be a JSON list of names ('{\"a\":1}')")},
      {"UPDATE \"user\" SET allowed_singbox_inbounds = '123'",
       rule("user row 3 (alice)", "allowed_singbox_inbounds",
            "must be a JSON list of names ('123')")},
      {"UPDATE \"user\" SET allowed_wg_instances = '[\"wg1\"'",
       rule("user row 3 (alice)", "allowed_wg_instances",
            "must be a JSON list of names ('[\"wg1\"')")},
      {"UPDATE \"user\" SET allowed_nodes = '{bad json'",
       rule("user row 3 (alice)", "allowed_nodes",
            "must be node ids separated by commas ('{bad json')")},
      {"UPDATE sub_admin SET allowed_servers = '[1]'",
       rule("sub_admin row 1 (bob)", "allowed_servers",
            "must be a JSON list of server keys ('[1]')")},
      {"UPDATE tunnel_profile SET allowed_openvpn_ports = '[\"1194\"]'",
       rule("tunnel_profile row 1 (t1)", "allowed_openvpn_ports",
            "must be a JSON list of port numbers ('[\"1194\"]')")},
      {"UPDATE ticket_replies SET attachments = '{}'",
       rule("ticket_replies row 1 (alice)", "attachments", "must be a JSON list of values ('{}')")},
      {"UPDATE routing_node SET config_json = '[1]'",
       rule("routing_node row 1 (out-1)", "config_json", "must be a JSON object ('[1]')")},
      {"UPDATE routing_group SET node_tags_json = '\"out-1\"'",
       rule("routing_group row 1 (group-1)", "node_tags_json",
            "must be a JSON list of names ('\"out-1\"')")},
      // References to rows the backup holds (or none).
      {"UPDATE \"user\" SET sub_admin_id = 99",
       alice + "sub_admin_id names no sub_admin row of the backup (99)"},
      {"UPDATE tunnel_profile SET node_id = 42",
       "tunnel_profile row 1 (t1): node_id names no node row of the backup (42)"},
      {"UPDATE wireguard_server_association SET server_identifier = 'node_99'",
       "wireguard_server_association row (instance_id 1, server_identifier node_99): "
       "server_identifier names no node row of the backup (node_99)"},
      {"UPDATE port_server_association SET port_id = 9",
       "port_server_association row (port_id 9, server_identifier node_1): port_id names no "
       "port_protocol row of the backup (9)"},
      {"UPDATE singbox_server_association SET inbound_id = 2",
       "singbox_server_association row (inbound_id 2, server_identifier main): inbound_id names "
       "no singbox_inbound row of the backup (2)"},
      {"UPDATE sub_admin_api_key SET sub_admin_id = 5",
       "sub_admin_api_key row 1: sub_admin_id names no sub_admin row of the backup (5)"},
      {"UPDATE ssl_domain SET sub_admin_id = 7",
       "ssl_domain row 1 (panel.example.com): sub_admin_id names no sub_admin row of the backup "
       "(7)"},
      {"UPDATE tickets SET sub_admin_id = 8",
       "tickets row 1 (alice): sub_admin_id names no sub_admin row of the backup (8)"},
      {"UPDATE ticket_replies SET ticket_id = 77",
       "ticket_replies row 1 (alice): ticket_id names no tickets row of the backup (77)"},
      {"UPDATE user_hwid SET user_id = 404",
       "user_hwid row 1: user_id names no user row of the backup (404)"},
      {"UPDATE routing_mapping SET singbox_inbound_id = 9",
       "routing_mapping row 1: singbox_inbound_id names no singbox_inbound row of the backup (9)"},
      {"UPDATE routing_relay_tunnel SET relay_id = 9",
       "routing_relay_tunnel row 1: relay_id names no routing_relay row of the backup (9)"},
      // No control character in text the panel writes: none in a line, none but line breaks and
      // tabs in free text.
      {"UPDATE node SET name = 'n1' || char(10) || 'x'",
       rule("node row 1 ('n1\\nx')", "name", one_line + "a line feed)")},
      {"UPDATE \"user\" SET notes = 'a' || char(0) || 'b'",
       rule("user row 3 (alice)", "notes",
            "must hold no control character but line breaks and tabs (it holds a NUL)")},
      {"UPDATE sub_admin SET custom_subpage_html = '<p>' || char(27) || '</p>'",
       rule("sub_admin row 1 (bob)", "custom_subpage_html",
            "must hold no control character but line breaks and tabs (it holds the control "
            "character U+001B)")},
      {"UPDATE user_logs SET details = 'x' || char(127)",
       rule("user_logs row 1 (alice)", "details",
            "must hold no control character but line breaks and tabs (it holds the control "
            "character U+007F)")},
      {"UPDATE sub_admin_logs SET action_type = 'LOGIN' || char(10)",
       rule("sub_admin_logs row 1", "action_type", one_line + "a line feed)")},
      {"UPDATE ticket_replies SET message = 'hi' || char(8)",
       rule("ticket_replies row 1 (alice)", "message",
            "must hold no control character but line breaks and tabs (it holds the control "
            "character U+0008)")},
      {"UPDATE user_hwid SET hwid = 'hw' || char(9)",
       rule("user_hwid row 1", "hwid", one_line + "a tab)")},
      {"UPDATE singbox_inbound SET transport_path = '/ws' || char(10)",
       rule("singbox_inbound row 1 (in-1)", "transport_path", one_line + "a line feed)")},
      {"UPDATE wireguard_instance SET dns = '9.9.9.9' || CAST(X'E280A8' AS TEXT)",
       rule("wireguard_instance row 1 (wg2)", "dns", one_line + "a line separator (U+2028))")},
      {"UPDATE routing_relay_tunnel SET last_log = 'x' || char(0)",
       rule("routing_relay_tunnel row 1", "last_log",
            "must hold no control character but line breaks and tabs (it holds a NUL)")},
      {"UPDATE tickets SET subject = 'help' || char(13)",
       rule("tickets row 1 (alice)", "subject", one_line + "a carriage return)")},
      // A password goes into its daemon's file while its protocol is on.
      {"UPDATE \"user\" SET l2tp_password = 'pw\"x', enable_l2tp = 1",
       rule("user row 3 (alice)", "l2tp_password",
            "must be a password without quotes, colons or control characters, of at most 128 "
            "characters")},
      // Booleans, date-times, text, JSON.
      {"UPDATE \"user\" SET enable_openvpn = 2",
       alice + "enable_openvpn is not a boolean 0 or 1 (2)"},
      {"UPDATE \"user\" SET enable_openvpn = 'yes'",
       alice + "enable_openvpn is not a boolean 0 or 1 ('yes')"},
      {"UPDATE \"user\" SET expiry_date = 'tomorrow'",
       alice + "expiry_date is not a date-time the panel reads ('tomorrow')"},
      {"UPDATE \"user\" SET expiry_date = 1700000000",
       alice + "expiry_date is not a date-time the panel reads (1700000000)"},
      {"UPDATE \"user\" SET expiry_date = '2025-02-30'",
       alice + "expiry_date is not a date-time the panel reads ('2025-02-30')"},
      {"UPDATE sub_admin_daily_usage SET usage_date = 'x'",
       "sub_admin_daily_usage row 1: usage_date is not a date the panel reads ('x')"},
      {"UPDATE \"user\" SET notes = X'00FF'", alice + "notes is not text (binary data)"},
      {"UPDATE debug_snapshot SET data = '{'", "debug_snapshot row 1: data is not JSON ('{')"},
      {"UPDATE sub_admin SET username = '  '",
       rule("sub_admin row 1 ('  ')", "username", "must be a name of 1 to 80 characters ('  ')")},
      {"UPDATE wireguard_server_association SET server_identifier = CAST(X'FF' AS TEXT)",
       "wireguard_server_association row (instance_id 1, server_identifier '\\xff'): "
       "server_identifier is not UTF-8 text"},
      // Good edge values.
      {"UPDATE \"user\" SET max_clients = NULL, data_limit = NULL, sub_admin_id = NULL, "
       "disable_reason = NULL, allowed_nodes = ''",
       ""},
      {"UPDATE \"user\" SET max_clients = 2147483647, data_limit = 0, allowed_nodes = ' 1, 2 ,3', "
       "pending_activation_days = 400, activation_type = 'flexible_days'",
       ""},
      {"UPDATE \"user\" SET data_limit = 999999999999.99, data_limit_unit = 'MB', wg1_ip = "
       "'fd00::2', disable_reason = ''",
       ""},
      {"UPDATE \"user\" SET username = 'A_b-9' || printf('%.59c', 'z')", ""},
      {"UPDATE \"user\" SET expiry_date = '2025-01-02'", ""},
      {"UPDATE \"user\" SET expiry_date = '2025-01-02T03:04:05+03:30', last_updated = "
       "'2025-01-02 03:04'",
       ""},
      {"UPDATE \"user\" SET notes = '🙂 ' || printf('%.5000c', 'n') || char(10, 13, 9), "
       "allowed_wg_instances = '', allowed_singbox_inbounds = '[\"vless-1\", 7]'",
       ""},
      {"UPDATE \"user\" SET enable_openvpn = 0, enable_wg1 = 1, l2tp_password = '', "
       "cisco_password = 'p@ss w0rd!', enable_cisco = 1",
       ""},
      {"UPDATE \"user\" SET cisco_password = 'co:lon', enable_cisco = 0", ""},
      {"UPDATE sub_admin SET max_users_limit = 0, total_usage_quota_gb = 0.5, wallet_balance = "
       "-3.5, panel_path = 'my-shop_1', allowed_servers = '[\"main_config_0\"]'",
       ""},
      {"UPDATE port_protocol SET protocol = 'tcp', public_port = 65535", ""},
      {"UPDATE node SET cisco_port = 0, wg1_port = 51821, openvpn_port = '443', protocol = "
       "'tcp', status = 'installing_wg1', ip_address = 'node-1.example'",
       ""},
      {"UPDATE wireguard_server_association SET server_identifier = 'node_1'", ""},
  };
  // Two kinds of case depend on more than the value's form. The identifier 'elsewhere' breaks the
  // form, whereas 'node_99' has it but names no node of the backup, which is a different problem.
  // A password is judged along with its protocol's switch: 'co:lon' passes while enable_cisco is
  // 0, and 'pw"x' is refused with enable_l2tp at 1. That refusal leaves the password itself out of
  // the message.
  for (const Case& c : cases) {
    // A new database for each case, as a committed change would otherwise carry over into the next
    // one.
    std::unique_ptr<db::Database> db = staging(c.change);
    StagedValueProblems found = check_staged_values(*db);
    // An empty text marks a value that must pass. The reason is printed on failure, so that a rule
    // which has become too strict names itself.
    if (c.problem.empty()) {
      EXPECT_TRUE(found.empty()) << c.change << "\n" << found.reason();
      continue;
    }
    // Exactly one: a value that breaks several limits is still counted once, and the change must
    // not make any other row or column fail.
    EXPECT_EQ(found.total, 1u) << c.change << "\n" << found.reason();
    // An ASSERT, because front() on an empty list is undefined. It ends the whole test, so the
    // cases after it do not run.
    ASSERT_FALSE(found.named.empty()) << c.change;
    EXPECT_EQ(found.named.front(), c.problem) << c.change;
  }
}

TEST_F(StagedValuesTest, TheFirstProblemsAreNamedAndTheRestCounted) {
  // Seven columns of a single row go bad at once, which shows that the check goes on past the
  // first problem in a row.
  std::unique_ptr<db::Database> db = staging(
      "UPDATE \"user\" SET max_clients = 'many', data_limit = 'lots', enable_l2tp = 7, "
      "enable_cisco = 7, enable_wg1 = 7, enable_singbox = 7, notes = X'00'");
  StagedValueProblems found = check_staged_values(*db);
  EXPECT_EQ(found.total, 7u);
  // Five problems are written out and 7 - 5 = 2 are only counted, here those of enable_wg1 and
  // enable_singbox. The order is the check's own order of columns, not that of the statement:
  // notes is set last but named third.
  EXPECT_EQ(found.reason(),
            "the backup's database holds values the panel does not take (user row 3 (alice): "
            "max_clients is not a whole number ('many'); user row 3 (alice): data_limit is not a "
            "number ('lots'); user row 3 (alice): notes is not text (binary data); user row 3 "
            "(alice): enable_l2tp is not a boolean 0 or 1 (7); user "
            "row 3 (alice): enable_cisco is not a boolean 0 or 1 (7); and 2 more)");
  // Within the bound: the first row of each table only.
  db::UnitOfWork uow(*db);
  // The rebuilt table has no defaults, so the five switches are given explicitly; left out, they
  // would be stored as NULL.
  db::execute(uow,
              "INSERT INTO \"user\" (id, username, enable_openvpn, enable_l2tp, enable_cisco, "
              "enable_wg1, enable_singbox) VALUES (4, 'dave', 1, 0, 0, 0, 0)");
  // Repairs every column broken above, so that user 3 is good again and the only bad value left is
  // the one user 4 gets next.
  db::execute(uow,
              "UPDATE \"user\" SET max_clients = 1, data_limit = 1, enable_l2tp = 0, "
              "enable_cisco = 0, enable_wg1 = 0, enable_singbox = 0, notes = '' WHERE id = 3");
  db::execute(uow, "UPDATE \"user\" SET max_clients = 'x' WHERE id = 4");
  uow.commit();
  // With a bound of one row the check looks at user 3 and stops before user 4. An empty result
  // from a bounded check therefore speaks only for the rows it has read; the unbounded call below
  // finds the bad max_clients.
  EXPECT_TRUE(check_staged_values(*db, {.rows_per_table = 1}).empty());
  EXPECT_EQ(check_staged_values(*db).total, 1u);
}

// Every column the restore takes has its rule: a text, a number or a reference names its own
// (a boolean, a date-time, a JSON document and a row's id have their kind for their rule).
TEST(StagedColumnRules, EveryColumnTheRestoreTakesHasItsRule) {
  using T = db::ColumnType;
  // Collects the names instead of stopping at the first, so one run shows all the columns that
  // still need a rule.
  std::vector<std::string> without;
  // Goes by the restore's own list of tables, so a table added to that list is covered here
  // without a change to the test.
  for (const StagedTable& staged : staged_tables()) {
    for (const db::Column& column : staged.table->columns) {
      // The kind of these columns is a check in itself, as in "is not a boolean 0 or 1" or "is not
      // JSON". JSON kept in a text column, such as config_json, is not skipped: its shape needs a
      // rule of its own.
      if (column.primary_key || column.type == T::boolean || column.type == T::date ||
          column.type == T::datetime || column.type == T::datetime_tz || column.type == T::json) {
        continue;
      }
      // Rules are looked up by table and column name, so renaming a column in the model without
      // renaming its rule shows up here, as does a new column without one.
      if (!rules::column_rule(staged.table->name, column.name)) {
        without.push_back(staged.table->name + "." + column.name);
      }
    }
  }
  // Compared with an empty list, not just tested for emptiness, so that a failure prints the
  // columns.
  EXPECT_EQ(without, std::vector<std::string>{});
}

// The panel's own database, populated through its models, passes whole.
TEST_F(StagedValuesTest, APopulatedPanelPasses) {
  root_.write("/panel.db", "");
  db::Options options;
  options.sqlite_path = root_.path("/panel.db");
  db::Database panel(options);
  // Unlike the databases from staging(), this one keeps the user table as declared, with its
  // constraints, and nothing is changed in it afterwards.
  core::create_all_tables(panel);
  // The rows come from the shared test helper and not from the statements above, which gives the
  // rules a second, separate set of good values. A rule that refuses what the helper writes
  // through the models fails here.
  tarvo::testing::populate_panel(panel, {.count = 6});
  StagedValueProblems found = check_staged_values(panel);
  EXPECT_TRUE(found.empty()) << found.reason();
}

}  // namespace
}  // namespace tarvo::backup
