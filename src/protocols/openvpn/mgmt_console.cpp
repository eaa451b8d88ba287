#include "protocols/openvpn/mgmt_console.hpp"

#include <cerrno>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/exec.hpp"
#include "base/log.hpp"
#include "base/pytext.hpp"
#include "base/tcp.hpp"
#include "base/timeutil.hpp"

namespace tarvo::openvpn {
namespace {

constexpr double kStatusTimeout = 5.0;
constexpr std::size_t kStatusChunk = 4096;

using ConsoleKey = std::pair<std::string, int>;

struct CachedStatus {
  double stamp = 0;
  std::string text;
};

// The stored status texts: one entry per console (written by the live reads and by
// get_openvpn_status_output_cached) and one per bare port (written by
// get_status_from_management_port_cached). Entries are overwritten, never expired; a console
// that refuses a connection loses its entries.
class StatusCache {
 public:
  void put(const ConsoleKey& key, double stamp, const std::string& text) {
    std::lock_guard lock(mutex_);
    by_console_.insert_or_assign(key, CachedStatus{stamp, text});
  }
  void put(int port, double stamp, const std::string& text) {
    std::lock_guard lock(mutex_);
    by_port_.insert_or_assign(port, CachedStatus{stamp, text});
  }
  // The stored text when it is at most MGMT_PORT_STATUS_CACHE_MAX_AGE old at `now`.
  std::optional<std::string> fresh(const ConsoleKey& key, double now) {
    std::lock_guard lock(mutex_);
    return fresh_in(by_console_, key, now);
  }
  std::optional<std::string> fresh(int port, double now) {
    std::lock_guard lock(mutex_);
    return fresh_in(by_port_, port, now);
  }
  void forget(const ConsoleKey& key) {
    std::lock_guard lock(mutex_);
    by_console_.erase(key);
  }
  void forget(int port) {
    std::lock_guard lock(mutex_);
    by_port_.erase(port);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    by_console_.clear();
    by_port_.clear();
  }

 private:
  template <typename Map, typename Key>
  static std::optional<std::string> fresh_in(const Map& map, const Key& key, double now) {
    auto it = map.find(key);
    if (it == map.end() || now - it->second.stamp > MGMT_PORT_STATUS_CACHE_MAX_AGE) {
      return std::nullopt;
    }
    return it->second.text;
  }

  std::mutex mutex_;
  std::map<ConsoleKey, CachedStatus> by_console_;
  std::map<int, CachedStatus> by_port_;
};

StatusCache& status_cache() {
  static StatusCache cache;
  return cache;
}

// One status read per console at a time. A lock is held for the whole exchange with its
// console (connect, command, reply), which is bounded only by the per-operation limits: a
// console that keeps sending without ending its list keeps the lock.
exec::KeyLocks& console_locks() {
  static exec::KeyLocks locks;
  return locks;
}

std::string lock_name(const ConsoleKey& key) {
  return key.first + '\n' + std::to_string(key.second);
}

std::mutex host_mutex;
std::string host_value = "127.0.0.1";

// True once `data` holds a complete line that is exactly "END" (a carriage return before the
// line feed aside). `from` is the start of the first line not yet looked at; it moves past
// every complete line, so each byte is looked at once over a whole reply.
bool holds_end_line(const std::string& data, std::size_t& from) {
  for (;;) {
    std::size_t end = data.find('\n', from);
    if (end == std::string::npos) return false;
    std::string_view line(data.data() + from, end - from);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    from = end + 1;
    if (line == "END") return true;
  }
}

// The console exchange: greeting skipped, "status 2" sent, the reply read up to the end of the
// chunk that completes its END line, or up to the console closing the connection. Socket
// errors and time-outs are thrown.
std::string mgmt_port_read(tcp::Connection& conn) {
  conn.receive(kStatusChunk);
  conn.send_all("status 2\n");
  std::string full_data;
  std::size_t scanned = 0;
  while (!holds_end_line(full_data, scanned)) {
    std::string chunk = conn.receive(kStatusChunk);
    if (chunk.empty()) break;
    full_data += chunk;
  }
  return pytext::decode_ignore(full_data);
}

enum class Wording { local_port, address };

struct LiveRead {
  std::string text;
  // Nothing listened on the console's port: its daemon is stopped or not up yet, and the
  // sessions of the text last read from it are gone with it. (A console busy with another
  // client still takes the connection, and then goes quiet: that is a time-out.)
  bool refused = false;
};

bool is_refusal(const std::exception& e) {
  const auto* failure = dynamic_cast<const tcp::Error*>(&e);
  return failure != nullptr && failure->code() == ECONNREFUSED;
}

LiveRead live_read(const ConsoleKey& key, Wording wording) {
  exec::KeyLocks::Guard guard = console_locks().lock(lock_name(key));
  double now = timeutil::now();
  try {
    tcp::Connection conn =
        tcp::Connection::open(key.first, key.second, kStatusTimeout, kStatusTimeout);
    std::string text = mgmt_port_read(conn);
    conn.close();
    if (!text.empty()) status_cache().put(key, now, text);
    return {text};
  } catch (const std::exception& e) {
    if (wording == Wording::local_port) {
      log::warning("Could not connect to local management port {}: {}", key.second, e.what());
    } else {
      log::warning("Could not get status from {}:{} -> {}", log::shown(key.first), key.second,
                   e.what());
    }
    if (is_refusal(e)) {
      status_cache().forget(key);
      return {"", true};
    }
    return {status_cache().fresh(key, now).value_or("")};
  }
}

}  // namespace

std::string local_console_host() {
  std::lock_guard lock(host_mutex);
  return host_value;
}

void set_local_console_host(std::string host) {
  std::lock_guard lock(host_mutex);
  host_value = std::move(host);
}

std::string get_openvpn_status_output(const std::string& ip_address, int port) {
  return live_read({ip_address, port}, Wording::address).text;
}

std::string get_status_from_management_port(int port) {
  return live_read({local_console_host(), port}, Wording::local_port).text;
}

std::string get_openvpn_status_output_cached(const std::string& ip_address, int port) {
  ConsoleKey key{ip_address, port};
  LiveRead read = live_read(key, Wording::address);
  if (read.refused) return "";
  std::string text = std::move(read.text);
  double now = timeutil::now();
  if (!text.empty()) {
    status_cache().put(key, now, text);
    return text;
  }
  return status_cache().fresh(key, now).value_or("");
}

std::string get_status_from_management_port_cached(int port) {
  LiveRead read = live_read({local_console_host(), port}, Wording::local_port);
  if (read.refused) {
    status_cache().forget(port);
    return "";
  }
  std::string text = std::move(read.text);
  double now = timeutil::now();
  if (!text.empty()) {
    status_cache().put(port, now, text);
    return text;
  }
  return status_cache().fresh(port, now).value_or("");
}

void reset_mgmt_console_state() {
  status_cache().clear();
}

}  // namespace tarvo::openvpn
