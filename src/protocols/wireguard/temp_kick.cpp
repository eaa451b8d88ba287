#include "protocols/wireguard/temp_kick.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/crypto.hpp"
#include "base/exec.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "nodes/wg/keys.hpp"
#include "protocols/wireguard/instances/files.hpp"
#include "protocols/wireguard/peer_ends.hpp"
#include "protocols/wireguard/temp_blocks.hpp"

namespace tarvo::wireguard {
namespace {

using KickKey = std::pair<std::string, std::string>;  // (interface name, public key)

struct Strikes {
  std::mutex lock;  // WG_KILL_STRIKES_LOCK
  std::map<std::string, double> last_kill;
};

struct Generations {
  std::mutex lock;  // WG_KICK_GENERATION_LOCK
  std::map<KickKey, uint64_t> generation;
};

Strikes& strikes() {
  static Strikes s;
  return s;
}

Generations& generations() {
  static Generations g;
  return g;
}

// The default scheduler's timers, each kept until its restore has run.
struct PendingTimers {
  std::mutex lock;
  uint64_t next_id = 0;
  std::map<uint64_t, std::unique_ptr<exec::Timer>> timers;
};

// Never destroyed: a restore still pending or running when the process exits just ends with it,
// instead of racing the destruction of its own timer.
PendingTimers& pending_timers() {
  static auto* p = new PendingTimers;
  return *p;
}

void release_timer(uint64_t id) {
  std::unique_ptr<exec::Timer> timer;
  {
    PendingTimers& p = pending_timers();
    std::lock_guard lock(p.lock);
    auto it = p.timers.find(id);
    if (it == p.timers.end()) return;
    timer = std::move(it->second);
    p.timers.erase(it);
  }
  // Destroyed on its own thread, after its function: the timer lets its thread finish.
}

void schedule_on_timer(double delay_seconds, std::function<void()> restore) {
  auto delay = std::chrono::milliseconds(
      static_cast<int64_t>(std::ceil(std::max(0.0, delay_seconds) * 1000)));
  PendingTimers& p = pending_timers();
  // The lock is held until the timer is stored, so its own release always finds it.
  std::lock_guard lock(p.lock);
  uint64_t id = ++p.next_id;
  p.timers.emplace(id, std::make_unique<exec::Timer>(delay, [id, restore = std::move(restore)] {
                     restore();
                     release_timer(id);
                   }));
}

struct Scheduler {
  std::mutex lock;
  WgRestoreScheduler schedule = schedule_on_timer;
};

Scheduler& scheduler() {
  static Scheduler s;
  return s;
}

// `wg set <iface> peer <key> ...` with the rest of the arguments; output discarded.
proc::Result wg_set_peer(const std::string& iface, const std::string& pubkey,
                         std::vector<std::string> rest) {
  std::vector<std::string> argv{"wg", "set", iface, "peer", pubkey};
  argv.insert(argv.end(), std::make_move_iterator(rest.begin()),
              std::make_move_iterator(rest.end()));
  return proc::run(argv, {.timeout = WG_KICK_COMMAND_TIMEOUT});
}

// The restore of kick `gen` of the pair: acts only while no later kick of the pair was made.
void restore_peer(const std::string& iface, const std::string& pubkey,
                  const std::optional<std::string>& allowed_ip, uint64_t gen) {
  {
    Generations& g = generations();
    std::lock_guard lock(g.lock);
    auto it = g.generation.find({iface, pubkey});
    if (it == g.generation.end() || it->second != gen) return;
  }
  wg_unblock_peer(iface, pubkey);
  if (!allowed_ip) return;
  std::string address = pytext::strip(*allowed_ip);
  if (address.empty()) return;  // the peer stays off the running interface
  address = wg_host_prefix(address);
  wg_set_peer(iface, pubkey, {"allowed-ips", address});
}

}  // namespace

bool wg_should_block_after_kill(const std::string& username, const std::string& /*pubkey*/) {
  double now = timeutil::now();
  Strikes& s = strikes();
  std::lock_guard lock(s.lock);
  auto [it, first] = s.last_kill.try_emplace(username, now);
  if (first) return false;
  double last = std::exchange(it->second, now);
  return now - last < WG_STRIKE_WINDOW_SECONDS;
}

void wg_temp_kick_peer(const std::string& wg_instance_name, const std::string& pubkey,
                       const std::optional<std::string>& allowed_ip, double duration_seconds) {
  if (!nodes::wg_iface_name_ok(wg_instance_name)) {
    throw std::invalid_argument("not a WireGuard interface name: " +
                                pytext::repr_str(wg_instance_name));
  }
  if (!crypto::is_valid_wg_key(pubkey)) {
    throw std::invalid_argument("not a WireGuard public key: " + pytext::repr_str(pubkey));
  }
  uint64_t gen = 0;
  {
    Generations& g = generations();
    std::lock_guard lock(g.lock);
    gen = ++g.generation[{wg_instance_name, pubkey}];
  }
  wg_block_peer_until(wg_instance_name, pubkey, timeutil::now() + duration_seconds);
  // What the peer moved since the last traffic reading is counted as it goes.
  proc::Result removed;
  run_counting_wg_peers(wg_instance_name, main_wg_peer_owners(wg_instance_name, {pubkey}), [&] {
    removed = wg_set_peer(wg_instance_name, pubkey, {"remove"});
    return removed.ok();
  });
  if (!removed.started) throw std::runtime_error(removed.error);
  WgRestoreScheduler schedule;
  {
    Scheduler& s = scheduler();
    std::lock_guard lock(s.lock);
    schedule = s.schedule;
  }
  schedule(duration_seconds, [wg_instance_name, pubkey, allowed_ip, gen] {
    restore_peer(wg_instance_name, pubkey, allowed_ip, gen);
  });
}

void set_wg_restore_scheduler(WgRestoreScheduler schedule) {
  Scheduler& s = scheduler();
  std::lock_guard lock(s.lock);
  s.schedule = schedule ? std::move(schedule) : WgRestoreScheduler(schedule_on_timer);
}

void reset_wg_kick_state() {
  {
    Strikes& s = strikes();
    std::lock_guard lock(s.lock);
    s.last_kill.clear();
  }
  Generations& g = generations();
  std::lock_guard lock(g.lock);
  g.generation.clear();
}

}  // namespace tarvo::wireguard
