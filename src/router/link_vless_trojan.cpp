// VLESS and Trojan links: URL-shaped, with the transport and TLS options in the query.
#include "router/share_links.hpp"

namespace tarvo::router {
namespace {

using pyjson::Json;

enum class Kind { Vless, Trojan };

// Both link types share this path; kind picks the scheme, the credential member, the default
// security and the error prefix.
ShareLinkResult parse(std::string_view url, Kind kind) {
  const bool vless = kind == Kind::Vless;
  const std::string prefix = vless ? "Invalid VLESS link: " : "Invalid Trojan link: ";
  try {
    const SplitLink link = split_share_link(url);
    if (link.scheme != (vless ? "vless" : "trojan")) return std::monostate{};
    const QueryMap qs = read_query(link.query);
    std::string tag = share_link_tag(link.fragment, vless ? "vless-" : "trojan-");
    Json outbound = Json::object();
    outbound["type"] = vless ? "vless" : "trojan";
    outbound["tag"] = tag;
    outbound["server"] = text_or_null(link.host);
    outbound["server_port"] = link.port_or_443();
    if (vless) {
      // VLESS carries its identifier in the user part and gets it through text_or_null, while
      // Trojan's user part is a password, percent-decoded and empty when missing.
      outbound["uuid"] = text_or_null(link.user);
    } else {
      outbound["password"] = percent_decode(link.user.value_or(""));
    }
    const std::string net = query_first_or(qs, "type", "tcp");
    TransportRead transport = routing_transport_from_qs(net, qs, link.host);
    // The transport reader's own message is passed on without the prefix that exceptions get
    // below.
    if (transport.failure) return ShareLinkFailure{*transport.failure};
    if (transport.transport) outbound["transport"] = std::move(*transport.transport);
    if (vless) {
      const std::string flow = query_first_or(qs, "flow", "");
      if (!flow.empty()) outbound["flow"] = flow;
    }
    // Without a "security" parameter Trojan counts as "tls", while VLESS passes empty text on.
    const std::string sec = query_first_or(qs, "security", vless ? "" : "tls");
    // The server name is "sni" if present, else the "host" parameter, else the link's own host.
    std::optional<std::string> sni = link.host;
    if (const std::string* value = query_first(qs, "sni")) {
      sni = *value;
    } else if (const std::string* host = query_first(qs, "host")) {
      sni = *host;
    }
    // This runs after the transport step because net also decides the last argument: always true
    // for Trojan, and for VLESS only when the transport is "quic".
    routing_apply_tls_from_qs(outbound, qs, sni, sec, vless ? net == "quic" : true);
    return ShareLinkOutbound{std::move(tag), std::move(outbound)};
  } catch (const std::exception& e) {
    return ShareLinkFailure{prefix + e.what()};
  }
}

}  // namespace

ShareLinkResult routing_parse_vless(std::string_view url) {
  return parse(url, Kind::Vless);
}

ShareLinkResult routing_parse_trojan(std::string_view url) {
  return parse(url, Kind::Trojan);
}

}  // namespace tarvo::router
