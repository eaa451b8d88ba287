#pragma once
// The text side of the node's WireGuard interfaces: the configuration file of one interface
// (an [Interface] part followed by [Peer] sections), and the checks every value from the panel
// passes before it reaches a file, a path or a command.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::agent {

// An interface name the agent acts on: 1 to 15 letters, digits or "_".
bool wg_iface_ok(std::string_view name);

// An allowed-IPs list ("10.0.0.2, fd00::2/128"): items separated by commas, white space around
// them ignored, empty items skipped. Each item is an IPv4 or IPv6 address with an optional
// prefix length (at most 32 or 128; a bare address stands for one host). The result holds every
// item in its canonical form with its prefix ("10.0.0.2/32"); nothing when an item is not such
// an address or no item is left.
std::optional<std::vector<std::string>> wg_parse_allowed_ips(std::string_view text);

// A strict IPv4 network in CIDR form ("10.202.0.0/16"): dotted address, a prefix length of 0 to
// 32 in decimal and no host bit set.
struct Ipv4Subnet {
  std::uint32_t network = 0;
  int prefix = 0;

  // The first host address with the network's prefix ("10.202.0.1/16").
  std::string first_host_cidr() const;
  // The network itself in canonical form ("10.202.0.0/16").
  std::string network_cidr() const;
};
std::optional<Ipv4Subnet> wg_parse_ipv4_subnet(std::string_view text);

// One [Peer] section of a configuration file.
struct WgPeerSection {
  std::string public_key{};                // "" when the section names none
  std::vector<std::string> allowed_ips{};  // every AllowedIPs item of the section, in order
  std::vector<std::string> other_lines{};  // every other line (PresharedKey, comments...), as read
};

struct WgConfFile {
  // Everything before the first [Peer] line, as read.
  std::string interface_text{};
  std::vector<WgPeerSection> peers{};
};

// Section headers and key names are matched without regard to case, as wg-quick does; values
// lose surrounding white space and any "#" comment.
WgConfFile wg_parse_conf(std::string_view text);

// The file text: the interface part without trailing white space, then each peer as a blank
// line, "[Peer]", "PublicKey = <key>", "AllowedIPs = <items joined by ", ">" (left out when the
// section has none) and its other lines without trailing blank lines.
std::string wg_render_conf(const WgConfFile& conf);

}  // namespace tarvo::agent
