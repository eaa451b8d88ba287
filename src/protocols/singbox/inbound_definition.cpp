#include "protocols/singbox/inbound_definition.hpp"

#include <string>
#include <string_view>

#include "base/pytext.hpp"

namespace tarvo::singbox {
namespace {

const std::string& text_or_empty(const std::optional<std::string>& value) {
  static const std::string empty;
  return value ? *value : empty;
}

bool filled(const std::optional<std::string>& value) {
  return value && !value->empty();
}

bool filled(const std::optional<int>& value) {
  return value && *value != 0;
}

Json handshake(const std::string& dest) {
  size_t first = dest.find(':');
  size_t last = dest.rfind(':');
  Json port = SINGBOX_REALITY_DEFAULT_PORT;
  if (last != std::string::npos && last + 1 < dest.size()) {
    std::string_view written = std::string_view(dest).substr(last + 1);
    auto number = pytext::to_int(written);
    if (!number) {
      throw SingboxDefinitionError("invalid REALITY destination port " + pytext::repr_str(written));
    }
    port = *number;
  }
  return Json{{"server", dest.substr(0, first)}, {"server_port", std::move(port)}};
}

Json short_ids(const std::string& text) {
  return Json(pytext::split_stripped(text, ','));
}

Json head(const core::SingboxInbound& inbound, const std::string& type) {
  Json definition = Json::object();
  definition["type"] = type;
  definition["tag"] = inbound.tag;
  definition["listen"] = SINGBOX_INBOUND_LISTEN;
  definition["listen_port"] = inbound.listen_port;
  definition["users"] = Json::array();
  return definition;
}

Json hysteria2(const core::SingboxInbound& inbound) {
  Json definition = head(inbound, "hysteria2");
  definition["tls"] = Json{{"enabled", true},
                           {"certificate_path", text_or_empty(inbound.tls_cert_path)},
                           {"key_path", text_or_empty(inbound.tls_key_path)}};
  if (filled(inbound.hy2_up_mbps)) definition["up_mbps"] = *inbound.hy2_up_mbps;
  if (filled(inbound.hy2_down_mbps)) definition["down_mbps"] = *inbound.hy2_down_mbps;
  if (filled(inbound.hy2_obfs_password)) {
    definition["obfs"] = Json{{"type", "salamander"}, {"password", *inbound.hy2_obfs_password}};
  }
  if (filled(inbound.hy2_masquerade_url)) definition["masquerade"] = *inbound.hy2_masquerade_url;
  return definition;
}

Json transport(const std::string& type, const std::optional<std::string>& path) {
  Json object = Json{{"type", type}};
  if (filled(path)) {
    if (type == "ws") object["path"] = *path;
    if (type == "grpc") object["service_name"] = *path;
  }
  return object;
}

Json reality(const core::SingboxInbound& inbound) {
  Json settings = Json::object();
  settings["enabled"] = true;
  settings["handshake"] = handshake(text_or_empty(inbound.reality_dest));
  settings["private_key"] = text_or_empty(inbound.reality_private_key);
  settings["short_id"] = short_ids(text_or_empty(inbound.reality_short_ids));
  return Json{{"enabled", true},
              {"server_name", text_or_empty(inbound.reality_server_name)},
              {"reality", std::move(settings)}};
}

}  // namespace

Json singbox_inbound_definition(const core::SingboxInbound& inbound) {
  if (inbound.type == "hysteria2") return hysteria2(inbound);
  Json definition = head(inbound, inbound.type);
  if (inbound.type == "shadowsocks") {
    definition["method"] = SINGBOX_SHADOWSOCKS_METHOD;
    definition["password"] = text_or_empty(inbound.ss_server_key);
    return definition;
  }
  if (filled(inbound.transport) && *inbound.transport != "tcp") {
    definition["transport"] = transport(*inbound.transport, inbound.transport_path);
  }
  std::string security = inbound.security;
  if (inbound.type == "vmess" && security == "reality") security = "tls";
  if (security == "tls" && filled(inbound.tls_cert_path) && filled(inbound.tls_key_path)) {
    definition["tls"] = Json{{"enabled", true},
                             {"certificate_path", *inbound.tls_cert_path},
                             {"key_path", *inbound.tls_key_path}};
  } else if (security == "reality") {
    definition["tls"] = reality(inbound);
  }
  return definition;
}

}  // namespace tarvo::singbox
