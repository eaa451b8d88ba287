#include "agent/wg_conf.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "base/pytext.hpp"

namespace tarvo::agent {
namespace {

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

bool ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// A prefix length of 1 to 3 decimal digits, at most `max`.
std::optional<int> prefix_length(std::string_view text, int max) {
  if (text.empty() || text.size() > 3 || !pytext::is_ascii_digits(text)) return std::nullopt;
  int value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  if (value > max) return std::nullopt;
  return value;
}

std::optional<std::string> canonical_cidr(std::string_view item) {
  size_t slash = item.find('/');
  std::string address(item.substr(0, slash));
  std::string_view prefix_text =
      slash == std::string_view::npos ? std::string_view() : item.substr(slash + 1);
  char text[INET6_ADDRSTRLEN] = {};
  unsigned char bytes[16];
  int max = 0;
  if (inet_pton(AF_INET, address.c_str(), bytes) == 1) {
    max = 32;
    inet_ntop(AF_INET, bytes, text, sizeof text);
  } else if (inet_pton(AF_INET6, address.c_str(), bytes) == 1) {
    max = 128;
    inet_ntop(AF_INET6, bytes, text, sizeof text);
  } else {
    return std::nullopt;
  }
  int prefix = max;
  if (slash != std::string_view::npos) {
    auto given = prefix_length(prefix_text, max);
    if (!given) return std::nullopt;
    prefix = *given;
  }
  return std::string(text) + "/" + std::to_string(prefix);
}

// "Key = value" split at the first "="; the key lower-cased and trimmed, the value trimmed and
// cut at a "#". Nothing for a line without "=".
std::optional<std::pair<std::string, std::string>> key_value(std::string_view line) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view value = line.substr(eq + 1);
  size_t hash = value.find('#');
  if (hash != std::string_view::npos) value = value.substr(0, hash);
  return std::make_pair(lower(trim(line.substr(0, eq))), std::string(trim(value)));
}

}  // namespace

bool wg_iface_ok(std::string_view name) {
  if (name.empty() || name.size() > 15) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::optional<std::vector<std::string>> wg_parse_allowed_ips(std::string_view text) {
  std::vector<std::string> items;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = trim(text.substr(pos, comma - pos));
    if (!item.empty()) {
      auto cidr = canonical_cidr(item);
      if (!cidr) return std::nullopt;
      items.push_back(std::move(*cidr));
    }
    pos = comma + 1;
  }
  if (items.empty()) return std::nullopt;
  return items;
}

namespace {

std::string ipv4_text(std::uint32_t host_order, int prefix) {
  in_addr address{};
  address.s_addr = htonl(host_order);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof text);
  return std::string(text) + "/" + std::to_string(prefix);
}

}  // namespace

std::string Ipv4Subnet::first_host_cidr() const {
  return ipv4_text(network + 1, prefix);
}

std::string Ipv4Subnet::network_cidr() const {
  return ipv4_text(network, prefix);
}

std::optional<Ipv4Subnet> wg_parse_ipv4_subnet(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string address(text.substr(0, slash));
  auto prefix = prefix_length(text.substr(slash + 1), 32);
  in_addr parsed{};
  if (!prefix || inet_pton(AF_INET, address.c_str(), &parsed) != 1) return std::nullopt;
  std::uint32_t network = ntohl(parsed.s_addr);
  std::uint32_t host_mask = *prefix == 0 ? 0xffffffffu : (std::uint32_t{1} << (32 - *prefix)) - 1;
  if (network & host_mask) return std::nullopt;
  return Ipv4Subnet{.network = network, .prefix = *prefix};
}

WgConfFile wg_parse_conf(std::string_view text) {
  WgConfFile conf;
  bool in_peer = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(pos, next - pos);
    std::string_view bare = trim(line);
    pos = next;
    if (lower(bare) == "[peer]") {
      in_peer = true;
      conf.peers.emplace_back();
      continue;
    }
    if (!in_peer) {
      conf.interface_text += line;
      continue;
    }
    WgPeerSection& peer = conf.peers.back();
    auto kv = key_value(bare);
    if (kv && kv->first == "publickey") {
      peer.public_key = kv->second;
    } else if (kv && kv->first == "allowedips") {
      size_t start = 0;
      const std::string& value = kv->second;
      while (start <= value.size()) {
        size_t comma = value.find(',', start);
        if (comma == std::string::npos) comma = value.size();
        std::string_view item = trim(std::string_view(value).substr(start, comma - start));
        if (!item.empty()) peer.allowed_ips.emplace_back(item);
        start = comma + 1;
      }
    } else {
      std::string_view kept = line;
      while (!kept.empty() && (kept.back() == '\n' || kept.back() == '\r')) kept.remove_suffix(1);
      peer.other_lines.emplace_back(kept);
    }
  }
  return conf;
}

std::string wg_render_conf(const WgConfFile& conf) {
  std::string out = pytext::rstrip(conf.interface_text);
  if (!out.empty()) out += "\n";
  for (const WgPeerSection& peer : conf.peers) {
    out += "\n[Peer]\n";
    if (!peer.public_key.empty()) out += "PublicKey = " + peer.public_key + "\n";
    if (!peer.allowed_ips.empty()) {
      out += "AllowedIPs = ";
      for (size_t i = 0; i < peer.allowed_ips.size(); ++i) {
        if (i) out += ", ";
        out += peer.allowed_ips[i];
      }
      out += "\n";
    }
    size_t count = peer.other_lines.size();
    while (count > 0 && trim(peer.other_lines[count - 1]).empty()) --count;
    for (size_t i = 0; i < count; ++i) out += peer.other_lines[i] + "\n";
  }
  return out;
}

}  // namespace tarvo::agent
