#pragma once
// IP network and address texts as Python's ipaddress module reads them: the IPv4 forms the
// allocators and the router's ranges take, and the IPv6 network test.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo::ipnet {

// An IPv4 network as Python's ip_network(text, strict=False) reads it: "a.b.c.d/len" (or a
// netmask or host mask after the "/", or no "/" for a single address), host bits dropped.
struct Ipv4Network {
  uint32_t network = 0;
  int prefix = 32;
  uint64_t size() const { return uint64_t{1} << (32 - prefix); }
  // The host addresses in ascending order: without the network and broadcast addresses, except
  // for /31 (both) and /32 (the one address).
  uint32_t first_host() const;
  uint32_t last_host() const;
};
std::optional<Ipv4Network> parse_ipv4_network(std::string_view text);
std::string ipv4_text(uint32_t address);
std::optional<uint32_t> parse_ipv4_address(std::string_view text);

// "a.b.c.d/len" text of a network.
std::string ipv4_network_text(const Ipv4Network& net);

// An IPv6 address with an optional "/len" (0-128).
bool is_ipv6_network(std::string_view text);
// An IPv4 network as parse_ipv4_network reads it, or an IPv6 network.
bool is_ip_network(std::string_view text);

}  // namespace tarvo::ipnet
