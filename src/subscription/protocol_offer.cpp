#include "subscription/protocol_offer.hpp"

#include <filesystem>
#include <string>
#include <system_error>

#include "base/paths.hpp"
#include "core/model/servers.hpp"
#include "core/settings.hpp"
#include "protocols/l2tp_cisco/ocserv_port.hpp"
#include "protocols/singbox/paths.hpp"
#include "protocols/wireguard/wg1/peers_store.hpp"

namespace tarvo::subscription {
namespace {

constexpr const char* XL2TPD_CONF = "/etc/xl2tpd/xl2tpd.conf";

bool exists(const char* path) {
  std::error_code ec;
  return std::filesystem::exists(paths::real(path), ec) && !ec;
}

// The tunnel-profile switch of each protocol, in settings and in the TunnelProfile rows.
const char* switch_key(Protocol protocol) {
  switch (protocol) {
    case Protocol::openvpn:
      return "show_openvpn";
    case Protocol::l2tp:
      return "show_l2tp";
    case Protocol::cisco:
      return "show_cisco";
    case Protocol::wireguard:
      return "show_wg1";
    case Protocol::singbox:
      return "show_singbox";
  }
  return "show_openvpn";
}

bool core::TunnelProfile::*switch_member(Protocol protocol) {
  switch (protocol) {
    case Protocol::openvpn:
      return &core::TunnelProfile::show_openvpn;
    case Protocol::l2tp:
      return &core::TunnelProfile::show_l2tp;
    case Protocol::cisco:
      return &core::TunnelProfile::show_cisco;
    case Protocol::wireguard:
      return &core::TunnelProfile::show_wg1;
    case Protocol::singbox:
      return &core::TunnelProfile::show_singbox;
  }
  return &core::TunnelProfile::show_openvpn;
}

bool allowed_by(const core::SubAdmin& owner, Protocol protocol) {
  switch (protocol) {
    case Protocol::openvpn:
      return owner.allow_openvpn;
    case Protocol::l2tp:
      return owner.allow_l2tp;
    case Protocol::cisco:
      return owner.allow_cisco;
    case Protocol::wireguard:
      return owner.allow_wg1;
    case Protocol::singbox:
      return owner.allow_singbox;
  }
  return false;
}

}  // namespace

bool ProtocolSet::has(Protocol protocol) const {
  switch (protocol) {
    case Protocol::openvpn:
      return openvpn;
    case Protocol::l2tp:
      return l2tp;
    case Protocol::cisco:
      return cisco;
    case Protocol::wireguard:
      return wireguard;
    case Protocol::singbox:
      return singbox;
  }
  return false;
}

void ProtocolSet::set(Protocol protocol, bool on) {
  switch (protocol) {
    case Protocol::openvpn:
      openvpn = on;
      break;
    case Protocol::l2tp:
      l2tp = on;
      break;
    case Protocol::cisco:
      cisco = on;
      break;
    case Protocol::wireguard:
      wireguard = on;
      break;
    case Protocol::singbox:
      singbox = on;
      break;
  }
}

ProtocolSet main_server_protocols() {
  return {.openvpn = true,
          .l2tp = exists(XL2TPD_CONF),
          .cisco = exists(l2tp_cisco::OCSERV_CONF),
          .wireguard = exists(wireguard::WG1_CONF) || exists(wireguard::WG1_BASE),
          .singbox = exists(singbox::SINGBOX_BINARY_PATH)};
}

EndpointRule protocol_rule(Protocol protocol, const ProtocolSet& main_runs) {
  const char* key = switch_key(protocol);
  bool core::TunnelProfile::*member = switch_member(protocol);
  return {
      .main_profile_shown = [key](const Json& p) { return profile_switch(p, key); },
      .node_profile_shown = [member](const core::TunnelProfile& p) { return p.*member; },
      .main_server = main_runs.has(protocol),
  };
}

ProtocolSet reachable_protocols(const EndpointWalk& walk, const ProtocolSet& main_runs) {
  ProtocolSet out;
  for (Protocol protocol : ALL_PROTOCOLS) {
    out.set(protocol, !walk.select(protocol_rule(protocol, main_runs)).empty());
  }
  return out;
}

ProtocolSet new_user_protocols(db::UnitOfWork& uow, const core::SubAdmin* owner,
                               const ProtocolSet& main_runs) {
  // The new user as the dialog would make it: owned by `owner`, free to use every online node.
  core::User user;
  if (owner) user.sub_admin_id = owner->id;
  std::string nodes;
  for (const core::Node& node :
       core::nodes().select(uow, "WHERE status = :s ORDER BY id", {{"s", std::string("online")}})) {
    nodes += (nodes.empty() ? "" : ",") + std::to_string(node.id);
  }
  user.allowed_nodes = nodes;
  EndpointWalk walk(uow, user);
  ProtocolSet out = reachable_protocols(walk, main_runs);
  if (owner) {
    for (Protocol protocol : ALL_PROTOCOLS) {
      out.set(protocol, out.has(protocol) && allowed_by(*owner, protocol));
    }
  }
  return out;
}

}  // namespace tarvo::subscription
