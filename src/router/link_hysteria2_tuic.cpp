// Hysteria2 ("hysteria2://", "hy2://") and TUIC links: URL-shaped, each with a TLS member of its
// own that is always present ("insecure" before "alpn", no uTLS or REALITY).
#include "base/pytext.hpp"
#include "router/share_links.hpp"

namespace tarvo::router {
namespace {

using pyjson::Json;

// A missing parameter and one holding only blanks both come back as empty text, so callers need
// just one empty() test to leave the member out.
std::string trimmed(const QueryMap& qs, std::string_view name) {
  return pytext::strip(query_first_or(qs, name, ""));
}

// The caller looks up the insecure flag and hands it over as a pointer, because the two link types
// read it under different names; null means the link has none.
Json tls_of(const SplitLink& link, const QueryMap& qs, const std::string* insecure) {
  Json tls = Json::object();
  tls["enabled"] = true;
  const std::string* sni = query_first(qs, "sni");
  // A present "sni" is taken as it stands, and the link's host stands in only when the parameter
  // is absent.
  tls["server_name"] = sni ? Json(*sni) : text_or_null(link.host);
  const std::string flag = insecure ? pytext::lower(pytext::strip(*insecure)) : "";
  // The flag is stripped and lowercased first, so " True " counts as "true". Any other value, such
  // as "0" or "yes", leaves the member out instead of writing false.
  if (flag == "1" || flag == "true") tls["insecure"] = true;
  const std::string alpn = trimmed(qs, "alpn");
  if (!alpn.empty()) tls["alpn"] = alpn_list(alpn);
  return tls;
}

// The leading members shared by both objects.
Json start(const char* type, const std::string& tag, const SplitLink& link) {
  Json outbound = Json::object();
  outbound["type"] = type;
  outbound["tag"] = tag;
  outbound["server"] = text_or_null(link.host);
  outbound["server_port"] = link.port_or_443();
  return outbound;
}

}  // namespace

ShareLinkResult routing_parse_hysteria2(std::string_view url) {
  try {
    const SplitLink link = split_share_link(url);
    // An empty result means the link is of another type, which is distinct from a failure: that
    // one is for a link of this type that can't be read.
    if (link.scheme != "hysteria2" && link.scheme != "hy2") return std::monostate{};
    const QueryMap qs = read_query(link.query);
    std::string tag = share_link_tag(link.fragment, "hysteria2-");
    Json outbound = start("hysteria2", tag, link);
    outbound["password"] = percent_decode(link.user.value_or(""));
    outbound["tls"] = tls_of(link, qs, query_first(qs, "insecure"));
    const std::string obfs = trimmed(qs, "obfs");
    // The obfs object is written only when a type is named; a type without "obfs-password" gets an
    // empty password.
    if (!obfs.empty()) {
      outbound["obfs"] = {{"type", obfs},
                          {"password", percent_decode(query_first_or(qs, "obfs-password", ""))}};
    }
    for (auto [name, member] : {std::pair{"up", "up_mbps"}, std::pair{"down", "down_mbps"}}) {
      const std::string raw = trimmed(qs, name);
      // Text that is not all digits, such as "100 mbps", is skipped and the link still parses
      // without that limit. Digits that don't convert to a number instead fail the whole link
      // below.
      if (!pytext::isdigit(raw)) continue;
      const std::optional<int64_t> mbps = pytext::to_int(raw);
      if (!mbps) throw ShareLinkError(std::string(name) + " is not a usable number");
      outbound[member] = *mbps;
    }
    return ShareLinkOutbound{std::move(tag), std::move(outbound)};
  } catch (const std::exception& e) {
    return ShareLinkFailure{std::string("Invalid Hysteria2 link: ") + e.what()};
  }
}

ShareLinkResult routing_parse_tuic(std::string_view url) {
  try {
    const SplitLink link = split_share_link(url);
    if (link.scheme != "tuic") return std::monostate{};
    const QueryMap qs = read_query(link.query);
    std::string tag = share_link_tag(link.fragment, "tuic-");
    Json outbound = start("tuic", tag, link);
    outbound["uuid"] = percent_decode(link.user.value_or(""));
    outbound["password"] = percent_decode(link.password.value_or(""));
    const std::string congestion = trimmed(qs, "congestion_control");
    if (!congestion.empty()) outbound["congestion_control"] = congestion;
    const std::string udp_mode = trimmed(qs, "udp_relay_mode");
    if (!udp_mode.empty()) outbound["udp_relay_mode"] = udp_mode;
    const std::string* insecure = query_first(qs, "allow_insecure");
    // "allow_insecure" wins whenever it is present, whatever its value: with allow_insecure=0 and
    // insecure=1 the flag read is "0", so "insecure" isn't written.
    outbound["tls"] = tls_of(link, qs, insecure ? insecure : query_first(qs, "insecure"));
    return ShareLinkOutbound{std::move(tag), std::move(outbound)};
  } catch (const std::exception& e) {
    return ShareLinkFailure{std::string("Invalid TUIC link: ") + e.what()};
  }
}

}  // namespace tarvo::router
