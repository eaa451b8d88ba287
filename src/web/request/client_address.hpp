#pragma once
// The address of the client behind a request: the TCP peer's. A reverse proxy on this host
// brings every client from a loopback address and names the client in a header of its own; that
// header is read only when the operator names it (PANEL_CLIENT_ADDRESS_HEADER), since any other
// header a proxy passes on may be the client's own words.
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

// The header in which the proxy in front of the panel names its client.
enum class ForwardingHeader {
  none,           // no proxy, or one whose header is not to be believed: the peer counts
  forwarded_for,  // X-Forwarded-For, to which the proxy appends its peer: the last entry counts
  real_ip,        // X-Real-IP, which the proxy sets: its last field counts
};

// The environment's PANEL_CLIENT_ADDRESS_HEADER: "X-Forwarded-For" or "X-Real-IP" (in any
// case); unset or empty: none. Any other value is none too, and is logged as not understood.
ForwardingHeader forwarding_header_from_env();

// For a loopback peer, the address that `header` names (the peer itself when the header is
// missing or its value is not a valid IP address, and when no header is named). Any other peer
// is the client itself, whatever its headers say.
std::string client_address(std::string_view peer, const http::Headers& headers,
                           ForwardingHeader header);

// Sets request.remote_addr to client_address() of the peer, before anything reads it (the
// lock-outs, the token-failure limits, the live channel). Running it again changes nothing.
// With no header named, the first request from a loopback peer that carries X-Forwarded-For or
// X-Real-IP is logged once, with the setting that would make the panel read it.
void take_client_address(http::Request& request, ForwardingHeader header);

}  // namespace tarvo::web
