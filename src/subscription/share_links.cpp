#include "subscription/share_links.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "base/crypto.hpp"
#include "base/pyjson.hpp"
#include "base/pytext.hpp"
#include "http/urlcode.hpp"

namespace tarvo::subscription {
namespace {

using Query = std::vector<std::pair<std::string, std::string>>;

std::string text_of(const std::optional<std::string>& value) {
  return value.value_or("");
}

// The value, or `fallback` when it is empty or none.
std::string or_default(const std::optional<std::string>& value, std::string fallback) {
  return value && !value->empty() ? *value : std::move(fallback);
}

// The first non-blank piece of the comma-separated short ids.
std::optional<std::string> first_short_id(const std::optional<std::string>& short_ids) {
  const std::string all = text_of(short_ids);
  std::string_view rest = all;
  while (true) {
    const size_t comma = rest.find(',');
    std::string piece = pytext::strip(rest.substr(0, comma));
    if (!piece.empty()) return piece;
    if (comma == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(comma + 1);
  }
}

// Keys and values form-encoded ("+" for a space, "/" as %2F), in the order added.
std::string encode_query(const Query& query) {
  return http::url_encode(query, "");
}

// The user part of trojan and hysteria2 links: every byte but letters, digits and "-._~".
std::string encode_credential(std::string_view credential) {
  return http::url_quote(credential, "");
}

void add_transport_params(Query& q, const core::SingboxInbound& inbound,
                          const std::string& transport, std::string_view host) {
  const std::string path = text_of(inbound.transport_path);
  if (path.empty()) return;
  if (transport == "ws") {
    q.emplace_back("path", path);
    q.emplace_back("host", std::string(host));
  } else if (transport == "grpc") {
    q.emplace_back("serviceName", path);
  }
}

void add_reality_params(Query& q, const core::SingboxInbound& inbound, std::string_view host) {
  q.emplace_back("security", "reality");
  q.emplace_back("sni", or_default(inbound.reality_server_name, std::string(host)));
  q.emplace_back("pbk", text_of(inbound.reality_public_key));
  if (std::optional<std::string> sid = first_short_id(inbound.reality_short_ids)) {
    q.emplace_back("sid", *sid);
  }
  q.emplace_back("fp", "chrome");
}

std::string endpoint(std::string_view host, std::string_view port) {
  return std::string(host) + ":" + std::string(port);
}

std::string vless_link(const core::SingboxInbound& inbound, std::string_view credential,
                       std::string_view host, std::string_view port, const std::string& remark,
                       const std::string& transport, const std::string& security) {
  Query q{{"type", transport}};
  add_transport_params(q, inbound, transport, host);
  if (security == "tls") {
    q.emplace_back("security", "tls");
    q.emplace_back("sni", std::string(host));
  } else if (security == "reality") {
    add_reality_params(q, inbound, host);
  } else {
    q.emplace_back("security", "none");
  }
  if (transport == "tcp" && !text_of(inbound.flow).empty()) q.emplace_back("flow", *inbound.flow);
  return "vless://" + std::string(credential) + "@" + endpoint(host, port) + "?" + encode_query(q) +
         "#" + remark;
}

pyjson::Json text_or_null(const std::optional<std::string>& value) {
  return value ? pyjson::Json(*value) : pyjson::Json();
}

std::string vmess_link(const core::SingboxInbound& inbound, std::string_view credential,
                       std::string_view host, std::string_view port, std::string_view remark,
                       const std::string& transport, const std::string& security) {
  const std::string host_text(host);
  pyjson::Json config = pyjson::Json::object();
  config["v"] = "2";
  config["ps"] = std::string(remark);
  config["add"] = host_text;
  config["port"] = std::string(port);
  config["id"] = std::string(credential);
  config["aid"] = "0";
  config["scy"] = "auto";
  config["net"] = transport;
  config["type"] = "none";
  config["host"] = transport == "ws" ? host_text : "";
  config["path"] = transport == "ws" || transport == "grpc" ? text_or_null(inbound.transport_path)
                                                            : pyjson::Json("");
  config["tls"] = security == "tls" || security == "reality" ? "tls" : "";
  config["sni"] = security == "tls"       ? pyjson::Json(host_text)
                  : security == "reality" ? text_or_null(inbound.reality_server_name)
                                          : pyjson::Json("");
  return "vmess://" + crypto::b64encode(pyjson::dumps(config));
}

std::string trojan_link(const core::SingboxInbound& inbound, std::string_view credential,
                        std::string_view host, std::string_view port, const std::string& remark,
                        const std::string& transport, const std::string& security) {
  Query q{{"type", transport}};
  add_transport_params(q, inbound, transport, host);
  if (security == "reality") {
    add_reality_params(q, inbound, host);
  } else {
    q.emplace_back("security", security == "tls" ? "tls" : "none");
    q.emplace_back("sni", std::string(host));
  }
  return "trojan://" + encode_credential(credential) + "@" + endpoint(host, port) + "?" +
         encode_query(q) + "#" + remark;
}

std::string shadowsocks_link(const core::SingboxInbound& inbound, std::string_view credential,
                             std::string_view host, std::string_view port,
                             const std::string& remark) {
  std::string user =
      crypto::urlsafe_b64encode(std::string(SINGBOX_SHADOWSOCKS_METHOD) + ":" +
                                text_of(inbound.ss_server_key) + ":" + std::string(credential));
  while (!user.empty() && user.back() == '=') user.pop_back();
  return "ss://" + user + "@" + endpoint(host, port) + "#" + remark;
}

std::string hysteria2_link(const core::SingboxInbound& inbound, std::string_view credential,
                           std::string_view host, std::string_view port, const std::string& remark,
                           const std::string& security) {
  Query q{{"sni", std::string(host)}};
  const bool verified = security == "tls" && !text_of(inbound.tls_cert_path).empty();
  q.emplace_back("insecure", verified ? "0" : "1");
  if (inbound.hy2_up_mbps.value_or(0) != 0)
    q.emplace_back("up", std::to_string(*inbound.hy2_up_mbps));
  if (inbound.hy2_down_mbps.value_or(0) != 0) {
    q.emplace_back("down", std::to_string(*inbound.hy2_down_mbps));
  }
  if (!text_of(inbound.hy2_obfs_password).empty()) {
    q.emplace_back("obfs", "salamander");
    q.emplace_back("obfs-password", *inbound.hy2_obfs_password);
  }
  return "hysteria2://" + encode_credential(credential) + "@" + endpoint(host, port) + "?" +
         encode_query(q) + "#" + remark;
}

}  // namespace

std::string encode_remark(std::string_view remark) {
  return http::url_quote(remark, "/");
}

std::string build_share_link(const core::SingboxInbound& inbound, std::string_view credential,
                             std::string_view host, std::string_view port,
                             std::string_view remark) {
  const std::string fragment = encode_remark(remark);
  const std::string transport = or_default(inbound.transport, "tcp");
  const std::string security = inbound.security.empty() ? "none" : inbound.security;
  const std::string& type = inbound.type;
  if (type == "vless") {
    return vless_link(inbound, credential, host, port, fragment, transport, security);
  }
  if (type == "vmess")
    return vmess_link(inbound, credential, host, port, remark, transport, security);
  if (type == "trojan") {
    return trojan_link(inbound, credential, host, port, fragment, transport, security);
  }
  if (type == "shadowsocks") return shadowsocks_link(inbound, credential, host, port, fragment);
  if (type == "hysteria2")
    return hysteria2_link(inbound, credential, host, port, fragment, security);
  return "";
}

}  // namespace tarvo::subscription
