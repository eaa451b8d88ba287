#pragma once
// A small populated panel for the merge tests, drawn from a seed: rows in every table the merge
// reads, each referring to its parents. Two panels drawn with overlapping `first` indexes share
// natural keys (a name, an address, a tag) on the overlap; their ids collide wherever both
// databases start counting at 1; `port_shift` makes one side's unique ports clash with other
// rows of the other side.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "base/pyjson.hpp"
#include "core/model/audit.hpp"
#include "core/model/router.hpp"
#include "core/model/servers.hpp"
#include "core/model/users.hpp"
#include "db/database.hpp"

namespace tarvo::testing {

struct PanelDraw {
  uint32_t seed = 38;
  int first = 0;          // index of the first object of each kind (names follow the index)
  int count = 3;          // objects of each kind
  int port_shift = 0;     // added to the unique port numbers
  bool users = true;      // users and what hangs on them
  bool dangling = false;  // references to rows that do not exist (SQLite keeps them)
  int users_per_sub_admin = 2;
  int logs_per_user = 2;
  std::string node_prefix = "10.38.0.";  // node addresses: the prefix and the index + 1
};

// A WireGuard key's text (the Base64 of 32 bytes) that begins with `seed`'s bytes.
inline std::string wireguard_key(const std::string& seed) {
  std::string bytes = seed;
  bytes.resize(32, '.');
  return crypto::b64encode(bytes);
}

// Fills the database (already holding the schema) in one unit of work.
inline void populate_panel(db::Database& database, const PanelDraw& d) {
  std::mt19937 rng(d.seed + static_cast<uint32_t>(d.first));
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  const db::DateTime t0{2025, 3, 1, 10, 0, 0, 0};
  db::UnitOfWork uow(database);
  std::vector<int64_t> sub_admins, nodes, tunnels, inbounds, users, tickets, relays;
  for (int k = 0; k < d.count; ++k) {
    const int i = d.first + k;
    const std::string n = std::to_string(i);
    core::Node node;
    node.name = "node" + n;
    node.ip_address = d.node_prefix + std::to_string(i + 1);
    node.ssh_password = "pw" + n;
    core::nodes().insert(uow, node);
    nodes.push_back(node.id);
    core::TunnelProfile tunnel;
    tunnel.server_type = "node";
    tunnel.node_id = static_cast<int>(node.id);
    tunnel.name = "tunnel" + n;
    tunnel.address = "t" + n + ".example";
    core::tunnel_profiles().insert(uow, tunnel);
    tunnels.push_back(tunnel.id);
  }
  for (int k = 0; k < d.count; ++k) {
    const int i = d.first + k;
    const std::string n = std::to_string(i);
    core::SubAdmin s;
    s.username = "reseller" + n;
    s.password_hash = "hash" + n;
    s.panel_path = "reseller-path" + n;
    s.panel_port = 9100 + i + d.port_shift;
    s.expiry_date = db::DateTime{2026, 1, 1 + i % 28, 0, 0, 0, 0};
    s.total_usage_quota_gb = 10.5 + i;
    s.total_data_used_bytes = 1010 * (i + 1);  // the sum of its daily usage row below
    const int64_t node = nodes[pick(static_cast<int>(nodes.size()))];
    const int64_t tunnel = tunnels[pick(static_cast<int>(tunnels.size()))];
    s.allowed_servers =
        pyjson::dumps(pyjson::Json::array({"main_config_0", "node_config_" + std::to_string(node),
                                           "node_tunnel_" + std::to_string(tunnel)}));
    core::sub_admins().insert(uow, s);
    sub_admins.push_back(s.id);

    core::WireGuardInstance wg;
    wg.name = "wg" + std::to_string(i + 2);
    wg.port = 51820 + i + 1;
    wg.subnet = "10.60." + n + ".0/24";
    core::wireguard_instances().insert(uow, wg);
    core::wireguard_servers().add(uow, wg.id, "main");
    core::wireguard_servers().add(uow, wg.id, "node_" + std::to_string(node));

    core::PortProtocol port;
    port.public_port = 1200 + i;
    port.protocol = "udp";
    port.management_port = 7506 + i + d.port_shift;
    core::port_protocols().insert(uow, port);
    core::port_servers().add(uow, port.id, "node_" + std::to_string(node));

    core::SingboxInbound in;
    in.tag = "in-" + n;
    in.type = "vless";
    in.listen_port = 20000 + i;
    core::singbox_inbounds().insert(uow, in);
    core::singbox_servers().add(uow, in.id, "main");
    inbounds.push_back(in.id);

    core::SSLDomain domain;
    domain.domain = "d" + n + ".example";
    if (k % 2 == 0) domain.sub_admin_id = s.id;
    core::ssl_domains().insert(uow, domain);

    core::SubAdminApiKey key;
    key.key = "key" + n;
    key.sub_admin_id = s.id;
    core::sub_admin_api_keys().insert(uow, key);

    core::SubAdminDailyUsage usage;
    usage.sub_admin_id = s.id;
    usage.usage_date = db::Date{2025, 3, 1 + k};
    usage.download_bytes = 1000 * (i + 1);
    usage.upload_bytes = 10 * (i + 1);
    core::sub_admin_daily_usages().insert(uow, usage);

    core::SubAdminLog slog;
    slog.sub_admin_username = s.username;
    slog.action_type = "login";
    slog.created_at = timeutil::add_seconds(t0, i);
    core::sub_admin_logs().insert(uow, slog);

    core::RoutingNode rn;
    rn.tag = "out-" + n;
    rn.type = "vless";
    rn.config_json = "{}";
    rn.server = "198.51.100." + std::to_string(i + 1);
    rn.port = 443;
    core::routing_nodes().insert(uow, rn);
    core::RoutingGroup group;
    group.name = "group" + n;
    group.node_tags_json = pyjson::dumps(pyjson::Json::array({rn.tag}));
    core::routing_groups().insert(uow, group);
    core::RoutingRule rule;
    rule.type = "domain_suffix";
    rule.value = "site" + n + ".example";
    rule.target = rn.tag;
    core::routing_rules().insert(uow, rule);
    core::RoutingMapping mapping;
    mapping.singbox_inbound_id = in.id;
    mapping.target = rn.tag;
    core::routing_mappings().insert(uow, mapping);
    core::RoutingRangeMapping range;
    range.protocol = "wireguard";
    range.range_value = "10.70." + n + ".0/24";
    range.target = rn.tag;
    core::routing_range_mappings().insert(uow, range);
    core::RoutingRelay relay;
    relay.name = "relay" + n;
    relay.host = "203.0.113." + std::to_string(i + 1);
    relay.ssh_password_enc = "token" + n;
    core::routing_relays().insert(uow, relay);
    core::RoutingRelayTunnel rt;
    rt.relay_id = relay.id;
    rt.public_port = 30000 + i;
    rt.singbox_inbound_id = in.id;
    core::routing_relay_tunnels().insert(uow, rt);
    core::RoutingTrafficTotal total;
    total.source_key = "inbound:" + std::to_string(in.id);
    total.total_dl = 5000 + i;
    core::routing_traffic_totals().insert(uow, total);

    core::DebugSnapshot snap;
    snap.created_at = timeutil::add_seconds(t0, 60 * i);
    snap.data = pyjson::dumps(pyjson::Json{{"z", i}, {"a", "x" + n}});
    core::debug_snapshots().insert(uow, snap);

    core::Ticket ticket;
    ticket.ticket_id = "TKT-" + n;
    ticket.username = "user" + n + "_0";
    ticket.sub_admin_id = s.id;
    ticket.subject = "help " + n;
    ticket.created_at = timeutil::add_seconds(t0, 3600 + i);
    core::tickets().insert(uow, ticket);
    for (int r = 0; r < 2; ++r) {
      core::TicketReply reply;
      reply.ticket_id = ticket.id;
      reply.username = ticket.username;
      reply.message = "reply " + std::to_string(r) + " to " + ticket.ticket_id;
      reply.created_at = timeutil::add_seconds(t0, 7200 + 10 * i + r);
      core::ticket_replies().insert(uow, reply);
    }

    if (!d.users) continue;
    for (int u = 0; u < d.users_per_sub_admin; ++u) {
      core::User user;
      user.username = "user" + n + "_" + std::to_string(u);
      // The first user of each index belongs to the main admin.
      if (u > 0) user.sub_admin_id = s.id;
      user.allowed_nodes = std::to_string(nodes[pick(static_cast<int>(nodes.size()))]);
      // Keys of their own form (the Base64 of 32 bytes), told apart by the user's index.
      user.wg1_private_key = wireguard_key("priv" + n + "_" + std::to_string(u));
      user.wg1_public_key = wireguard_key("pub" + n + "_" + std::to_string(u));
      user.wg1_ip = "10.8.0." + std::to_string(2 + i * 10 + u);
      user.download_bytes = int64_t{1} << (30 + u);
      user.expiry_date = db::DateTime{2026, 2, 1, 12, 30, 15, 250000};
      core::users().insert(uow, user);
      users.push_back(user.id);
      core::UserHwid device;
      device.user_id = user.id;
      device.hwid = "hw-" + user.username;
      device.device_os = "android";
      core::user_hwids().insert(uow, device);
      for (int l = 0; l < d.logs_per_user; ++l) {
        core::UserLog log;
        log.username = user.username;
        log.sub_admin_id = user.sub_admin_id;
        log.action_type = l == 0 ? "create" : "edit";
        log.performed_by = "admin";
        log.created_at = timeutil::add_seconds(t0, 100 * i + 10 * u + l);
        core::user_logs().insert(uow, log);
      }
    }
  }
  if (d.dangling) {
    // An owner, a device holder and a relay that are nowhere.
    db::execute(uow,
                "INSERT INTO sub_admin_api_key (key, sub_admin_id, is_active) VALUES ('orphan', "
                "9999, 1)");
    db::execute(uow, "INSERT INTO user_hwid (user_id, hwid) VALUES (9999, 'orphan-device')");
    db::execute(uow,
                "INSERT INTO \"user\" (username, sub_admin_id, enable_openvpn, enable_l2tp, "
                "enable_cisco, enable_wg1, enable_singbox) VALUES ('orphan-user', 9999, 1, 0, 0, "
                "0, 0)");
  }
  uow.commit();
}

}  // namespace tarvo::testing
