#include "subscription/share_links.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "base/crypto.hpp"
#include "base/line_field.hpp"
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

// What every link of one inbound, user and endpoint is built from.
struct Link {
  const core::SingboxInbound& inbound;
  std::string_view credential;
  std::string host;
  std::string_view port;
  std::string_view remark;
  std::string transport;  // "tcp" when the inbound names none
  std::string security;   // "none" when the inbound names none
};

// "<scheme>://<user>@<host>:<port>[?<query>]#<encoded remark>".
std::string uri(std::string_view scheme, std::string_view user, const Link& link,
                const Query* query) {
  return std::string(scheme) + "://" + std::string(user) + "@" + link.host + ":" +
         std::string(link.port) + (query ? "?" + encode_query(*query) : "") + "#" +
         encode_remark(link.remark);
}

// type, then the transport's own parameters (shared by vless and trojan).
Query transport_query(const Link& link) {
  Query q{{"type", link.transport}};
  const std::string path = text_of(link.inbound.transport_path);
  if (path.empty()) return q;
  if (link.transport == "ws") {
    q.emplace_back("path", path);
    q.emplace_back("host", link.host);
  } else if (link.transport == "grpc") {
    q.emplace_back("serviceName", path);
  }
  return q;
}

void add_reality_params(Query& q, const Link& link) {
  q.emplace_back("security", "reality");
  q.emplace_back("sni", or_default(link.inbound.reality_server_name, link.host));
  q.emplace_back("pbk", text_of(link.inbound.reality_public_key));
  if (std::optional<std::string> sid = first_short_id(link.inbound.reality_short_ids)) {
    q.emplace_back("sid", *sid);
  }
  q.emplace_back("fp", "chrome");
}

std::string vless_link(const Link& link) {
  Query q = transport_query(link);
  if (link.security == "tls") {
    q.emplace_back("security", "tls");
    q.emplace_back("sni", link.host);
  } else if (link.security == "reality") {
    add_reality_params(q, link);
  } else {
    q.emplace_back("security", "none");
  }
  const std::string flow = text_of(link.inbound.flow);
  if (link.transport == "tcp" && !flow.empty()) q.emplace_back("flow", flow);
  return uri("vless", link.credential, link, &q);
}

pyjson::Json text_or_null(const std::optional<std::string>& value) {
  return value ? pyjson::Json(*value) : pyjson::Json();
}

std::string vmess_link(const Link& link) {
  const bool ws = link.transport == "ws";
  pyjson::Json config = pyjson::Json::object();
  config["v"] = "2";
  config["ps"] = std::string(link.remark);
  config["add"] = link.host;
  config["port"] = std::string(link.port);
  config["id"] = std::string(link.credential);
  config["aid"] = "0";
  config["scy"] = "auto";
  config["net"] = link.transport;
  config["type"] = "none";
  config["host"] = ws ? link.host : "";
  config["path"] =
      ws || link.transport == "grpc" ? text_or_null(link.inbound.transport_path) : pyjson::Json("");
  config["tls"] = link.security == "tls" || link.security == "reality" ? "tls" : "";
  config["sni"] = link.security == "tls"       ? pyjson::Json(link.host)
                  : link.security == "reality" ? text_or_null(link.inbound.reality_server_name)
                                               : pyjson::Json("");
  return "vmess://" + crypto::b64encode(pyjson::dumps(config));
}

std::string trojan_link(const Link& link) {
  Query q = transport_query(link);
  if (link.security == "reality") {
    add_reality_params(q, link);
  } else {
    q.emplace_back("security", link.security == "tls" ? "tls" : "none");
    q.emplace_back("sni", link.host);
  }
  return uri("trojan", encode_credential(link.credential), link, &q);
}

std::string shadowsocks_link(const Link& link) {
  std::string user = crypto::urlsafe_b64encode(std::string(SINGBOX_SHADOWSOCKS_METHOD) + ":" +
                                               text_of(link.inbound.ss_server_key) + ":" +
                                               std::string(link.credential));
  while (!user.empty() && user.back() == '=') user.pop_back();
  return uri("ss", user, link, nullptr);
}

std::string hysteria2_link(const Link& link) {
  const core::SingboxInbound& inbound = link.inbound;
  Query q{{"sni", link.host}};
  const bool verified = link.security == "tls" && !text_of(inbound.tls_cert_path).empty();
  q.emplace_back("insecure", verified ? "0" : "1");
  if (inbound.hy2_up_mbps.value_or(0) != 0) {
    q.emplace_back("up", std::to_string(*inbound.hy2_up_mbps));
  }
  if (inbound.hy2_down_mbps.value_or(0) != 0) {
    q.emplace_back("down", std::to_string(*inbound.hy2_down_mbps));
  }
  if (!text_of(inbound.hy2_obfs_password).empty()) {
    q.emplace_back("obfs", "salamander");
    q.emplace_back("obfs-password", *inbound.hy2_obfs_password);
  }
  return uri("hysteria2", encode_credential(link.credential), link, &q);
}

}  // namespace

std::string encode_remark(std::string_view remark) {
  return http::url_quote(remark, "/");
}

ShareLinkRows user_link_rows(const core::SingboxInbound& inbound, std::string_view username,
                             std::string endpoint_row) {
  const bool by_uuid = inbound.type == "vless" || inbound.type == "vmess";
  return {line_text::row_name("user", username), by_uuid ? "singbox_uuid" : "singbox_password",
          std::move(endpoint_row)};
}

std::string build_share_link(const core::SingboxInbound& inbound, std::string_view credential,
                             std::string_view host, std::string_view port, std::string_view remark,
                             const ShareLinkRows& rows) {
  line_text::require_on_line(rows.credential_row, rows.credential_field, credential,
                             line_text::SHARE_LINK);
  line_text::require_on_line(rows.endpoint_row, "address", host, line_text::SHARE_LINK);
  line_text::require_on_line(rows.endpoint_row, "port", port, line_text::SHARE_LINK);
  const Link link{inbound,
                  credential,
                  std::string(host),
                  port,
                  remark,
                  or_default(inbound.transport, "tcp"),
                  inbound.security.empty() ? "none" : inbound.security};
  const std::string& type = inbound.type;
  if (type == "vless") return vless_link(link);
  if (type == "vmess") return vmess_link(link);
  if (type == "trojan") return trojan_link(link);
  if (type == "shadowsocks") return shadowsocks_link(link);
  if (type == "hysteria2") return hysteria2_link(link);
  return "";
}

}  // namespace tarvo::subscription
