#pragma once
// What the sub-admin management views show beside the listed sub-admins: each one's panel
// address (scheme, host name, port, and its own panel path or else the custom admin path) with
// its stored ports, the names of WireGuard instances and sing-box inbounds, the selectable
// servers and the names of the servers they hold that are not selectable now. Built once per
// request from one read of each table, the settings, the environment and the certificate folder.
// Only reads.
#include <cstdint>
#include <string>
#include <vector>

#include "base/pyjson.hpp"
#include "db/database.hpp"
#include "web/sub_admins/list.hpp"

namespace tarvo::web {

struct SubAdminLinkContext {
  // Every WireGuard instance's name to its display name (the name again when that is empty).
  pyjson::Json wg_instance_display_map = pyjson::Json::object();
  // Every sing-box inbound's tag to its type, and to its listen port.
  pyjson::Json singbox_inbound_type_map = pyjson::Json::object();
  pyjson::Json singbox_inbound_port_map = pyjson::Json::object();
  // subscription::get_all_selectable_servers, unchanged.
  pyjson::Json all_servers = pyjson::Json::array();
  // How many nodes all_servers leaves out because they are not online now.
  int64_t offline_nodes = 0;
  // Each server key that a listed sub-admin holds and all_servers lacks, to {name, reason}: the
  // label it had and why it is not offered now (subscription/server_key_names.hpp).
  pyjson::Json unlisted_servers = pyjson::Json::object();
  // By sub-admin id (as text), one per listed sub-admin: {url, is_custom, protocol, domain,
  // custom_panel_port, custom_sub_port}.
  pyjson::Json sub_admin_links = pyjson::Json::object();
};

// The links of `listed`. The scheme is https when the panel has its certificate pair or "live"
// holds an entry. The host is the sub-admin's reseller_panel domain (the last row read wins),
// else the first main_panel domain, else the newest certificate's common name, else
// `request_host` up to its first ":". The port is the sub-admin's panel_port when above 0, else
// PANEL_PORT as it is when set, else core::effective_panel_port (8090 when that fails); it is left
// out for http with "80" and https with "443". Then "/r/<panel path>" for a sub-admin with a
// panel path of its own (where its panel is), else "/<admin path>" when the custom admin path is
// on. A database failure, and a "live" that cannot be listed, throw.
SubAdminLinkContext sub_admin_link_context(db::UnitOfWork& uow, const pyjson::Json& settings,
                                           const std::string& request_host,
                                           const std::vector<ListedSubAdmin>& listed);

}  // namespace tarvo::web
