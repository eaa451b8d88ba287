#pragma once
// The address of the client behind a request. A reverse proxy on this host brings every
// client from a loopback address and names the client in a header of its own; a request from
// any other peer is taken at its word.
#include <string>
#include <string_view>

#include "http/multidict.hpp"
#include "http/request.hpp"

namespace tarvo::web {

// 127.0.0.0/8 and ::1 (also as ::ffff:127.x.y.z).
bool is_loopback_address(std::string_view address);

// A valid IPv4 or IPv6 address in canonical form (an IPv4-mapped IPv6 address as IPv4, IPv6 in
// lower case and shortest form); "" for any other text.
std::string canonical_ip_address(std::string_view text);

// For a loopback peer, the address its proxy names: the last entry of X-Forwarded-For (what
// the proxy appended; the earlier entries come from the client), else X-Real-IP; the peer
// itself when neither is there or the value named is not a valid IP address. Any other peer
// is the client itself, whatever its headers say.
std::string client_address(std::string_view peer, const http::Headers& headers);

// Sets request.remote_addr to client_address() of the peer, before anything reads it (the
// lock-outs, the token-failure limits, the live channel). Running it again changes nothing.
void take_client_address(http::Request& request);

}  // namespace tarvo::web
