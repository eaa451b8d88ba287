/*
 * Turns address and network text into binary form, tests membership, and prints the networks by
 * which clients are grouped. IPv4 is parsed by hand into a host-order integer, while IPv6 goes
 * through inet_pton into 16 network-order bytes. The combined parsers try IPv4 first and then
 * IPv6, reporting bad text as nullopt. Both network parsers clear the host bits, and the
 * membership test relies on this because it compares masked addresses with the stored network
 * directly. The grouping functions build on these parsers, treat IPv4-mapped addresses as IPv4,
 * and return unparsable text unchanged.
 */
#include "base/ip_network.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "base/pytext.hpp"

namespace tarvo::ipnet {
namespace {

bool ascii_digits(std::string_view s) {
  return pytext::is_ascii_digits(s);
}

std::optional<int> prefix_of_mask(uint32_t mask) {
  // Ones from the left, then zeros only.
  int ones = 0;
  while (ones < 32 && (mask & (0x80000000u >> ones))) ++ones;
  uint32_t expected = ones == 0 ? 0 : ~uint32_t{0} << (32 - ones);
  if (mask != expected) return std::nullopt;
  return ones;
}

}  // namespace

uint32_t Ipv4Network::first_host() const {
  return prefix >= 31 ? network : network + 1;
}

uint32_t Ipv4Network::last_host() const {
  uint32_t broadcast = network + static_cast<uint32_t>(size() - 1);
  return prefix >= 31 ? broadcast : broadcast - 1;
}

std::optional<uint32_t> parse_ipv4_address(std::string_view text) {
  uint32_t out = 0;
  int parts = 0;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    std::string_view octet = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // The three-character limit also keeps stoi from overflowing. "0" passes, but "010" is
    // refused, so no octet can be taken for octal.
    if (!ascii_digits(octet) || octet.size() > 3 || (octet.size() > 1 && octet[0] == '0'))
      return std::nullopt;
    int value = std::stoi(std::string(octet));
    if (value > 255) return std::nullopt;
    out = (out << 8) | static_cast<uint32_t>(value);
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // The loop accepts any number of octets, so "10.1" and "1.2.3.4.5" are turned down only here.
  if (parts != 4) return std::nullopt;
  return out;
}

std::string ipv4_text(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

std::optional<Ipv4Network> parse_ipv4_network(std::string_view text) {
  size_t slash = text.find('/');
  std::string_view address = text.substr(0, slash);
  std::optional<uint32_t> base = parse_ipv4_address(address);
  if (!base) return std::nullopt;
  int prefix = 32;
  if (slash != std::string_view::npos) {
    std::string_view p = text.substr(slash + 1);
    if (p.find('/') != std::string_view::npos) return std::nullopt;
    if (ascii_digits(p)) {
      // Leading zeros are fine ("016"); a value above 32 is not.
      size_t nz = p.find_first_not_of('0');
      // "016" becomes "16" and "000" becomes "0". The length test that follows runs before stoi,
      // so a long run of digits is rejected instead of throwing.
      std::string_view digits = nz == std::string_view::npos ? "0" : p.substr(nz);
      if (digits.size() > 2 || std::stoi(std::string(digits)) > 32) return std::nullopt;
      prefix = std::stoi(std::string(digits));
    } else {
      std::optional<uint32_t> mask = parse_ipv4_address(p);
      if (!mask) return std::nullopt;
      std::optional<int> as_netmask = prefix_of_mask(*mask);
      std::optional<int> as_hostmask = prefix_of_mask(~*mask);
      if (as_netmask) {
        prefix = *as_netmask;
      } else if (as_hostmask) {
        prefix = *as_hostmask;
      } else {
        return std::nullopt;
      }
    }
  }
  uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  return Ipv4Network{.network = *base & mask, .prefix = prefix};
}

std::string ipv4_network_text(const Ipv4Network& net) {
  return ipv4_text(net.network) + "/" + std::to_string(net.prefix);
}

std::optional<Ipv6Network> parse_ipv6_network(std::string_view text) {
  size_t slash = text.find('/');
  std::string address(text.substr(0, slash));
  Ipv6Network net;
  if (address.empty() || inet_pton(AF_INET6, address.c_str(), net.network.data()) != 1)
    return std::nullopt;
  if (slash != std::string_view::npos) {
    std::string_view prefix = text.substr(slash + 1);
    if (prefix.empty() || prefix.size() > 3 || !pytext::is_ascii_digits(prefix))
      return std::nullopt;
    net.prefix = std::stoi(std::string(prefix));
    if (net.prefix > 128) return std::nullopt;
  }
  // Clears each bit from the prefix to the end, counting from the top bit of byte 0. With /20 the
  // first one cleared is bit 4 of byte 2, mask 0x08. A /128 clears nothing.
  for (int bit = net.prefix; bit < 128; ++bit)
    net.network[bit / 8] &= static_cast<uint8_t>(~(0x80u >> (bit % 8)));
  return net;
}

bool is_ipv6_network(std::string_view text) {
  return parse_ipv6_network(text).has_value();
}

bool IpNetwork::contains(const IpAddress& address) const {
  // An IPv4-mapped IPv6 address is still v6 here, so it never matches an IPv4 network.
  if (address.v6 != v6) return false;
  if (!v6) {
    uint32_t mask = v4.prefix == 0 ? 0 : ~uint32_t{0} << (32 - v4.prefix);
    return (address.v4 & mask) == v4.network;
  }
  int full = net6.prefix / 8;
  for (int i = 0; i < full; ++i)
    if (address.bytes[i] != net6.network[i]) return false;
  // Compares the bits left after the whole bytes: a /20 checks two bytes, then byte 2 under mask
  // 0xF0. With /128 the remainder is zero, which keeps the index from reaching byte 16.
  if (int rest = net6.prefix % 8) {
    auto mask = static_cast<uint8_t>(0xFFu << (8 - rest));
    if ((address.bytes[full] & mask) != net6.network[full]) return false;
  }
  return true;
}

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  IpAddress out;
  if (std::optional<uint32_t> v4 = parse_ipv4_address(text)) {
    out.v4 = *v4;
    return out;
  }
  std::string copy(text);
  // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
  if (copy.empty() || inet_pton(AF_INET6, copy.c_str(), out.bytes.data()) != 1) return std::nullopt;
  out.v6 = true;
  return out;
}

std::optional<IpNetwork> parse_ip_network(std::string_view text) {
  IpNetwork out;
  if (std::optional<Ipv4Network> v4 = parse_ipv4_network(text)) {
    out.v4 = *v4;
    return out;
  }
  std::optional<Ipv6Network> v6 = parse_ipv6_network(text);
  if (!v6) return std::nullopt;
  out.v6 = true;
  out.net6 = *v6;
  return out;
}

bool is_ip_network(std::string_view text) {
  return parse_ipv4_network(text).has_value() || is_ipv6_network(text);
}

namespace {

constexpr std::array<uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
constexpr std::array<uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// "<network>/<prefix>" of the first `prefix` bits of an IPv6 address.
std::optional<std::string> ipv6_prefix_text(const std::array<uint8_t, 16>& bytes, int prefix) {
  std::array<uint8_t, 16> network{};
  std::copy(bytes.begin(), bytes.begin() + prefix / 8, network.begin());
  // Bytes past the prefix stay zero from the initialisation. The test also avoids touching index
  // 16 when the prefix is 128.
  if (prefix % 8) {
    network[prefix / 8] = static_cast<uint8_t>(bytes[prefix / 8] & (0xFFu << (8 - prefix % 8)));
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET6, network.data(), text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text) + "/" + std::to_string(prefix);
}

bool ipv4_mapped(const std::array<uint8_t, 16>& b) {
  return std::equal(kMapped.begin(), kMapped.end(), b.begin());
}

// Meaningful only once ipv4_mapped has accepted the bytes. Widening each byte to uint32_t before
// shifting keeps the top one out of the sign bit of an int.
uint32_t mapped_ipv4(const std::array<uint8_t, 16>& b) {
  return uint32_t{b[12]} << 24 | uint32_t{b[13]} << 16 | uint32_t{b[14]} << 8 | b[15];
}

// An IPv6 address counted by its /64: neither IPv4-mapped nor the loopback address.
bool by_slash64(const IpAddress& address) {
  return address.v6 && !ipv4_mapped(address.bytes) && address.bytes != kLoopback;
}

std::string ipv4_within(uint32_t address, int prefix, int widest) {
  // The smaller prefix is the wider network: with widest 24, a /32 becomes /24 while a /16 stays
  // as it is.
  prefix = std::min(prefix, widest);
  uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  return ipv4_network_text({.network = address & mask, .prefix = prefix});
}

}  // namespace

std::string client_network_text(std::string_view address) {
  std::optional<IpAddress> parsed = parse_ip_address(address);
  if (!parsed) return std::string(address);
  if (!parsed->v6) return ipv4_text(parsed->v4);
  const std::array<uint8_t, 16>& b = parsed->bytes;
  if (ipv4_mapped(b)) return ipv4_text(mapped_ipv4(b));
  if (b == kLoopback) return "::1";
  return ipv6_prefix_text(b, 64).value_or(std::string(address));
}

std::vector<std::string> client_networks(std::string_view address) {
  std::vector<std::string> out{client_network_text(address)};
  std::optional<IpAddress> parsed = parse_ip_address(address);
  if (!parsed || !by_slash64(*parsed)) return out;
  // Runs from narrow to wide, so the result goes outward from the /64 already in first place.
  for (int prefix : {56, 48}) {
    if (std::optional<std::string> text = ipv6_prefix_text(parsed->bytes, prefix)) {
      out.push_back(std::move(*text));
    }
  }
  return out;
}

std::string widest_network_text(std::string_view text) {
  std::optional<IpNetwork> parsed = parse_ip_network(text);
  if (!parsed) return std::string(text);
  if (!parsed->v6) return ipv4_within(parsed->v4.network, parsed->v4.prefix, WIDEST_IPV4_PREFIX);
  const Ipv6Network& net = parsed->net6;
  if (net.prefix >= 96 && ipv4_mapped(net.network)) {
    return ipv4_within(mapped_ipv4(net.network), net.prefix - 96, WIDEST_IPV4_PREFIX);
  }
  // Must come before the widening, which would turn the loopback address into "::/32".
  if (net.network == kLoopback && net.prefix == 128) return "::1";
  return ipv6_prefix_text(net.network, std::min(net.prefix, WIDEST_IPV6_PREFIX))
      .value_or(std::string(text));
}

}  // namespace tarvo::ipnet
