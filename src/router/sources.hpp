#pragma once
// The outside addresses the router uses, from install.json: the update and asset server (rule-set
// files and the sing-box update manifest), the mirror of the category rule sets, the
// connectivity-check URL of its urltest outbounds and delay tests, and the domestic resolvers
// with the port their probe asks. Set once at start-up; tests point them at loopback.
#include <string>
#include <vector>

namespace tarvo::router {

inline constexpr const char* DEFAULT_GEOSITE_MIRROR_URL_TEMPLATE =
    "https://raw.githubusercontent.com/SagerNet/sing-geosite/rule-set/geosite-{slug}.srs";
inline constexpr const char* DEFAULT_CONNECTIVITY_CHECK_URL =
    "https://www.gstatic.com/generate_204";
inline constexpr int DEFAULT_DNS_PROBE_PORT = 53;

struct RouterSources {
  std::string update_server_url{};  // "" when the installation names none: nothing is fetched
  std::string geosite_mirror_url_template = DEFAULT_GEOSITE_MIRROR_URL_TEMPLATE;
  std::string connectivity_check_url = DEFAULT_CONNECTIVITY_CHECK_URL;
  std::vector<std::string> dns_ir_candidates;  // empty: ROUTING_DNS_IR_CANDIDATES
  int dns_probe_port = DEFAULT_DNS_PROBE_PORT;
  // The address whose route tells the server's own public address (nothing is sent to it).
  std::string server_ip_probe_address = "8.8.8.8";
};

void set_router_sources(RouterSources sources);
RouterSources router_sources();

// "<update_server_url>/geo/geoip-ir.srs", "<update_server_url>/geo/geosite-ir.srs" and
// "<update_server_url>/singbox/manifest.json"; "" without an update server.
std::string routing_geoip_ir_url();
std::string routing_geosite_ir_url();
std::string singbox_binary_manifest_url();
// The mirror template with "{slug}" replaced by `slug`.
std::string routing_geosite_category_url(const std::string& slug);
std::string connectivity_check_url();
// The domestic resolvers in order of preference.
std::vector<std::string> dns_ir_candidates();
int dns_probe_port();

}  // namespace tarvo::router
