#pragma once
// IP network and address texts as Python's ipaddress module reads them: the IPv4 forms the
// allocators and the router's ranges take, and the IPv6 network test.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// An IPv6 network of that form, host bits dropped (ip_network(text, strict=False)).
struct Ipv6Network {
  std::array<uint8_t, 16> network{};
  int prefix = 128;
};
std::optional<Ipv6Network> parse_ipv6_network(std::string_view text);

// An IPv4 or IPv6 address or network, as ip_address() and ip_network(strict=False) read them.
// An IPv4-mapped IPv6 address ("::ffff:10.0.0.1") is an IPv6 address.
struct IpAddress {
  bool v6 = false;
  uint32_t v4 = 0;
  std::array<uint8_t, 16> bytes{};  // v6 only
};
struct IpNetwork {
  bool v6 = false;
  Ipv4Network v4{};
  Ipv6Network net6{};
  int prefix() const { return v6 ? net6.prefix : v4.prefix; }
  // Same version, and the address lies inside.
  bool contains(const IpAddress& address) const;
};
std::optional<IpAddress> parse_ip_address(std::string_view text);
std::optional<IpNetwork> parse_ip_network(std::string_view text);
// An IPv4 network as parse_ipv4_network reads it, or an IPv6 network.
bool is_ip_network(std::string_view text);

// What one client is to the network, as text: an IPv4 address itself (also one written as an
// IPv4-mapped IPv6 address), an IPv6 address by the /64 that routes to one subscriber
// ("2001:db8:1:2::/64"), the IPv6 loopback address itself. Text that is no address comes back as
// it is.
std::string client_network_text(std::string_view address);

// The networks that one client's failures are charged to, from its own outward: the client
// (client_network_text), then, for an IPv6 address by its /64, the /56 and the /48 around it
// ("2001:db8:1:200::/56", "2001:db8:1::/48"), since a site commonly holds a /48 and a home a
// /56, and may spread its requests over every /64 of it. An IPv4 address, the IPv6 loopback
// address and text that is no address are their client alone.
std::vector<std::string> client_networks(std::string_view address);

// The widest network that one sender may be taken to hold, by which a bounded resource that
// many clients share is shared out when it is full: an IPv6 /32 (what a registry gives one
// provider: one party can spread its requests over all of it), an IPv4 /24 (the least block
// that is routed on its own), each as "<network>/<prefix>" ("2001:db8::/32",
// "198.51.100.0/24"). `text` is an address or a network (a client_network_text); a narrower
// network is widened, a wider one kept. An IPv4-mapped IPv6 address counts as its IPv4
// address; the IPv6 loopback address and text that is no address come back as they are.
inline constexpr int WIDEST_IPV6_PREFIX = 32;
inline constexpr int WIDEST_IPV4_PREFIX = 24;
std::string widest_network_text(std::string_view text);

}  // namespace tarvo::ipnet
