/*
 * Turns each address rule into a yes-or-no test of a text and, on failure, a message with the
 * field, the demand and the refused text. Certificate domains go through a strict label-by-label
 * check, while node and endpoint hosts go through a looser character check that sorts the fault by
 * kind. IP forms are left to the ipnet parsers, whose result counts only as success or failure, so
 * the text itself is never rewritten here. Nothing is kept between calls.
 */
#include "core/rules/network.hpp"

#include <charconv>

#include "base/ip_network.hpp"
#include "base/pytext.hpp"

namespace tarvo::rules {
namespace {

bool host_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-';
}

// Stricter than host_character(): capitals fail, so "Panel.example.com" is refused as a
// certificate domain but passes host().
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
    // For the last label `dot` is npos and substr() takes the rest. An empty label fails in
    // is_label(), so "a..b" and a trailing dot as in "a." are refused.
    if (!is_label(name.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    name.remove_prefix(dot + 1);
  }
}

}  // namespace

bool ssl_domain_valid(std::string_view domain) {
  // One "*." is dropped at most; in "*.*.example.com" the second star remains and fails as a
  // label. The 253 limit counts what follows the prefix.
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
  // The loop below finds no fault in an empty text, so emptiness needs its own test.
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

std::optional<int64_t> identified_node(std::string_view text) {
  if (!text.starts_with("node_")) return std::nullopt;
  const std::string_view digits = text.substr(5);
  int64_t id = 0;
  const char* end = digits.data() + digits.size();
  auto [at, error] = std::from_chars(digits.data(), end, id);
  // from_chars() stops at the first foreign character and reports overflow, so "node_12x" and an
  // id beyond int64 fail. It would also read a minus sign, which the digit test refuses: "node_-5"
  // gives nothing, "node_007" gives 7.
  if (digits.empty() || error != std::errc() || at != end || !pytext::is_ascii_digits(digits)) {
    return std::nullopt;
  }
  return id;
}

Refusal server_identifier(std::string_view field, std::string_view text) {
  // The optional is tested for presence, not for its number, so "node_0" passes.
  if (text == "main" || identified_node(text)) return std::nullopt;
  return std::string(field) + " must be \"main\" or \"node_<id>\" (" + shown(text) + ")";
}

}  // namespace tarvo::rules
