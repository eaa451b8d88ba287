#include "router/share_links.hpp"

namespace tarvo::router {

ShareLinkResult routing_parse_node_link(std::string_view url) {
  if (url.starts_with("vless://")) return routing_parse_vless(url);
  if (url.starts_with("vmess://")) return routing_parse_vmess(url);
  if (url.starts_with("ss://")) return routing_parse_shadowsocks(url);
  if (url.starts_with("trojan://")) return routing_parse_trojan(url);
  if (url.starts_with("hysteria2://") || url.starts_with("hy2://")) {
    return routing_parse_hysteria2(url);
  }
  if (url.starts_with("tuic://")) return routing_parse_tuic(url);
  return ShareLinkFailure{std::string(UNSUPPORTED_SHARE_LINK)};
}

}  // namespace tarvo::router
