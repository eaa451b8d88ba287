#include "router/dns_ir.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <string_view>
#include <vector>

#include "base/exec.hpp"
#include "base/timeutil.hpp"
#include "router/constants.hpp"
#include "router/sources.hpp"

namespace tarvo::router {
namespace {

// ROUTING_DNS_IR_HEALTH_CACHE under ROUTING_DNS_IR_HEALTH_LOCK, and _ROUTING_DNS_IR_LAST_APPLIED
// under a lock of its own.
struct HealthCache {
  std::optional<std::string> server;
  double ts = 0;
};

std::mutex& health_lock() {
  static std::mutex lock;
  return lock;
}
HealthCache& health_cache() {
  static HealthCache cache;
  return cache;
}

std::mutex& applied_lock() {
  static std::mutex lock;
  return lock;
}
std::optional<std::string>& last_applied() {
  static std::optional<std::string> server;
  return server;
}

// The host of a URL, lower case, without user, port or brackets; "" when it names none.
std::string url_host(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return "";
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.starts_with('[')) {
    rest = rest.substr(1, rest.find(']') - 1);
  } else {
    rest = rest.substr(0, rest.find(':'));
  }
  std::string host(rest);
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host;
}

void put_u16(std::string& out, uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xff));
}

// One standard query with only RD set, QDCOUNT 1, no other records: QNAME as labels, QTYPE A,
// QCLASS IN. nullopt when a label cannot be written (longer than 63 bytes).
std::optional<std::string> probe_query(uint16_t id, std::string_view name) {
  std::string out;
  put_u16(out, id);
  put_u16(out, 0x0100);
  put_u16(out, 1);
  for (int i = 0; i < 3; ++i) put_u16(out, 0);
  while (!name.empty()) {
    std::string_view label = name.substr(0, name.find('.'));
    name.remove_prefix(std::min(name.size(), label.size() + 1));
    if (label.empty()) continue;
    if (label.size() > 63) return std::nullopt;
    out.push_back(static_cast<char>(label.size()));
    out.append(label);
  }
  out.push_back('\0');
  put_u16(out, 1);
  put_u16(out, 1);
  return out;
}

uint16_t random_query_id() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return static_cast<uint16_t>(std::uniform_int_distribution<int>(0, 65535)(generator));
}

timeval as_timeval(double seconds) {
  // At least a microsecond: a zero limit would mean no limit at all.
  auto micros = std::max<int64_t>(1, static_cast<int64_t>(std::llround(seconds * 1e6)));
  return {static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
}

struct SocketCloser {
  int fd;
  ~SocketCloser() { ::close(fd); }
};

}  // namespace

bool routing_dns_probe(const std::string& server_ip, double timeout) {
  std::optional<std::string> query =
      probe_query(random_query_id(), url_host(connectivity_check_url()));
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<uint16_t>(dns_probe_port()));
  if (!query || ::inet_pton(AF_INET, server_ip.c_str(), &peer.sin_addr) != 1) return false;

  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  SocketCloser closer{fd};
  timeval limit = as_timeval(timeout);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
    return false;
  }
  if (::sendto(fd, query->data(), query->size(), 0, reinterpret_cast<const sockaddr*>(&peer),
               sizeof peer) != static_cast<ssize_t>(query->size())) {
    return false;
  }
  // A longer reply is cut to the buffer and counts all the same.
  char reply[512];
  return ::recvfrom(fd, reply, sizeof reply, 0, nullptr, nullptr) >= 1;
}

std::string routing_pick_dns_ir_server() {
  double now = timeutil::now();
  {
    std::lock_guard lock(health_lock());
    const HealthCache& cache = health_cache();
    if (cache.server && now - cache.ts < ROUTING_DNS_IR_HEALTH_TTL) return *cache.server;
  }
  // Probed with the lock released: every candidate at once, so silent ones cost one time limit.
  std::vector<std::string> candidates = dns_ir_candidates();
  std::vector<std::function<bool()>> probes;
  probes.reserve(candidates.size());
  for (const std::string& candidate : candidates) {
    probes.emplace_back([candidate] { return routing_dns_probe(candidate); });
  }
  auto answered = exec::run_bounded_values<bool>(candidates.size(), std::move(probes));
  std::string pick = candidates.front();
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (answered[i].value.value_or(false)) {
      pick = candidates[i];
      break;
    }
  }
  std::lock_guard lock(health_lock());
  health_cache() = {pick, now};
  return pick;
}

void routing_dns_ir_forget_pick() {
  std::lock_guard lock(health_lock());
  health_cache().server.reset();
}

void routing_dns_ir_record_applied(const std::string& server) {
  std::lock_guard lock(applied_lock());
  last_applied() = server;
}

std::optional<std::string> routing_dns_ir_last_applied() {
  std::lock_guard lock(applied_lock());
  return last_applied();
}

void reset_routing_dns_ir_state() {
  {
    std::lock_guard lock(health_lock());
    health_cache() = {};
  }
  std::lock_guard lock(applied_lock());
  last_applied().reset();
}

}  // namespace tarvo::router
