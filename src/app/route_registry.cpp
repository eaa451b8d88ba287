#include "app/route_registry.hpp"

#include "core/panel_paths.hpp"
#include "core/settings.hpp"

namespace tarvo::app {
namespace {

std::vector<std::string> or_get(std::vector<std::string> methods) {
  if (methods.empty()) methods.push_back("GET");
  return methods;
}

}  // namespace

RouteRegistry::RouteRegistry(http::Router& router) : router_(router) {}

void RouteRegistry::route(std::string rule, std::vector<std::string> methods, std::string endpoint,
                          http::Handler view, http::Guard guard) {
  router_.add(or_get(std::move(methods)), std::move(rule), std::move(endpoint), std::move(view),
              std::move(guard), /*strict_slashes=*/true);
}

void RouteRegistry::panel_route(std::string_view subpath, std::vector<std::string> methods,
                                std::string endpoint, http::Handler view, http::Guard guard) {
  std::string prefix = core::admin_path_prefix(core::load_settings());
  router_.add(or_get(std::move(methods)), core::panel_path_for(prefix, subpath),
              std::move(endpoint), std::move(view), std::move(guard), /*strict_slashes=*/false);
}

void RouteRegistry::panel_route(std::string_view subpath, http::Rule rule) {
  rule.methods = or_get(std::move(rule.methods));
  rule.rule = core::panel_path_for(core::admin_path_prefix(core::load_settings()), subpath);
  rule.strict_slashes = false;
  router_.add(std::move(rule));
}

}  // namespace tarvo::app
