#include "core/model/servers.hpp"

namespace tarvo::core {

using db::InsertDefault;

const db::Model<Node>& nodes() {
  static const db::Model<Node> m(node_table(),
                                 {
                                     {"name", &Node::name},
                                     {"ip_address", &Node::ip_address},
                                     {"ssh_password", &Node::ssh_password},
                                     {"openvpn_port", &Node::openvpn_port},
                                     {"protocol", &Node::protocol},
                                     {"status", &Node::status},
                                     {"last_checked", &Node::last_checked},
                                     {"wg_ip", &Node::wg_ip},
                                     {"wg_public_key", &Node::wg_public_key},
                                     {"show_main_config", &Node::show_main_config},
                                     {"display_order", &Node::display_order},
                                     {"communication_method", &Node::communication_method},
                                     {"cisco_port", &Node::cisco_port},
                                     {"wg1_port", &Node::wg1_port},
                                     {"wg1_public_key", &Node::wg1_public_key},
                                     {"wg1_dns", &Node::wg1_dns},
                                     {"wg1_mtu", &Node::wg1_mtu},
                                     {"wg1_allowed_ips", &Node::wg1_allowed_ips},
                                     {"openvpn_display_name", &Node::openvpn_display_name},
                                     {"wg1_display_name", &Node::wg1_display_name},
                                     {"agent_secret", &Node::agent_secret},
                                 },
                                 &Node::id);
  return m;
}

const db::Model<TunnelProfile>& tunnel_profiles() {
  using P = TunnelProfile;
  static const db::Model<P> m(tunnel_profile_table(),
                              {
                                  {"server_type", &P::server_type},
                                  {"node_id", &P::node_id},
                                  {"name", &P::name},
                                  {"address", &P::address},
                                  {"visible", &P::visible},
                                  {"show_openvpn", &P::show_openvpn},
                                  {"show_cisco", &P::show_cisco},
                                  {"show_l2tp", &P::show_l2tp},
                                  {"show_wg1", &P::show_wg1},
                                  {"allowed_wg_instances", &P::allowed_wg_instances},
                                  {"allowed_openvpn_ports", &P::allowed_openvpn_ports},
                                  {"show_singbox", &P::show_singbox},
                                  {"allowed_singbox_inbounds", &P::allowed_singbox_inbounds},
                              },
                              &P::id);
  return m;
}

const db::Model<PortProtocol>& port_protocols() {
  using P = PortProtocol;
  static const db::Model<P> m(port_protocol_table(),
                              {
                                  {"public_port", &P::public_port},
                                  {"protocol", &P::protocol},
                                  {"management_port", &P::management_port},
                                  {"is_active", &P::is_active},
                                  {"created_at", &P::created_at, InsertDefault::now_local},
                                  {"display_name", &P::display_name},
                              },
                              &P::id);
  return m;
}

const db::Model<WireGuardInstance>& wireguard_instances() {
  using W = WireGuardInstance;
  static const db::Model<W> m(wireguard_instance_table(),
                              {
                                  {"name", &W::name},
                                  {"port", &W::port},
                                  {"subnet", &W::subnet},
                                  {"is_active", &W::is_active},
                                  {"is_default", &W::is_default},
                                  {"display_name", &W::display_name},
                                  {"created_at", &W::created_at, InsertDefault::now_local},
                                  {"dns", &W::dns},
                                  {"mtu", &W::mtu},
                                  {"allowed_ips", &W::allowed_ips},
                                  {"keepalive", &W::keepalive},
                              },
                              &W::id);
  return m;
}

const db::Model<WgServerIdentity>& wg_server_identities() {
  using W = WgServerIdentity;
  static const db::Model<W> m(wg_server_identity_table(),
                              {
                                  {"node_id", &W::node_id},
                                  {"ip_address", &W::ip_address},
                                  {"iface", &W::iface},
                                  {"private_key", &W::private_key},
                                  {"public_key", &W::public_key},
                                  {"origin", &W::origin},
                                  {"applied_at", &W::applied_at},
                                  {"created_at", &W::created_at, InsertDefault::now_local},
                                  {"updated_at", &W::updated_at, InsertDefault::now_local, true},
                              },
                              &W::id);
  return m;
}

const db::Model<SingboxInbound>& singbox_inbounds() {
  using S = SingboxInbound;
  static const db::Model<S> m(singbox_inbound_table(),
                              {
                                  {"tag", &S::tag},
                                  {"type", &S::type},
                                  {"listen_port", &S::listen_port},
                                  {"transport", &S::transport},
                                  {"transport_path", &S::transport_path},
                                  {"security", &S::security},
                                  {"tls_cert_path", &S::tls_cert_path},
                                  {"tls_key_path", &S::tls_key_path},
                                  {"reality_private_key", &S::reality_private_key},
                                  {"reality_public_key", &S::reality_public_key},
                                  {"reality_short_ids", &S::reality_short_ids},
                                  {"reality_server_name", &S::reality_server_name},
                                  {"reality_dest", &S::reality_dest},
                                  {"ss_server_key", &S::ss_server_key},
                                  {"flow", &S::flow},
                                  {"hy2_up_mbps", &S::hy2_up_mbps},
                                  {"hy2_down_mbps", &S::hy2_down_mbps},
                                  {"hy2_obfs_password", &S::hy2_obfs_password},
                                  {"hy2_masquerade_url", &S::hy2_masquerade_url},
                                  {"is_active", &S::is_active},
                                  {"is_default", &S::is_default},
                                  {"display_name", &S::display_name},
                                  {"created_at", &S::created_at, InsertDefault::now_local},
                              },
                              &S::id);
  return m;
}

// ---- Relations ----

std::vector<TunnelProfile> node_tunnel_profiles(db::UnitOfWork& uow, int64_t node_id) {
  return tunnel_profiles().select(uow, "WHERE node_id = :n ORDER BY id", {{"n", node_id}});
}

std::optional<Node> profile_node(db::UnitOfWork& uow, const TunnelProfile& profile) {
  if (!profile.node_id) return std::nullopt;
  return nodes().get(uow, *profile.node_id);
}

void delete_node(db::UnitOfWork& uow, int64_t node_id) {
  db::execute(uow, "DELETE FROM tunnel_profile WHERE node_id = :n", {{"n", node_id}});
  nodes().remove(uow, node_id);
}

void delete_singbox_inbound(db::UnitOfWork& uow, int64_t inbound_id) {
  db::execute(uow, "DELETE FROM routing_mapping WHERE singbox_inbound_id = :i",
              {{"i", inbound_id}});
  singbox_inbounds().remove(uow, inbound_id);
}

// ---- Derived values and text forms ----

std::string config_file_name(const PortProtocol& port) {
  return "server-" + std::to_string(port.public_port) + "-" + port.protocol + ".conf";
}

std::string service_name(const PortProtocol& port) {
  std::string base = config_file_name(port);
  const std::string suffix = ".conf";
  for (auto pos = base.find(suffix); pos != std::string::npos; pos = base.find(suffix, pos)) {
    base.erase(pos, suffix.size());
  }
  return "openvpn-server@" + base + ".service";
}

std::string repr(const TunnelProfile& profile) {
  return "<TunnelProfile " + profile.name + ">";
}

std::string repr(const PortProtocol& port) {
  return "<PortProtocol " + std::to_string(port.public_port) + "/" + port.protocol + " on mgmt " +
         std::to_string(port.management_port) + ">";
}

std::string repr(const WireGuardInstance& instance) {
  return "<WireGuardInstance " + instance.name + ">";
}

std::string repr(const SingboxInbound& inbound) {
  return "<SingboxInbound " + inbound.tag + " (" + inbound.type + ")>";
}

// ---- Server assignments ----

void ServerAssociation::add(db::UnitOfWork& uow, int64_t object_id,
                            const std::string& server) const {
  db::execute(
      uow,
      "INSERT INTO " + table_.name + " (" + object_column_ + ", server_identifier) VALUES (:o, :s)",
      {{"o", object_id}, {"s", server}});
}

void ServerAssociation::remove(db::UnitOfWork& uow, int64_t object_id,
                               const std::string& server) const {
  db::execute(uow,
              "DELETE FROM " + table_.name + " WHERE " + object_column_ +
                  " = :o AND server_identifier = :s",
              {{"o", object_id}, {"s", server}});
}

void ServerAssociation::remove_object(db::UnitOfWork& uow, int64_t object_id) const {
  db::execute(uow, "DELETE FROM " + table_.name + " WHERE " + object_column_ + " = :o",
              {{"o", object_id}});
}

void ServerAssociation::remove_server(db::UnitOfWork& uow, const std::string& server) const {
  db::execute(uow, "DELETE FROM " + table_.name + " WHERE server_identifier = :s", {{"s", server}});
}

std::vector<std::string> ServerAssociation::servers_of(db::UnitOfWork& uow,
                                                       int64_t object_id) const {
  std::vector<std::string> out;
  for (const auto& row : db::query(uow,
                                   "SELECT server_identifier FROM " + table_.name + " WHERE " +
                                       object_column_ + " = :o ORDER BY server_identifier",
                                   {{"o", object_id}})) {
    out.push_back(row["server_identifier"].value_or(""));
  }
  return out;
}

std::vector<int64_t> ServerAssociation::objects_on(db::UnitOfWork& uow,
                                                   const std::string& server) const {
  std::vector<int64_t> out;
  for (const auto& row : db::query(uow,
                                   "SELECT " + object_column_ + " AS o FROM " + table_.name +
                                       " WHERE server_identifier = :s ORDER BY " + object_column_,
                                   {{"s", server}})) {
    if (auto id = row.integer("o")) out.push_back(*id);
  }
  return out;
}

const ServerAssociation& port_servers() {
  static const ServerAssociation a(port_server_association_table(), "port_id");
  return a;
}

const ServerAssociation& wireguard_servers() {
  static const ServerAssociation a(wireguard_server_association_table(), "instance_id");
  return a;
}

const ServerAssociation& singbox_servers() {
  static const ServerAssociation a(singbox_server_association_table(), "inbound_id");
  return a;
}

}  // namespace tarvo::core
