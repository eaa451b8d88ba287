/*
 * Supplies port, path suffix and scheme as separate texts for callers to join into a URL; each is
 * worked out anew on every call, from the environment, settings or certificate state.
 */
#include "ssl/panel_address.hpp"

#include <cstdlib>

#include "core/panel_paths.hpp"
#include "core/panel_unit.hpp"
#include "http/tls.hpp"

namespace tarvo::ssl {

std::string panel_port_text() {
  const char* env = std::getenv("PANEL_PORT");
  if (env != nullptr && *env != '\0') return env;
  return std::to_string(core::effective_panel_port());
}

std::string admin_url_suffix(const pyjson::Json& settings) {
  const std::string prefix = core::admin_path_prefix(settings);
  return prefix.empty() ? "" : "/" + prefix;
}

std::string panel_scheme() {
  return http::tls::would_serve_tls() ? "https" : "http";
}

}  // namespace tarvo::ssl
