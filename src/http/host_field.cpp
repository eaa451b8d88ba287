#include "http/host_field.hpp"

#include <arpa/inet.h>

#include <string>

#include <boost/beast/core/string.hpp>

namespace tarvo::http {

namespace {

bool letter_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Dot-separated RFC 1123 labels; a dotted IPv4 address is one such name too. An underscore is
// taken inside a label as a hyphen is: names of hosts on private networks carry it, and it stands
// in a link as it is.
bool host_name(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  while (true) {
    const std::size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63) return false;
    if (!letter_or_digit(label.front()) || !letter_or_digit(label.back())) return false;
    for (char c : label) {
      if (!letter_or_digit(c) && c != '-' && c != '_') return false;
    }
    if (dot == std::string_view::npos) return true;
    name.remove_prefix(dot + 1);
  }
}

bool ipv6_literal(std::string_view bracketed) {
  if (bracketed.size() < 4 || bracketed.front() != '[' || bracketed.back() != ']') return false;
  const std::string inside(bracketed.substr(1, bracketed.size() - 2));
  in6_addr address{};
  return ::inet_pton(AF_INET6, inside.c_str(), &address) == 1;
}

bool port_number(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

}  // namespace

bool valid_host(std::string_view field) {
  std::string_view host = field;
  if (field.starts_with('[')) {
    const std::size_t close = field.find(']');
    if (close == std::string_view::npos) return false;
    host = field.substr(0, close + 1);
    std::string_view rest = field.substr(close + 1);
    if (rest.empty()) return ipv6_literal(host);
    return rest.front() == ':' && port_number(rest.substr(1)) && ipv6_literal(host);
  }
  const std::size_t colon = field.find(':');
  if (colon != std::string_view::npos) {
    if (!port_number(field.substr(colon + 1))) return false;
    host = field.substr(0, colon);
  }
  return host_name(host);
}

std::optional<AbsoluteTarget> split_absolute_form(std::string_view target) {
  const std::size_t colon = target.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view cut = target.substr(0, colon);
  const boost::beast::string_view scheme(cut.data(), cut.size());
  if (!boost::beast::iequals(scheme, "http") && !boost::beast::iequals(scheme, "https"))
    return std::nullopt;
  std::string_view rest = target.substr(colon + 3);
  const std::size_t end = rest.find_first_of("/?#");
  AbsoluteTarget out{std::string(rest.substr(0, end)), ""};
  std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (!path.starts_with('/')) out.origin_form = "/";
  out.origin_form += path;
  return out;
}

}  // namespace tarvo::http
