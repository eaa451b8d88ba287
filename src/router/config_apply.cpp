#include "router/config_apply.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "base/paths.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "protocols/singbox/config.hpp"
#include "protocols/singbox/reload.hpp"
#include "router/check_words.hpp"
#include "router/constants.hpp"
#include "router/dns_ir.hpp"
#include "router/mapping_rules.hpp"
#include "router/outbounds.hpp"
#include "router/panel_self_rules.hpp"
#include "router/range_defaults.hpp"
#include "router/range_upkeep.hpp"
#include "router/route_rules.hpp"
#include "router/sources.hpp"
#include "router/tproxy_rules.hpp"

namespace tarvo::router {
namespace {

using Json = pyjson::Json;

// _ROUTING_LAST_IPTABLES_KEY: the fingerprint of the mappings whose firewall rules this process
// laid last; read and written only under routing_apply_lock().
std::optional<RangeFingerprint>& last_laid_fingerprint() {
  static std::optional<RangeFingerprint> value;
  return value;
}

Json tagged(const char* type, const char* tag) {
  Json out = Json::object();
  out["type"] = type;
  out["tag"] = tag;
  return out;
}

Json dns_balancer(const char* tag, const Json& members, const char* interval, int tolerance) {
  Json out = tagged("urltest", tag);
  out["outbounds"] = members;
  out["url"] = connectivity_check_url();
  out["interval"] = interval;
  out["tolerance"] = tolerance;
  return out;
}

// The tag of every managed outbound that has one, then "direct".
Json dns_auto_members(const Json& managed) {
  Json out = Json::array();
  for (const Json& outbound : managed) {
    if (!outbound.is_object()) continue;
    auto tag = outbound.find("tag");
    if (tag != outbound.end() && pytext::truthy(*tag)) out.push_back(*tag);
  }
  out.push_back("direct");
  return out;
}

Json dns_section(const std::string& dns_ir_server, const Json& rule_set) {
  Json remote = Json::object();
  remote["tag"] = "dns-remote";
  remote["type"] = "tcp";
  remote["server"] = "8.8.8.8";
  remote["detour"] = "dns-relay-auto";
  Json domestic = Json::object();
  domestic["tag"] = "dns-ir";
  domestic["type"] = "udp";
  domestic["server"] = dns_ir_server;
  Json rules = Json::array();
  if (routing_list_has_tag(rule_set, "geosite-ir")) {
    Json rule = Json::object();
    rule["rule_set"] = "geosite-ir";
    rule["action"] = "route";
    rule["server"] = "dns-ir";
    rules.push_back(std::move(rule));
  }
  Json out = Json::object();
  out["servers"] = Json::array({std::move(remote), std::move(domestic)});
  out["rules"] = std::move(rules);
  out["final"] = "dns-remote";
  return out;
}

bool has_tag(const Json& item, std::string_view tag) {
  if (!item.is_object()) return false;
  auto it = item.find("tag");
  return it != item.end() && it->is_string() && it->get<std::string>() == tag;
}

Json list_member(const Json& config, const char* key) {
  auto it = config.find(key);
  return it != config.end() && it->is_array() ? *it : Json::array();
}

// The loaded "direct" and "block" outbounds in file order, completed when either is missing.
Json kept_outbounds(const Json& config) {
  Json out = Json::array();
  for (const Json& outbound : list_member(config, "outbounds"))
    if (has_tag(outbound, "direct") || has_tag(outbound, "block")) out.push_back(outbound);
  if (!routing_list_has_tag(out, "direct")) out.insert(out.begin(), tagged("direct", "direct"));
  if (!routing_list_has_tag(out, "block")) out.push_back(tagged("block", "block"));
  return out;
}

// A private file in the system's temporary folder, removed when the object goes.
class CheckFile {
 public:
  explicit CheckFile(const std::string& text) {
    std::string name = paths::real("/tmp") + "/tarvo-routing-check-XXXXXX.json";
    int fd = ::mkstemps(name.data(), 5);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + name);
    path_ = name;
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        ::close(fd);
        throw std::system_error(err, std::generic_category(), "cannot write " + name);
      }
      done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0)
      throw std::system_error(errno, std::generic_category(), "cannot write " + name);
  }
  ~CheckFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  CheckFile(const CheckFile&) = delete;
  CheckFile& operator=(const CheckFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The sing-box check of the whole configuration; the failure's message when it does not pass.
std::optional<std::string> check_config(const Json& config) {
  try {
    CheckFile file(singbox::singbox_config_text(config));
    proc::Result r =
        proc::run({paths::real(singbox::SINGBOX_BINARY_PATH), "check", "-c", file.path()},
                  {.timeout = ROUTING_CONFIG_CHECK_TIMEOUT});
    if (!r.started || r.timed_out) return singbox_check_not_run(r, "the router configuration");
    if (r.exit_code == 0) return std::nullopt;
    if (!r.err.empty()) return r.err;
    if (!r.out.empty()) return r.out;
    return "sing-box check failed";
  } catch (const std::exception& e) {
    return singbox_check_error(e, "the router configuration");
  }
}

}  // namespace

RouterSections routing_build_router_sections(db::Database& db) {
  std::vector<core::RoutingNode> nodes;
  std::vector<core::RoutingGroup> groups;
  {
    db::UnitOfWork uow(db);
    nodes = core::routing_nodes().select(uow, "WHERE is_active = :a ORDER BY id", {{"a", true}});
    groups = core::routing_groups().select(uow, "ORDER BY id");
  }
  const TargetSet targets = routing_buildable_targets(db, nodes, groups);
  RouterSections out;
  out.outbounds = routing_build_outbounds(db, nodes, groups);
  RouteRules route = routing_build_route_rules(db, targets);
  Json mapping_rules = routing_build_mapping_rules(db, targets);
  RangeRules range = routing_build_range_rules(db, targets);

  const Json members = dns_auto_members(out.outbounds);
  out.outbounds.push_back(dns_balancer("dns-auto", members, "10s", 50));
  out.outbounds.push_back(dns_balancer("dns-relay-auto", members, "5s", 30));

  // Recorded before the check: a rejected apply still counts as having tried this resolver.
  const std::string dns_ir_server = routing_pick_dns_ir_server();
  routing_dns_ir_record_applied(dns_ir_server);
  out.dns = dns_section(dns_ir_server, route.rule_set);

  out.rule_set = std::move(route.rule_set);
  out.panel_self_rules = routing_build_panel_self_rules(db);
  for (Json* part : {&route.rules, &mapping_rules, &range.rules})
    for (Json& rule : *part) out.rules.push_back(std::move(rule));
  out.active_range_mappings = std::move(range.usable);
  return out;
}

void routing_place_router_sections(Json& config, const RouterSections& sections) {
  Json outbounds = kept_outbounds(config);
  for (const Json& outbound : sections.outbounds) outbounds.push_back(outbound);
  config["outbounds"] = std::move(outbounds);

  Json inbounds = Json::array();
  for (const Json& inbound : list_member(config, "inbounds"))
    if (!has_tag(inbound, ROUTING_TPROXY_INBOUND_TAG)) inbounds.push_back(inbound);
  Json rules = Json::array();
  if (!sections.active_range_mappings.empty()) {
    inbounds.push_back(routing_tproxy_inbound_dict());
    Json sniff = Json::object();
    sniff["inbound"] = Json::array({ROUTING_TPROXY_INBOUND_TAG});
    sniff["action"] = "sniff";
    Json hijack = Json::object();
    hijack["protocol"] = "dns";
    hijack["action"] = "hijack-dns";
    rules.push_back(std::move(sniff));
    rules.push_back(std::move(hijack));
  }
  config["inbounds"] = std::move(inbounds);
  config["dns"] = sections.dns;

  for (const Json* part : {&sections.panel_self_rules, &sections.rules})
    for (const Json& rule : *part) rules.push_back(rule);
  Json route = Json::object();
  route["rule_set"] = sections.rule_set;
  route["rules"] = std::move(rules);
  route["final"] = "direct";
  route["default_domain_resolver"] = "dns-remote";
  route["auto_detect_interface"] = true;
  config["route"] = std::move(route);
}

RoutingApplyResult routing_apply_router_config(db::Database& db, bool /*force_reload*/) {
  std::lock_guard apply_lock(routing_apply_lock());
  routing_ensure_default_range_mappings(db);
  routing_reconcile_range_mappings(db);
  const RouterSections sections = routing_build_router_sections(db);
  {
    std::lock_guard config_lock(singbox::singbox_local_db_lock());
    Json config = singbox::singbox_load_config();
    routing_place_router_sections(config, sections);
    if (std::optional<std::string> refused = check_config(config)) return {false, *refused};
    singbox::singbox_save_config(config);
  }
  RangeFingerprint fingerprint = routing_range_mappings_fingerprint(sections.active_range_mappings);
  std::optional<RangeFingerprint>& laid = last_laid_fingerprint();
  if (laid != fingerprint) {
    routing_apply_iptables_rules(sections.active_range_mappings);
    laid = std::move(fingerprint);
  }
  return {true, std::nullopt};
}

void install_routing_config_apply() {
  set_routing_apply_body(routing_apply_router_config,
                         [](bool force) { return singbox::singbox_reload_service(force); });
}

void reset_routing_tproxy_fingerprint() {
  std::lock_guard lock(routing_apply_lock());
  last_laid_fingerprint().reset();
}

}  // namespace tarvo::router
