#pragma once
// Live sessions of an extra instance on the main server, from the counters of
// `wg show <name> dump`: a peer counts as connected while its received-bytes counter keeps
// changing (within the activity window), since the start of the current stretch. The dump of an
// interface is read at most once per 2 s whatever the number of callers, under a lock per dump
// key that the main interface's reader shares ("wg1"; instances use "wg_instance_<name>").
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/pyjson.hpp"

namespace tarvo::wireguard {

inline constexpr int64_t WG_DUMP_CACHE_MAX_AGE = 30;  // a cached dump may stand in this long
inline constexpr int64_t WG_DUMP_CACHE_FRESH = 2;     // a cached dump is reused this long
inline constexpr double WG_DUMP_TIMEOUT = 3;
inline constexpr double WG_INSTANCE_ACTIVE_USERNAMES_CACHE_TTL = 2;

// The lock of one dump key, created on first use and kept: held while the key's cached dump is
// looked up or refreshed.
std::mutex& get_wg_dump_lock(const std::string& key);

// A cached dump: the whole-second time of the read and the peer lines (the interface line left
// out), and the time of the read to the clock's precision. Read and written under the key's dump
// lock.
struct WgDumpCache {
  int64_t time = 0;
  std::vector<std::string> lines{};
  double read_at = 0;
};
std::optional<WgDumpCache> wg_dump_cache_get(const std::string& key);
void wg_dump_cache_put(const std::string& key, WgDumpCache entry);
// Every cached dump made too old to be reused, so the next read of each interface is a fresh
// one (a reading that must see the counters as they are now); they still stand in for a read
// that fails.
void wg_dump_cache_age_out();

// The peer lines of a dump's output: the text trimmed, split into lines, the first dropped.
std::vector<std::string> wg_dump_peer_lines(std::string_view output);

// The fields of one peer line that the readers use.
struct WgDumpPeer {
  std::string public_key;   // field 0, trimmed
  std::string allowed_ips;  // field 3, trimmed
  int64_t rx = 0;           // field 5 (0 when not an integer)
  int64_t tx = 0;           // field 6 (0 when not an integer)
};
// Nothing for a line of fewer than 8 tab-separated fields.
std::optional<WgDumpPeer> wg_parse_dump_line(std::string_view line);
// As wg_parse_dump_line, but a line of fewer than 8 tab-separated fields is split at runs of
// white space instead (Python's str.split()); nothing when that too gives fewer than 8.
std::optional<WgDumpPeer> wg_parse_dump_line_lenient(std::string_view line);

// The peer lines of the dump of `iface` under dump key `key`: the cached lines while at most
// 2 s old, else a fresh `wg show <iface> dump` (stored in the cache); when that fails, the
// warning "<warning_head> -> <error>" and the cached lines while at most 30 s old, else nothing.
// `now_ts` is set to the whole-second time of the read, taken under the dump lock, and
// `listed_at` (when given) to when the dump of the lines given was read.
std::optional<std::vector<std::string>> wg_read_dump_lines(const std::string& key,
                                                           const std::string& iface,
                                                           const std::string& warning_head,
                                                           int64_t& now_ts,
                                                           double* listed_at = nullptr);

// The v_ip of a session: the first comma-separated item of the allowed IPs, trimmed, as wg
// prints it; "N/A" when there are none.
std::string wg_first_allowed_ip(const std::string& allowed_ips);

// The activity of peers between reads, by a key of the reader's choice: a peer is active while
// its receive counter changed (in either direction) less than the window ago; its first sight
// is a baseline and a zero counter is never active. Each reader owns one; thread-safe.
class WgPeerActivity {
 public:
  struct Decision {
    bool active = false;
    int64_t connected_at = 0;  // the start of the current active stretch, else `now_ts`
  };
  Decision decide(const std::string& key, int64_t rx, int64_t now_ts, int64_t timeout_seconds);
  void clear();

 private:
  struct Entry {
    int64_t rx = 0;
    int64_t last_active_ts = 0;  // when the counter last changed; 0 outside an active stretch
    bool was_active = false;
    std::optional<int64_t> first_seen{};
  };
  std::mutex lock_;
  std::unordered_map<std::string, Entry> entries_;
};

// Public key -> the user name of the peer.
using WgPeerOwners = std::unordered_map<std::string, std::string>;

// The session records of the active enabled peers of an instance, in dump order: username,
// server_id "main", protocol "WireGuard (<name>)", instance, v_ip, bytes_received, bytes_sent,
// connected_at, session_id, public_key, peer_key, is_active true, source "local", listed_at
// (when the dump was read). Never throws.
std::vector<pyjson::Json> get_local_wg_instance_sessions(const std::string& instance_name,
                                                         int64_t timeout_seconds = 45);
// The same for the peers that `owners` names, whoever keeps the record of them (the node agent
// keeps its own); the instance's peers store is not read.
std::vector<pyjson::Json> wg_instance_sessions_of(const std::string& instance_name,
                                                  const WgPeerOwners& owners,
                                                  int64_t timeout_seconds = 45);

// The user names with an active session on the instance; recomputed at most every 2 s.
std::shared_ptr<const std::set<std::string>> wg_instance_active_usernames_indexed(
    const std::string& instance_name);

// Tests: every cache, lock-protected map and traffic entry forgotten.
void reset_wg_instance_sessions();

}  // namespace tarvo::wireguard
