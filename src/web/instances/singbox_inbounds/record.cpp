#include "web/instances/singbox_inbounds/record.hpp"

#include <string>

#include "base/pyjson_optional.hpp"
#include "web/instances/wg_instances/record.hpp"

namespace tarvo::web {
using pyjson::Json;
using pyjson::stored;

Json singbox_inbound_to_dict(db::UnitOfWork& uow, const core::SingboxInbound& inbound,
                             bool include_servers) {
  Json view{{"id", inbound.id},
            {"tag", inbound.tag},
            {"type", inbound.type},
            {"listen_port", inbound.listen_port},
            {"transport", stored(inbound.transport)},
            {"transport_path", stored(inbound.transport_path)},
            {"security", inbound.security},
            {"tls_cert_path", stored(inbound.tls_cert_path)},
            {"tls_key_path", stored(inbound.tls_key_path)},
            {"reality_server_name", stored(inbound.reality_server_name)},
            {"reality_dest", stored(inbound.reality_dest)},
            {"reality_short_ids", stored(inbound.reality_short_ids)},
            {"reality_public_key", stored(inbound.reality_public_key)},
            {"flow", stored(inbound.flow)},
            {"hy2_up_mbps", stored(inbound.hy2_up_mbps)},
            {"hy2_down_mbps", stored(inbound.hy2_down_mbps)},
            {"hy2_obfs_password", stored(inbound.hy2_obfs_password)},
            {"hy2_masquerade_url", stored(inbound.hy2_masquerade_url)},
            {"is_active", stored(inbound.is_active)},
            {"is_default", stored(inbound.is_default)},
            {"display_name", stored(inbound.display_name)}};
  if (!include_servers) return view;
  Json servers = Json::array();
  Json display = Json::array();
  for (const std::string& server : core::singbox_servers().servers_of(uow, inbound.id)) {
    servers.push_back(server);
    display.push_back(resolve_server_identifier_name(uow, server));
  }
  view["servers"] = std::move(servers);
  view["servers_display"] = std::move(display);
  return view;
}

http::Response singbox_reply_with_inbound(db::Database& db, const core::SingboxInbound& inbound,
                                          const std::string& message, int status) {
  db::UnitOfWork uow(db);
  return http::Response::json(
      {{"success", true}, {"message", message}, {"inbound", singbox_inbound_to_dict(uow, inbound)}},
      status);
}

}  // namespace tarvo::web
