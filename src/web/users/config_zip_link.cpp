#include "web/users/config_zip_link.hpp"

#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "base/crypto.hpp"
#include "base/pyjson.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "core/panel_unit.hpp"
#include "core/settings.hpp"
#include "core/ssl_certificates.hpp"

namespace tarvo::web {
namespace {

std::string link_host(const std::string& request_host) {
  const pyjson::Json settings = core::load_settings();
  auto domain = settings.find("subscription_domain");
  if (domain != settings.end() && domain->is_string()) {
    std::string stripped = pytext::strip(domain->get<std::string>());
    if (!stripped.empty()) return stripped;
  }
  if (std::optional<std::string> name = core::get_latest_ssl_common_name();
      name && !name->empty()) {
    return *name;
  }
  return request_host.substr(0, request_host.find(':'));
}

// PANEL_PORT wins; only without it is the unit file read.
std::string link_port() {
  const char* env = std::getenv("PANEL_PORT");
  if (env && *env) return env;
  return std::to_string(core::effective_panel_port());
}

}  // namespace

std::string bundle_signature(const std::string& secret_key, const std::string& bundle_name,
                             const std::string& expires, const std::string& content_digest) {
  return crypto::hmac_sha256_hex(secret_key, bundle_name + "\n" + expires + "\n" + content_digest);
}

std::string bundle_download_url(const std::string& bundle_name, const std::string& request_host,
                                const std::string& secret_key, const std::string& content_digest) {
  std::string host = link_host(request_host);
  const std::string port = link_port();
  std::string scheme = core::panel_certificate_pair_exists() ? "https" : "http";
  if (std::size_t split = host.find("://"); split != std::string::npos) {
    if (host.find("://", split + 3) != std::string::npos) {
      throw std::invalid_argument("The host " + pytext::repr_str(host) +
                                  " holds \"://\" more than once");
    }
    scheme = host.substr(0, split);
    host = host.substr(split + 3);
  }
  const std::string expires = std::to_string(static_cast<int64_t>(std::floor(timeutil::now())) +
                                             static_cast<int64_t>(BUNDLE_LINK_LIFETIME));
  return scheme + "://" + host + ":" + port + "/ovpnfiles/" + bundle_name + "?exp=" + expires +
         "&sig=" + bundle_signature(secret_key, bundle_name, expires, content_digest);
}

bool bundle_link_admits(const std::string& secret_key, const std::string& bundle_name,
                        const std::string* expires, const std::string* signature,
                        const std::string& content_digest) {
  if (!expires || !signature || expires->empty() || expires->size() > 15) return false;
  for (char c : *expires) {
    if (c < '0' || c > '9') return false;
  }
  const bool matches = crypto::constant_time_equals(
      bundle_signature(secret_key, bundle_name, *expires, content_digest), *signature);
  return matches && std::strtod(expires->c_str(), nullptr) >= timeutil::now();
}

}  // namespace tarvo::web
