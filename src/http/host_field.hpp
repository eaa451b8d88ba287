#pragma once
// The Host field of a request as HTTP defines it: a host name, an IPv4 address or a bracketed
// IPv6 address, with an optional port of digits. The links the panel writes for others are
// built from this field, so a request whose Host is anything else is refused before routing.
#include <optional>
#include <string>
#include <string_view>

namespace tarvo::http {

// True for "name", "name:port", "1.2.3.4", "[::1]:8080" and the like: host names of RFC 1123
// labels (letters, digits and inner hyphens, 1 to 63 bytes each, 253 in all, one trailing dot
// allowed) and a port of 1 to 5 digits up to 65535. False for anything else, "" included.
bool valid_host(std::string_view field);

// A request target in the absolute form ("http://host:port/path?query"), which a server must
// take as well as the path alone: its authority, and the target as a path ("/" when the form
// has none). Nothing when the target is not of that form (a path, "*", or another scheme).
struct AbsoluteTarget {
  std::string authority;
  std::string origin_form;
};
std::optional<AbsoluteTarget> split_absolute_form(std::string_view target);

}  // namespace tarvo::http
