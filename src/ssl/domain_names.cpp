#include "ssl/domain_names.hpp"

#include "core/ssl_certificates.hpp"

namespace tarvo::ssl {
namespace {

bool is_label(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
    return false;
  }
  for (char c : label) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

bool is_host_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  for (;;) {
    const std::size_t dot = name.find('.');
    if (!is_label(name.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    name.remove_prefix(dot + 1);
  }
}

}  // namespace

bool is_valid_ssl_domain(std::string_view domain) {
  if (domain.starts_with("*.")) domain.remove_prefix(2);
  return is_host_name(domain);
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
