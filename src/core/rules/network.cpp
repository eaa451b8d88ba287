#include "core/rules/network.hpp"

#include <charconv>

#include "base/ip_network.hpp"
#include "base/pytext.hpp"
#include "core/rules/numbers.hpp"

namespace tarvo::rules {
namespace {

bool host_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-';
}

// The pieces of a comma-separated list, each trimmed of blanks.
template <class Each>
Refusal each_piece(std::string_view text, Each each) {
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    const std::string piece = pytext::strip(text.substr(start, comma - start));
    if (Refusal refused = each(piece)) return refused;
    if (comma == std::string_view::npos) return std::nullopt;
    start = comma + 1;
  }
}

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

bool ssl_domain_valid(std::string_view domain) {
  if (domain.starts_with("*.")) domain.remove_prefix(2);
  return is_host_name(domain);
}

Refusal ssl_domain(std::string_view field, std::string_view text) {
  if (ssl_domain_valid(text)) return std::nullopt;
  return std::string(field) + " must be a domain name such as panel.example.com (" + shown(text) +
         ")";
}

HostFault host_fault(std::string_view host) {
  const std::string lowered = pytext::lower(host.substr(0, 8));
  if (lowered.starts_with("http://") || lowered.starts_with("https://")) return HostFault::scheme;
  if (host.find('/') != std::string_view::npos) return HostFault::slash;
  if (host.empty()) return HostFault::format;
  for (char c : host) {
    if (!host_character(c)) return HostFault::format;
  }
  return HostFault::none;
}

Refusal host(std::string_view field, std::string_view text) {
  if (host_fault(text) == HostFault::none) return std::nullopt;
  return std::string(field) +
         " must be a host name or IPv4 address (letters, digits, dots and hyphens, without a "
         "scheme, path, blank or port) (" +
         shown(text) + ")";
}

Refusal host_or_empty(std::string_view field, std::string_view text) {
  if (text.empty()) return std::nullopt;
  return host(field, text);
}

Refusal ip_address(std::string_view field, std::string_view text) {
  if (ipnet::parse_ip_address(text)) return std::nullopt;
  return std::string(field) + " must be an IP address (" + shown(text) + ")";
}

Refusal ip_network(std::string_view field, std::string_view text) {
  if (ipnet::parse_ip_network(text)) return std::nullopt;
  return std::string(field) + " must be an IP network such as 10.0.0.0/24 (" + shown(text) + ")";
}

Refusal ipv4_network(std::string_view field, std::string_view text) {
  if (ipnet::parse_ipv4_network(text)) return std::nullopt;
  return std::string(field) + " must be an IPv4 network such as 10.0.0.0/24 (" + shown(text) + ")";
}

Refusal address_list(std::string_view field, std::string_view text) {
  return each_piece(text, [&](const std::string& piece) -> Refusal {
    if (ipnet::parse_ip_address(piece) || host_fault(piece) == HostFault::none) {
      return std::nullopt;
    }
    return std::string(field) + " must be IP addresses or host names separated by commas (" +
           shown(text) + ")";
  });
}

Refusal network_list(std::string_view field, std::string_view text) {
  return each_piece(text, [&](const std::string& piece) -> Refusal {
    if (ipnet::parse_ip_network(piece)) return std::nullopt;
    return std::string(field) + " must be IP networks separated by commas (" + shown(text) + ")";
  });
}

Refusal host_and_port(std::string_view field, std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon != std::string_view::npos && colon + 1 < text.size()) {
    std::string_view name = text.substr(0, colon);
    const std::string_view digits = text.substr(colon + 1);
    bool name_ok = false;
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
      name_ok = ipnet::parse_ip_address(name.substr(1, name.size() - 2)).has_value() &&
                name.find(':') != std::string_view::npos;
    } else {
      name_ok = host_fault(name) == HostFault::none;
    }
    if (name_ok && !port_digits(field, digits)) return std::nullopt;
  }
  return std::string(field) + " must be a host and a port such as www.example.com:443 (" +
         shown(text) + ")";
}

std::optional<int64_t> identified_node(std::string_view text) {
  if (!text.starts_with("node_")) return std::nullopt;
  const std::string_view digits = text.substr(5);
  int64_t id = 0;
  const char* end = digits.data() + digits.size();
  auto [at, error] = std::from_chars(digits.data(), end, id);
  if (digits.empty() || error != std::errc() || at != end || !pytext::is_ascii_digits(digits)) {
    return std::nullopt;
  }
  return id;
}

Refusal server_identifier(std::string_view field, std::string_view text) {
  if (text == "main" || identified_node(text)) return std::nullopt;
  return std::string(field) + " must be \"main\" or \"node_<id>\" (" + shown(text) + ")";
}

}  // namespace tarvo::rules
