#include "ssl/domain_names.hpp"

#include "core/rules/network.hpp"
#include "core/ssl_certificates.hpp"

namespace tarvo::ssl {
bool is_valid_ssl_domain(std::string_view domain) {
  return rules::ssl_domain_valid(domain);
}

std::string ssl_domain_dir_name(std::string_view domain) {
  std::string out;
  for (char c : domain) {
    if (c == '*') {
      out += "wildcard";
    } else {
      out += c;
    }
  }
  return out;
}

std::string ssl_domain_cert_dir(std::string_view domain) {
  return std::string(core::PANEL_SSL_DIR) + "/live/" + ssl_domain_dir_name(domain);
}

}  // namespace tarvo::ssl
