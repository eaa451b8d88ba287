/*
 * Keeps one table of rules by database table and column, and answers whether a value may stand in
 * its column. Small adapters give the checks one common signature: each takes the text, the whole
 * number or the floating number out of Stored and hands it to a shared rule. registry() builds the
 * table on its first call, and column_rules() and column_rule() give out a view and pointers into
 * it. check_column() finds a rule by name and runs its check. It reads neither names nor
 * only_when, so a caller that cares about referenced rows or protocols that are off must read
 * those from the rule itself.
 */
#include "core/rules/columns.hpp"

#include <string>
#include <unordered_map>

#include "core/rules/keys.hpp"
#include "core/rules/lists.hpp"
#include "core/rules/names.hpp"
#include "core/rules/network.hpp"
#include "core/rules/numbers.hpp"
#include "core/safe_names.hpp"

namespace tarvo::rules {
namespace {

using C = std::string_view;
using V = const Stored&;

// The checks the registry names, each over its column's value.
Refusal line(C c, V v) {
  // The column name doubles as the field name of the message, so a refusal reads like
  // "wg1_private_key must be a WireGuard key ...".
  return one_line(c, v.text);
}
// For notes, ticket messages, log details and custom page HTML or script; a column whose text must
// stay on one line takes line() instead.
Refusal free_words(C c, V v) {
  return free_text(c, v.text);
}
// Reads v.whole, so it belongs on whole-number columns only: where Stored leaves whole at its
// default 0, the test passes whatever the column really holds.
Refusal counter(C c, V v) {
  return not_below_zero(c, v.whole);
}
Refusal amount_not_below_zero(C c, V v) {
  return not_below_zero(c, v.number);
}
// Any number of its column's kind (a wallet's balance runs below 0 when the traffic outruns it).
Refusal any_number(C, V) {
  // check_column() gives the same answer for this as for a rule without a check, but whoever walks
  // column_rules() finds a check it can call here.
  return std::nullopt;
}
// Judges the number, for columns stored as whole numbers; node.openvpn_port is judged by its text,
// through port_digits in the registry.
Refusal a_port(C c, V v) {
  return port(c, v.whole);
}
// Kept apart from a_port for the columns where 0 stands for having no port of its own, such as
// sub_admin.panel_port and node.wg1_port.
Refusal a_port_or_default(C c, V v) {
  return port_or_default(c, v.whole);
}
// For columns that must name a host, such as tunnel_profile.address; node.ip_address may be empty
// and goes through host_or_empty in the registry.
Refusal a_host(C c, V v) {
  return host(c, v.text);
}
// One address, as in user.wg1_ip or node.wg_ip; columns that hold a range take a_network.
Refusal an_address(C c, V v) {
  return ip_address(c, v.text);
}
Refusal a_network(C c, V v) {
  return ip_network(c, v.text);
}
// Private and public keys have the same form, so this check can't tell one from the other, nor
// whether the two keys of a row belong together.
Refusal a_wireguard_key(C c, V v) {
  return wireguard_key(c, v.text);
}
// The names are tested for their form and not looked up: ["wg1", "wg7"] passes whether or not an
// instance wg7 exists. The empty text passes too.
Refusal name_lists(C c, V v) {
  return name_list(c, v.text);
}
// The items must be JSON numbers: [1194, 443] passes, while ["1194"] is refused because its item
// is a string.
Refusal ports(C c, V v) {
  return port_list(c, v.text);
}
// Takes a list of one-line texts and does not hold each key to the form that a_server asks of a
// single identifier.
Refusal server_keys(C c, V v) {
  return server_key_list(c, v.text);
}
// Judges the identifier's form, "main" or "node_3"; whether node 3 exists is a separate question,
// which the rule's Names::server raises for the caller.
Refusal a_server(C c, V v) {
  return server_identifier(c, v.text);
}
// Shared by sub_admin_api_key.key and node.agent_secret. The empty text is refused, so a row
// without a token can't pass with an empty one.
Refusal a_token(C c, V v) {
  return url_safe_token(c, v.text);
}
// The refusal leaves the value out, unlike the rules that quote it through shown(), so a refused
// password doesn't end up in a message.
Refusal password(C c, V v) {
  if (core::is_safe_credential(v.text)) return std::nullopt;
  return std::string(c) +
         " must be a password without quotes, colons or control characters, of at most 128 "
         "characters";
}
// The items may be of any JSON type, and the empty text passes as well as [].
Refusal a_json_list(C c, V v) {
  return json_list(c, v.text);
}

// A null check that marks a column as listed on purpose: check_column() lets any value through,
// and since names stays Names::nothing, no row is looked for either.
constexpr ColumnCheck nothing_but_its_kind = nullptr;

// What a column names: a row of `table` by its id.
ColumnRule reference(C table, C column, C target) {
  // The check is null because the id's value alone says nothing: check_column() accepts any id,
  // and the caller must look in `target` to learn whether the row exists.
  return {table, column, nullptr, Names::row_id, target};
}
// Has both a check and a reference: the text must have the form of a server identifier, and
// "node_<id>" must then lead to a row of node. "main" has no such row, so a lookup has to treat it
// apart.
ColumnRule server_reference(C table) {
  return {table, "server_identifier", a_server, Names::server, "node"};
}

// Returns a reference to the one table, which column_rules() and column_rule() both rely on: a
// copy would leave their span and pointers pointing at a vector that is gone.
const std::vector<ColumnRule>& registry() {
  // Built once, on the first call, and const from then on, so the addresses of its entries stay
  // the same. The names are string_views of literals; an entry made from a temporary string would
  // dangle. The lambdas must capture nothing, since ColumnCheck is a plain function pointer.
  static const std::vector<ColumnRule> rules = {
      // A VPN user: the add-user form's and the REST API's rules, and what the panel itself gives
      // (keys, addresses, the token salt, the sing-box credentials).
      {"user", "username", [](C, V v) { return username(v.text); }},
      {"user", "max_clients", [](C c, V v) { return at_least(c, v.whole, 1); }},
      {"user", "data_limit", [](C, V v) { return decimal_amount(v.number); }},
      {"user", "data_limit_unit", [](C c, V v) { return one_of(c, v.text, {"GB", "MB"}); }},
      {"user", "download_bytes", counter},
      {"user", "upload_bytes", counter},
      {"user", "total_used_bytes", counter},
      {"user", "last_session_download", counter},
      {"user", "last_session_upload", counter},
      {"user", "allowed_nodes", [](C c, V v) { return node_id_list(c, v.text); }},
      {"user", "notes", free_words},
      {"user", "activation_type",
       [](C c, V v) { return one_of(c, v.text, {"fixed_date", "flexible_days"}); }},
      {"user", "pending_activation_days", [](C c, V v) { return at_least(c, v.whole, 1); }},
      reference("user", "sub_admin_id", "sub_admin"),
      {"user", "disable_reason",
       [](C c, V v) { return v.text.empty() ? std::nullopt : disable_reason(c, v.text); }},
      {"user", "token_salt", [](C c, V v) { return lower_hex(c, v.text, 16); }},
      // The creation keeps the password of a protocol that is off as it is sent.
      {"user", "l2tp_password", password, Names::nothing, {}, "enable_l2tp"},
      {"user", "cisco_password", password, Names::nothing, {}, "enable_cisco"},
      {"user", "wg1_private_key", a_wireguard_key},
      {"user", "wg1_public_key", a_wireguard_key},
      {"user", "wg1_ip", an_address},
      {"user", "allowed_wg_instances", name_lists},
      {"user", "singbox_uuid", [](C c, V v) { return uuid(c, v.text); }},
      {"user", "singbox_password", [](C c, V v) { return base64_of(c, v.text, 16); }},
      {"user", "allowed_singbox_inbounds", name_lists},

      // A sub-admin: the add and edit forms' and the REST API's rules.
      {"sub_admin", "username", [](C c, V v) { return sub_admin_name(c, v.text); }},
      {"sub_admin", "password_hash", line},
      {"sub_admin", "max_users_limit", counter},
      {"sub_admin", "total_usage_quota_gb", [](C, V v) { return decimal_amount(v.number); }},
      {"sub_admin", "total_data_used_bytes", counter},
      {"sub_admin", "notes", free_words},
      {"sub_admin", "allowed_servers", server_keys},
      // 0 is no port of its own (the add form keeps what it is sent).
      {"sub_admin", "subscription_port", a_port_or_default},
      {"sub_admin", "panel_port", a_port_or_default},
      {"sub_admin", "panel_path", [](C c, V v) { return sub_admin_panel_path(c, v.text); }},
      {"sub_admin", "telegram_id", line},
      // The mode as posted ("credit" is the pay-as-you-go mode, any other text the quota mode).
      {"sub_admin", "allocation_mode", line},
      {"sub_admin", "price_per_gb", amount_not_below_zero},
      {"sub_admin", "wallet_balance", any_number},
      {"sub_admin", "currency_unit", line},
      {"sub_admin", "allowed_wg_instances", name_lists},
      {"sub_admin", "allowed_singbox_inbounds", name_lists},
      {"sub_admin", "custom_subpage_html", free_words},
      {"sub_admin", "custom_subpage_script", free_words},
      {"sub_admin", "calendar_system",
       [](C c, V v) { return one_of(c, v.text, {"gregorian", "jalali"}); }},
      {"sub_admin", "subpage_app_links", [](C c, V v) { return text_object(c, v.text); }},

      {"sub_admin_api_key", "key", a_token},
      {"sub_admin_api_key", "description", line},
      reference("sub_admin_api_key", "sub_admin_id", "sub_admin"),
      reference("sub_admin_daily_usage", "sub_admin_id", "sub_admin"),
      {"sub_admin_daily_usage", "download_bytes", counter},
      {"sub_admin_daily_usage", "upload_bytes", counter},
      {"user_hwid", "user_id", nullptr, Names::row_id, "user"},
      {"user_hwid", "hwid", line},
      {"user_hwid", "device_os", line},
      {"user_hwid", "ver_os", line},
      {"user_hwid", "device_model", line},

      {"ssl_domain", "domain", [](C c, V v) { return ssl_domain(c, v.text); }},
      // The role as given (the four roles are the page's offer).
      {"ssl_domain", "role", line},
      reference("ssl_domain", "sub_admin_id", "sub_admin"),
      {"ssl_domain", "status",
       [](C c, V v) { return one_of(c, v.text, {"pending", "issued", "error"}); }},
      {"ssl_domain", "last_error", free_words},

      // A node: the add and edit forms' and the REST API's rules, the protocol and the way the
      // panel reaches it, and the keys and statuses the panel writes.
      {"node", "name", line},
      {"node", "ip_address", [](C c, V v) { return host_or_empty(c, v.text); }},
      {"node", "ssh_password", line},
      {"node", "openvpn_port", [](C c, V v) { return port_digits(c, v.text); }},
      {"node", "protocol", [](C c, V v) { return one_of(c, v.text, {"udp", "tcp"}); }},
      {"node", "status", [](C c, V v) { return node_status(c, v.text); }},
      {"node", "wg_ip", an_address},
      {"node", "wg_public_key", a_wireguard_key},
      {"node", "display_order", counter},
      {"node", "communication_method",
       [](C c, V v) { return one_of(c, v.text, {"wireguard", "direct_tcp"}); }},
      {"node", "cisco_port", a_port_or_default},
      {"node", "wg1_port", a_port_or_default},
      {"node", "wg1_public_key", a_wireguard_key},
      // The client texts of WireGuard stand on one line of the client files (what the forms
      // keep of them, the control characters cleaned away or refused).
      // The client texts of WireGuard: each stands on one line of the client files.
      {"node", "wg1_dns", line},
      {"node", "wg1_mtu", counter},
      {"node", "wg1_allowed_ips", line},
      {"node", "openvpn_display_name", line},
      {"node", "wg1_display_name", line},
      {"node", "agent_secret", a_token},

      {"tunnel_profile", "server_type", [](C c, V v) { return one_of(c, v.text, {"main", "node"}); }},
      reference("tunnel_profile", "node_id", "node"),
      {"tunnel_profile", "name", line},
      {"tunnel_profile", "address", a_host},
      {"tunnel_profile", "allowed_wg_instances", name_lists},
      {"tunnel_profile", "allowed_openvpn_ports", ports},
      {"tunnel_profile", "allowed_singbox_inbounds", name_lists},

      // The protocol instances and the servers they run on.
      {"port_protocol", "public_port", a_port},
      {"port_protocol", "protocol", [](C c, V v) { return one_of(c, v.text, {"udp", "tcp"}); }},
      {"port_protocol", "management_port", a_port},
      {"port_protocol", "display_name", line},
      reference("port_server_association", "port_id", "port_protocol"),
      server_reference("port_server_association"),

      {"wireguard_instance", "name", [](C c, V v) { return wireguard_instance_name(c, v.text); }},
      {"wireguard_instance", "port", a_port},
      {"wireguard_instance", "subnet", a_network},
      {"wireguard_instance", "display_name", line},
      {"wireguard_instance", "dns", line},
      {"wireguard_instance", "mtu", counter},
      {"wireguard_instance", "allowed_ips", line},
      {"wireguard_instance", "keepalive", counter},
      reference("wireguard_server_association", "instance_id", "wireguard_instance"),
      server_reference("wireguard_server_association"),

      {"wg_server_identity", "node_id", counter},
      {"wg_server_identity", "ip_address", line},
      {"wg_server_identity", "iface", [](C c, V v) { return wireguard_instance_name(c, v.text); }},
      {"wg_server_identity", "private_key", a_wireguard_key},
      {"wg_server_identity", "public_key", a_wireguard_key},
      {"wg_server_identity", "origin", [](C c, V v) { return one_of(c, v.text, {"shared", "adopted"}); }},

      {"singbox_inbound", "tag", [](C c, V v) { return singbox_tag(c, v.text); }},
      {"singbox_inbound", "type", [](C c, V v) { return singbox_type(c, v.text); }},
      {"singbox_inbound", "listen_port", a_port},
      {"singbox_inbound", "transport",
       [](C c, V v) { return one_of(c, v.text, {"tcp", "ws", "grpc"}); }},
      {"singbox_inbound", "transport_path", line},
      {"singbox_inbound", "security",
       [](C c, V v) { return one_of(c, v.text, {"none", "tls", "reality"}); }},
      {"singbox_inbound", "tls_cert_path", line},
      {"singbox_inbound", "tls_key_path", line},
      {"singbox_inbound", "reality_private_key", line},
      {"singbox_inbound", "reality_public_key", line},
      {"singbox_inbound", "reality_short_ids", line},
      {"singbox_inbound", "reality_server_name", line},
      {"singbox_inbound", "reality_dest", line},
      {"singbox_inbound", "ss_server_key", [](C c, V v) { return base64_of(c, v.text, 16); }},
      {"singbox_inbound", "flow", [](C c, V v) { return one_of(c, v.text, {"", "xtls-rprx-vision"}); }},
      {"singbox_inbound", "hy2_up_mbps", counter},
      {"singbox_inbound", "hy2_down_mbps", counter},
      {"singbox_inbound", "hy2_obfs_password", line},
      {"singbox_inbound", "hy2_masquerade_url", line},
      {"singbox_inbound", "display_name", line},
      reference("singbox_server_association", "inbound_id", "singbox_inbound"),
      server_reference("singbox_server_association"),

      // The activity logs keep what happened as it was written: their names and the sub-admins
      // they name may be gone since.
      {"user_logs", "username", line},
      {"user_logs", "sub_admin_id", nothing_but_its_kind},
      {"user_logs", "action_type", line},
      {"user_logs", "details", free_words},
      {"user_logs", "old_value", free_words},
      {"user_logs", "new_value", free_words},
      {"user_logs", "performed_by", line},
      {"user_logs", "performed_by_sub_admin_id", nothing_but_its_kind},
      {"sub_admin_logs", "sub_admin_username", line},
      {"sub_admin_logs", "action_type", line},
      {"sub_admin_logs", "details", free_words},

      {"tickets", "ticket_id", line},
      {"tickets", "username", line},
      reference("tickets", "sub_admin_id", "sub_admin"),
      {"tickets", "subject", line},
      {"tickets", "status",
       [](C c, V v) { return one_of(c, v.text, {"open", "in_progress", "closed"}); }},
      // A creation stores the priority and department it is given; their endpoints take the four
      // of each.
      {"tickets", "priority", line},
      {"tickets", "department", line},
      {"tickets", "closed_by", line},
      {"ticket_replies", "ticket_id", nullptr, Names::row_id, "tickets"},
      {"ticket_replies", "username", line},
      {"ticket_replies", "reply_type",
       [](C c, V v) { return one_of(c, v.text, {"user", "admin", "sub_admin"}); }},
      {"ticket_replies", "message", free_words},
      {"ticket_replies", "attachments", a_json_list},
      {"debug_snapshot", "source", [](C c, V v) { return one_of(c, v.text, {"panel", "scheduler"}); }},

      // The router: outbounds, load balancers, rules, mappings, relays and their totals.
      {"routing_node", "tag", [](C c, V v) { return plain_name(c, v.text, 50); }},
      {"routing_node", "type", line},
      {"routing_node", "config_json", [](C c, V v) { return json_object(c, v.text); }},
      {"routing_node", "server", line},
      {"routing_node", "port", [](C c, V v) { return within(c, v.whole, 0, PORT_MAX); }},
      {"routing_group", "name", [](C c, V v) { return plain_name(c, v.text, 50); }},
      {"routing_group", "node_tags_json", name_lists},
      {"routing_rule", "type",
       [](C c, V v) { return one_of(c, v.text, {"geosite", "domain_suffix", "ip_cidr"}); }},
      {"routing_rule", "value", line},
      {"routing_rule", "target", line},
      {"routing_rule", "sort_order", counter},
      reference("routing_mapping", "singbox_inbound_id", "singbox_inbound"),
      {"routing_mapping", "target", line},
      {"routing_range_mapping", "protocol",
       [](C c, V v) {
         return one_of(c, v.text, {"wireguard", "openvpn", "openvpn_tunnel", "l2tp", "cisco"});
       }},
      {"routing_range_mapping", "range_value", a_network},
      {"routing_range_mapping", "label", line},
      {"routing_range_mapping", "target", line},
      {"routing_relay", "name", [](C c, V v) { return plain_name(c, v.text, 50); }},
      {"routing_relay", "host", a_host},
      {"routing_relay", "ssh_port", a_port},
      {"routing_relay", "ssh_user", line},
      {"routing_relay", "ssh_password_enc", line},
      {"routing_relay", "status",
       [](C c, V v) {
         // The relay's own states; a tunnel of a relay has the shorter list further down, so
         // "installing" passes for routing_relay.status but not for routing_relay_tunnel.status.
         return one_of(c, v.text,
                       {"unknown", "reachable", "unreachable", "installing", "active", "error"});
       }},
      reference("routing_relay_tunnel", "relay_id", "routing_relay"),
      {"routing_relay_tunnel", "public_port", a_port},
      {"routing_relay_tunnel", "bridge_port", a_port},
      reference("routing_relay_tunnel", "singbox_inbound_id", "singbox_inbound"),
      {"routing_relay_tunnel", "status",
       [](C c, V v) { return one_of(c, v.text, {"building", "active", "error"}); }},
      {"routing_relay_tunnel", "last_log", free_words},
      {"routing_traffic_total", "source_key", line},
      {"routing_traffic_total", "total_dl", counter},
      {"routing_traffic_total", "total_ul", counter},
  };
  // The entries stand in the order written above, and whoever walks column_rules() meets them in
  // that order.
  return rules;
}

}  // namespace

// The span owns nothing; it views the static vector and may be kept, because that vector is
// neither changed nor rebuilt.
std::span<const ColumnRule> column_rules() {
  return registry();
}

// The pointer leads into the registry, so the caller must not delete it and has to test it for
// null before use.
const ColumnRule* column_rule(std::string_view table, std::string_view column) {
  // An index made on the first lookup, so that later ones need not walk the whole registry. The
  // key joins both names with a dot: the username of user is "user.username", that of sub_admin
  // "sub_admin.username".
  static const std::unordered_map<std::string, const ColumnRule*> by_name = [] {
    std::unordered_map<std::string, const ColumnRule*> made;
    // The loop must take each rule by reference: with a copy, the address stored below would be
    // that of a loop variable that ends with its turn.
    for (const ColumnRule& rule : registry()) {
      // emplace keeps the first entry of a key. A second rule for the same column would show up in
      // column_rules() but never be found here, so each column should have one entry.
      made.emplace(std::string(rule.table) + "." + std::string(rule.column), &rule);
    }
    return made;
  }();
  // Must join the names exactly as the index does. The match is exact, upper and lower case
  // included.
  auto found = by_name.find(std::string(table) + "." + std::string(column));
  return found == by_name.end() ? nullptr : found->second;
}

// Judges one value without its row, so only_when can't be applied here: user.l2tp_password is
// checked even if enable_l2tp is off, unless the caller tests that first.
Refusal check_column(std::string_view table, std::string_view column, const Stored& value) {
  const ColumnRule* rule = column_rule(table, column);
  // Two cases pass without a test: a column with no rule, such as a boolean, and a rule that only
  // references. A misspelt table or column name falls into the first case and passes silently.
  if (!rule || !rule->check) return std::nullopt;
  // Hands on the column name without its table, so a refusal names "username" and not
  // "user.username".
  return rule->check(column, value);
}

}  // namespace tarvo::rules
