#include "router/sources.hpp"

#include <mutex>

#include "router/constants.hpp"

namespace tarvo::router {
namespace {

std::mutex sources_mutex;
RouterSources& current() {
  static RouterSources sources;
  return sources;
}

std::string on_update_server(const std::string& path) {
  std::string base = router_sources().update_server_url;
  if (base.empty()) return "";
  while (base.ends_with('/')) base.pop_back();
  return base + path;
}

}  // namespace

void set_router_sources(RouterSources sources) {
  std::lock_guard lock(sources_mutex);
  current() = std::move(sources);
}

RouterSources router_sources() {
  std::lock_guard lock(sources_mutex);
  return current();
}

std::string routing_geoip_ir_url() {
  return on_update_server("/geo/geoip-ir.srs");
}

std::string routing_geosite_ir_url() {
  return on_update_server("/geo/geosite-ir.srs");
}

std::string singbox_binary_manifest_url() {
  return on_update_server("/singbox/manifest.json");
}

std::string routing_geosite_category_url(const std::string& slug) {
  std::string url = router_sources().geosite_mirror_url_template;
  const std::string marker = "{slug}";
  if (auto at = url.find(marker); at != std::string::npos) url.replace(at, marker.size(), slug);
  return url;
}

std::string connectivity_check_url() {
  return router_sources().connectivity_check_url;
}

std::vector<std::string> dns_ir_candidates() {
  std::vector<std::string> out = router_sources().dns_ir_candidates;
  if (out.empty()) out.assign(ROUTING_DNS_IR_CANDIDATES.begin(), ROUTING_DNS_IR_CANDIDATES.end());
  return out;
}

int dns_probe_port() {
  return router_sources().dns_probe_port;
}

}  // namespace tarvo::router
