#pragma once
// Share links turned into sing-box outbounds for the router: one parser per scheme and the
// dispatch by the link's prefix. A parser never throws: a link it cannot read gives a failure
// text with the scheme's prefix ("Invalid VLESS link: ..."); a transport sing-box cannot carry
// gives its own text without one. Store an outbound's object as pyjson::dumps(outbound).
#include <string_view>

#include "router/share_link.hpp"

namespace tarvo::router {

// The failure text of a link of no known scheme.
inline constexpr std::string_view UNSUPPORTED_SHARE_LINK =
    "Unsupported link. Use vless://, vmess://, ss://, trojan://, hysteria2:// or tuic://";

ShareLinkResult routing_parse_vless(std::string_view url);
ShareLinkResult routing_parse_trojan(std::string_view url);
// Base64 of a JSON object after "vmess://"; never nothing.
ShareLinkResult routing_parse_vmess(std::string_view url);
// SIP002 or legacy form after "ss://" (not tested again); never nothing.
ShareLinkResult routing_parse_shadowsocks(std::string_view url);
// "hysteria2://" and "hy2://".
ShareLinkResult routing_parse_hysteria2(std::string_view url);
ShareLinkResult routing_parse_tuic(std::string_view url);

// The parser of the link's prefix (case-sensitive, untrimmed), its result unchanged; for any
// other text the failure UNSUPPORTED_SHARE_LINK. Never nothing.
ShareLinkResult routing_parse_node_link(std::string_view url);

}  // namespace tarvo::router
