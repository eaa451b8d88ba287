#include "web/request/client_address.hpp"

#include <arpa/inet.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "base/log.hpp"
#include "base/pytext.hpp"

namespace tarvo::web {
namespace {

// The 16 bytes of an IPv6 address that holds an IPv4 address (::ffff:a.b.c.d).
bool ipv4_mapped(const in6_addr& address) {
  static constexpr std::array<unsigned char, 12> kPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(address.s6_addr, kPrefix.data(), kPrefix.size()) == 0;
}

// Four decimal numbers of 0 to 255 without leading zeros, dot-separated: an IPv4 address in the
// very text inet_ntop writes for it (the peer addresses of the sockets come so).
bool canonical_ipv4(std::string_view text) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    int value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + (text[i] - '0');
      ++i;
    }
    std::size_t length = i - start;
    if (length == 0 || value > 255 || (length > 1 && text[start] == '0')) return false;
    if (++parts == 4) return i == text.size();
    if (i == text.size() || text[i] != '.') return false;
    ++i;
  }
}

}  // namespace

std::string canonical_ip_address(std::string_view text) {
  // inet_pton reads a NUL-terminated text; a NUL inside the value is no address.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) {
    return {};
  }
  if (canonical_ipv4(text)) return std::string(text);
  const std::string value(text);
  char out[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (::inet_pton(AF_INET, value.c_str(), &v4) == 1) {
    return ::inet_ntop(AF_INET, &v4, out, sizeof out) ? std::string(out) : std::string();
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, value.c_str(), &v6) != 1) return {};
  if (ipv4_mapped(v6)) {
    std::memcpy(&v4, v6.s6_addr + 12, 4);
    return ::inet_ntop(AF_INET, &v4, out, sizeof out) ? std::string(out) : std::string();
  }
  return ::inet_ntop(AF_INET6, &v6, out, sizeof out) ? std::string(out) : std::string();
}

bool is_loopback_address(std::string_view address) {
  // An IPv4 peer elsewhere is plainly not loopback: no address text to make for it.
  if (!address.starts_with("127.") && address.find(':') == std::string_view::npos) return false;
  std::string canonical = canonical_ip_address(address);
  return canonical.starts_with("127.") || canonical == "::1";
}

ForwardingHeader forwarding_header_from_env() {
  const char* value = std::getenv("PANEL_CLIENT_ADDRESS_HEADER");
  if (value == nullptr) return ForwardingHeader::none;
  const std::string name = pytext::lower(pytext::strip(value));
  if (name.empty()) return ForwardingHeader::none;
  if (name == "x-forwarded-for") return ForwardingHeader::forwarded_for;
  if (name == "x-real-ip") return ForwardingHeader::real_ip;
  log::warning(
      "PANEL_CLIENT_ADDRESS_HEADER names no header the panel reads (X-Forwarded-For or "
      "X-Real-IP): every client counts by the address it connects from");
  return ForwardingHeader::none;
}

std::string client_address(std::string_view peer, const http::Headers& headers,
                           ForwardingHeader header) {
  if (header == ForwardingHeader::none || !is_loopback_address(peer)) return std::string(peer);
  std::vector<std::string> fields =
      headers.values(header == ForwardingHeader::forwarded_for ? "X-Forwarded-For" : "X-Real-IP");
  if (fields.empty()) return std::string(peer);
  std::string named;
  if (header == ForwardingHeader::forwarded_for) {
    // Several fields make one list, in order; the proxy appended the last entry.
    const std::string& last_field = fields.back();
    std::size_t comma = last_field.rfind(',');
    named = pytext::strip(comma == std::string::npos ? last_field : last_field.substr(comma + 1));
  } else {
    named = pytext::strip(fields.back());
  }
  std::string address = canonical_ip_address(named);
  return address.empty() ? std::string(peer) : address;
}

void take_client_address(http::Request& request, ForwardingHeader header) {
  if (!is_loopback_address(request.remote_addr)) return;
  if (header == ForwardingHeader::none) {
    static std::atomic<bool> told{false};
    if (told.load(std::memory_order_relaxed)) return;
    const char* named = request.headers.get("X-Forwarded-For") ? "X-Forwarded-For"
                        : request.headers.get("X-Real-IP")     ? "X-Real-IP"
                                                               : nullptr;
    if (named != nullptr && !told.exchange(true)) {
      log::warning(
          "A request from {} names its client in {}, which the panel does not read: every client "
          "of that proxy counts as {}. If the proxy sets that header itself (replacing the "
          "client's own), add the line \"Environment=PANEL_CLIENT_ADDRESS_HEADER={}\" to the "
          "[Service] section of tarvocore.service and restart the panel",
          log::shown(request.remote_addr), named, log::shown(request.remote_addr), named);
    }
    return;
  }
  request.remote_addr = client_address(request.remote_addr, request.headers, header);
}

}  // namespace tarvo::web
