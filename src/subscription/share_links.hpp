#pragma once
// The one-line share links ("vless://", "vmess://", "trojan://", "ss://", "hysteria2://") that
// a client app imports to reach one sing-box inbound through one endpoint. Every link of a real
// inbound is built here.
#include <string>
#include <string_view>

#include "core/model/servers.hpp"
#include "protocols/singbox/inbound_definition.hpp"

namespace tarvo::subscription {

// The only shadowsocks method the system's inbounds serve.
using singbox::SINGBOX_SHADOWSOCKS_METHOD;

// A label as a link's fragment: UTF-8 bytes percent-encoded, letters, digits and "-._~/" kept.
std::string encode_remark(std::string_view remark);

// Where a link's credential and endpoint are kept, as the refusal of one of their values names it.
struct ShareLinkRows {
  std::string credential_row = "the user";
  std::string credential_field = "credential";
  std::string endpoint_row = "the endpoint";
};

// The row and field of a user's credential for `inbound`: "user <name>", singbox_uuid for
// "vless" and "vmess", singbox_password otherwise; the endpoint row as given.
ShareLinkRows user_link_rows(const core::SingboxInbound& inbound, std::string_view username,
                             std::string endpoint_row);

// The link of `inbound` for one user and endpoint: `credential` is the user's singbox_uuid for
// "vless" and "vmess" inbounds and its singbox_password otherwise; `host` has no port; `port` is
// written as given; `remark` is the label the client shows. Empty text for an inbound type other
// than "vless", "vmess", "trojan", "shadowsocks" and "hysteria2". A credential, host or port that
// would break the link's line is refused (line_text::FieldRefused), naming it by `rows`; the
// remark and the query's values are percent-encoded and never do.
std::string build_share_link(const core::SingboxInbound& inbound, std::string_view credential,
                             std::string_view host, std::string_view port, std::string_view remark,
                             const ShareLinkRows& rows = {});

}  // namespace tarvo::subscription
