#include "core/login_lockout.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/crypto.hpp"
#include "base/ip_network.hpp"
#include "base/pytext.hpp"
#include "core/failure_records.hpp"

namespace tarvo::core {
namespace {

// LOGIN_ATTEMPTS: by address and name, counting every failure until the record is removed.
FailureRecords& attempts() {
  static FailureRecords records({.max_failures = LOGIN_MAX_ATTEMPTS,
                                 .lockout_seconds = LOGIN_LOCKOUT_SECONDS,
                                 .purge_above = LOGIN_ATTEMPTS_PURGE_ABOVE,
                                 .max_keys = LOGIN_ATTEMPTS_MAX_KEYS});
  return records;
}

// By network alone, counting the failures of the last LOGIN_LOCKOUT_SECONDS: the client's own
// (an IPv4 address or an IPv6 /64), and the /56 and the /48 around an IPv6 one, each with its
// own limit.
FailureRecords::Limits network_limits(int max_failures) {
  return {.max_failures = max_failures,
          .lockout_seconds = LOGIN_LOCKOUT_SECONDS,
          .purge_above = LOGIN_ATTEMPTS_PURGE_ABOVE,
          .max_keys = LOGIN_ATTEMPTS_MAX_KEYS,
          .failures_expire = true};
}
FailureRecords& network_attempts(std::size_t level) {
  static FailureRecords client(network_limits(LOGIN_ADDRESS_MAX_FAILURES));
  static FailureRecords slash56(network_limits(LOGIN_SLASH56_MAX_FAILURES));
  static FailureRecords slash48(network_limits(LOGIN_SLASH48_MAX_FAILURES));
  return level == 0 ? client : level == 1 ? slash56 : slash48;
}
constexpr std::size_t kNetworkLevels = 3;

// The networks a login of the address counts against, the client's own first.
std::vector<std::string> login_networks(std::string_view remote_address) {
  if (remote_address.empty()) return {"unknown"};
  return ipnet::client_networks(remote_address);
}

// The password checks running now, by address; g_checks_lock guards the map.
std::mutex g_checks_lock;
std::unordered_map<std::string, int> g_checks;
std::atomic<size_t> g_checks_started{0};

}  // namespace

std::string login_address(std::string_view remote_address) {
  return remote_address.empty() ? "unknown" : ipnet::client_network_text(remote_address);
}

std::string login_name_digest(std::string_view username) {
  std::string name = pytext::lower(pytext::strip(username));
  return name.empty() ? std::string() : crypto::sha256_hex(name);
}

std::string login_attempt_key(std::string_view remote_address, std::string_view username) {
  return login_address(remote_address) + ":" + login_name_digest(username);
}

std::pair<bool, int> is_login_locked_out(const std::string& key) {
  return attempts().locked(key);
}

void record_login_failure(const std::string& key) {
  attempts().record(key);
}

void clear_login_failures(const std::string& key) {
  attempts().clear(key);
}

std::pair<bool, int> is_login_address_locked_out(std::string_view remote_address) {
  std::pair<bool, int> out{false, 0};
  const std::vector<std::string> networks = login_networks(remote_address);
  for (std::size_t level = 0; level < networks.size(); ++level) {
    auto [locked, seconds_left] = network_attempts(level).locked(networks[level]);
    if (locked) out = {true, std::max(out.second, seconds_left)};
  }
  return out;
}

void record_login_address_failure(std::string_view remote_address) {
  const std::vector<std::string> networks = login_networks(remote_address);
  for (std::size_t level = 0; level < networks.size(); ++level) {
    network_attempts(level).record(networks[level]);
  }
}

int login_address_failures(std::string_view remote_address) {
  int worst = 0;
  const std::vector<std::string> networks = login_networks(remote_address);
  for (std::size_t level = 0; level < networks.size(); ++level) {
    worst = std::max(worst, network_attempts(level).count(networks[level]));
  }
  return worst;
}

LoginCheckSlot::LoginCheckSlot(std::string_view remote_address)
    : address_(login_address(remote_address)) {
  std::lock_guard lock(g_checks_lock);
  int& running = g_checks[address_];
  if (running >= LOGIN_CHECKS_PER_ADDRESS) return;
  ++running;
  taken_ = true;
  ++g_checks_started;
}

LoginCheckSlot::~LoginCheckSlot() {
  std::lock_guard lock(g_checks_lock);
  auto it = g_checks.find(address_);
  if (it == g_checks.end()) return;
  if (taken_) --it->second;
  if (it->second <= 0) g_checks.erase(it);
}

std::string login_lockout_message(int seconds_left) {
  return "Too many failed login attempts. Try again in ~" +
         std::to_string(std::max(1, seconds_left / 60)) + " minute(s).";
}

size_t login_attempt_keys() {
  return attempts().size();
}

size_t login_checks_started() {
  return g_checks_started;
}

void reset_login_attempts() {
  attempts().reset();
  for (std::size_t level = 0; level < kNetworkLevels; ++level) network_attempts(level).reset();
  g_checks_started = 0;
}

}  // namespace tarvo::core
