// The transport and TLS options of VLESS and Trojan links, read from their query.
#include "base/pytext.hpp"
#include "router/share_link.hpp"

namespace tarvo::router {

using pyjson::Json;

TransportRead routing_transport_from_qs(std::string_view net, const QueryMap& qs,
                                        const std::optional<std::string>& host_fallback) {
  if (net == "kcp" || net == "mkcp" || net == "xhttp" || net == "splithttp") {
    return {std::nullopt, std::string(net) + " transport is not supported by sing-box"};
  }
  if ((net == "tcp" || net == "none" || net.empty()) &&
      query_first_or(qs, "headerType", "") == "http") {
    return {std::nullopt,
            "tcp + HTTP header camouflage (headerType=http) is not supported by sing-box"};
  }
  std::optional<std::string> host = host_fallback;
  if (const std::string* value = query_first(qs, "host")) {
    host = *value;
  } else if (const std::string* sni = query_first(qs, "sni")) {
    host = *sni;
  }
  const bool has_host = host && !host->empty();
  std::string path = query_first_or(qs, "path", "");
  if (path.empty()) path = "/";

  Json transport = Json::object();
  if (net == "ws") {
    transport["type"] = "ws";
    transport["path"] = path;
    transport["headers"] = has_host ? Json{{"Host", *host}} : Json::object();
  } else if (net == "grpc") {
    transport["type"] = "grpc";
    transport["service_name"] = query_first_or(qs, "serviceName", "");
  } else if (net == "http" || net == "h2") {
    transport["type"] = "http";
    transport["host"] = has_host ? Json::array({*host}) : Json::array();
    transport["path"] = path;
  } else if (net == "httpupgrade") {
    transport["type"] = "httpupgrade";
    transport["host"] = text_or_null(host);
    transport["path"] = path;
  } else if (net == "quic") {
    transport["type"] = "quic";
  } else {
    return {};
  }
  return {std::move(transport), std::nullopt};
}

void routing_apply_tls_from_qs(Json& outbound, const QueryMap& qs,
                               const std::optional<std::string>& sni, std::string_view sec,
                               bool force_tls) {
  if (sec != "tls" && sec != "reality" && !force_tls) return;
  Json tls = Json::object();
  tls["enabled"] = true;
  tls["server_name"] = text_or_null(sni);
  const std::string fp = pytext::strip(query_first_or(qs, "fp", ""));
  const std::string alpn = pytext::strip(query_first_or(qs, "alpn", ""));
  const std::string* insecure = query_first(qs, "allowInsecure");
  if (!insecure) insecure = query_first(qs, "insecure");
  const std::string insecure_text = insecure ? pytext::lower(pytext::strip(*insecure)) : "";
  if (!alpn.empty()) tls["alpn"] = alpn_list(alpn);
  if (insecure_text == "1" || insecure_text == "true") tls["insecure"] = true;
  if (sec == "reality") {
    tls["utls"] = {{"enabled", true}, {"fingerprint", fp.empty() ? "chrome" : fp}};
    tls["reality"] = {{"enabled", true},
                      {"public_key", query_first_or(qs, "pbk", "")},
                      {"short_id", query_first_or(qs, "sid", "")}};
  } else if (!fp.empty()) {
    tls["utls"] = {{"enabled", true}, {"fingerprint", fp}};
  }
  outbound["tls"] = std::move(tls);
}

}  // namespace tarvo::router
