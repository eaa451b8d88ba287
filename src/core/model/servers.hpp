#pragma once
// The servers of the cluster and the protocol instances that run on them: nodes and their tunnel
// profiles, the extra OpenVPN instances, the WireGuard instances and server key pairs, the
// panel's sing-box inbounds, and the three tables that say which servers ("main" or
// "node_<id>") host each instance. Constant defaults are the member initialisers below; the
// time stamps are filled in on insert by the model layer.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/model.hpp"

namespace tarvo::core {

struct Node {
  int64_t id = 0;
  std::string name{};
  std::string ip_address{};
  std::string ssh_password{};
  std::string openvpn_port = "1194";
  std::string protocol = "udp";
  std::optional<std::string> status = "offline";
  std::optional<db::DateTime> last_checked{};
  std::optional<std::string> wg_ip{};
  std::optional<std::string> wg_public_key{};
  bool show_main_config = true;
  int display_order = 0;
  std::string communication_method = "wireguard";
  std::optional<int> cisco_port{};
  std::optional<int> wg1_port{};
  std::optional<std::string> wg1_public_key{};
  std::optional<std::string> wg1_dns{};
  std::optional<int> wg1_mtu{};
  std::optional<std::string> wg1_allowed_ips{};
  std::optional<std::string> openvpn_display_name{};
  std::optional<std::string> wg1_display_name{};
  // The node's own secret, under which every request to its agent is signed (64 hex digits);
  // nothing for a node set up before secrets existed, whose agent is checked by address alone.
  // Never logged, shown or exported.
  std::optional<std::string> agent_secret{};
};

struct TunnelProfile {
  int64_t id = 0;
  std::string server_type = "main";
  std::optional<int> node_id{};
  std::string name{};
  std::string address{};
  std::optional<bool> visible = true;  // NULL counts as visible
  bool show_openvpn = true;
  bool show_cisco = true;
  bool show_l2tp = true;
  bool show_wg1 = true;
  std::optional<std::string> allowed_wg_instances{};   // JSON list of instance names
  std::optional<std::string> allowed_openvpn_ports{};  // JSON list: 0 or PortProtocol ids
  bool show_singbox = true;
  std::optional<std::string> allowed_singbox_inbounds{};  // JSON list of inbound tags
};

struct PortProtocol {
  int64_t id = 0;
  int public_port = 0;
  std::string protocol{};  // "udp" or "tcp"
  int management_port = 0;
  bool is_active = true;
  std::optional<db::DateTime> created_at{};  // local time of the insert
  std::optional<std::string> display_name{};
};

struct WireGuardInstance {
  int64_t id = 0;
  std::string name{};
  int port = 0;
  std::string subnet{};
  std::optional<bool> is_active = true;
  std::optional<bool> is_default = false;
  std::optional<std::string> display_name{};
  std::optional<db::DateTime> created_at{};  // local time of the insert
  std::optional<std::string> dns{};
  std::optional<int> mtu{};
  std::optional<std::string> allowed_ips{};
  std::optional<int> keepalive{};
};

struct WgServerIdentity {
  int64_t id = 0;
  std::optional<int> node_id{};
  std::optional<std::string> ip_address{};
  std::string iface{};
  std::string private_key{};
  std::string public_key{};
  std::optional<std::string> origin{};  // "shared" or "adopted"
  std::optional<db::DateTime> applied_at{};
  std::optional<db::DateTime> created_at{};  // local time of the insert
  std::optional<db::DateTime> updated_at{};  // local time of the insert and of every update
};

struct SingboxInbound {
  int64_t id = 0;
  std::string tag{};
  std::string type{};
  int listen_port = 0;
  std::optional<std::string> transport{};
  std::optional<std::string> transport_path{};
  std::string security = "none";
  std::optional<std::string> tls_cert_path{};
  std::optional<std::string> tls_key_path{};
  std::optional<std::string> reality_private_key{};
  std::optional<std::string> reality_public_key{};
  std::optional<std::string> reality_short_ids{};  // comma-separated
  std::optional<std::string> reality_server_name{};
  std::optional<std::string> reality_dest{};
  std::optional<std::string> ss_server_key{};
  std::optional<std::string> flow{};
  std::optional<int> hy2_up_mbps{};
  std::optional<int> hy2_down_mbps{};
  std::optional<std::string> hy2_obfs_password{};
  std::optional<std::string> hy2_masquerade_url{};
  std::optional<bool> is_active = true;
  std::optional<bool> is_default = false;
  std::optional<std::string> display_name{};
  std::optional<db::DateTime> created_at{};  // local time of the insert
};

// ---- Tables ----

const db::Table& node_table();
const db::Table& tunnel_profile_table();
const db::Table& port_protocol_table();
const db::Table& port_server_association_table();
const db::Table& wireguard_instance_table();
const db::Table& wireguard_server_association_table();
const db::Table& wg_server_identity_table();
const db::Table& singbox_inbound_table();
const db::Table& singbox_server_association_table();

// Every table of this group, for the general table creation.
std::vector<const db::Table*> server_tables();

// ---- Models ----

const db::Model<Node>& nodes();
const db::Model<TunnelProfile>& tunnel_profiles();
const db::Model<PortProtocol>& port_protocols();
const db::Model<WireGuardInstance>& wireguard_instances();
const db::Model<WgServerIdentity>& wg_server_identities();
const db::Model<SingboxInbound>& singbox_inbounds();

// The tunnel profiles of a node, by id.
std::vector<TunnelProfile> node_tunnel_profiles(db::UnitOfWork& uow, int64_t node_id);
// The node of a profile, or nothing.
std::optional<Node> profile_node(db::UnitOfWork& uow, const TunnelProfile& profile);
// Deletes a node together with its tunnel profiles.
void delete_node(db::UnitOfWork& uow, int64_t node_id);
// Deletes a sing-box inbound together with its routing mapping (table routing_mapping).
void delete_singbox_inbound(db::UnitOfWork& uow, int64_t inbound_id);

// "server-<public_port>-<protocol>.conf"
std::string config_file_name(const PortProtocol& port);
// "openvpn-server@<config_file_name without .conf>.service"
std::string service_name(const PortProtocol& port);

// Text forms for logs: "<TunnelProfile Office>", "<PortProtocol 1195/udp on mgmt 11195>",
// "<WireGuardInstance wg2>", "<SingboxInbound in-1 (vless)>".
std::string repr(const TunnelProfile& profile);
std::string repr(const PortProtocol& port);
std::string repr(const WireGuardInstance& instance);
std::string repr(const SingboxInbound& inbound);

// ---- Server assignments ----

// One of the tables that tie an instance to the servers that host it.
class ServerAssociation {
 public:
  ServerAssociation(const db::Table& table, std::string object_column)
      : table_(table), object_column_(std::move(object_column)) {}

  const db::Table& table() const { return table_; }
  // Adds the pair; a pair that exists already is refused by the key.
  void add(db::UnitOfWork& uow, int64_t object_id, const std::string& server) const;
  // Deletes the one pair (that there is none is no error).
  void remove(db::UnitOfWork& uow, int64_t object_id, const std::string& server) const;
  // Deletes every pair of the object, or of the server.
  void remove_object(db::UnitOfWork& uow, int64_t object_id) const;
  void remove_server(db::UnitOfWork& uow, const std::string& server) const;
  // The servers of an object, and the objects of a server, in ascending order.
  std::vector<std::string> servers_of(db::UnitOfWork& uow, int64_t object_id) const;
  std::vector<int64_t> objects_on(db::UnitOfWork& uow, const std::string& server) const;

 private:
  const db::Table& table_;
  std::string object_column_;
};

const ServerAssociation& port_servers();       // port_server_association (port_id)
const ServerAssociation& wireguard_servers();  // wireguard_server_association (instance_id)
const ServerAssociation& singbox_servers();    // singbox_server_association (inbound_id)

}  // namespace tarvo::core
