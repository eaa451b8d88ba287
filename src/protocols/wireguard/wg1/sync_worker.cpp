#include "protocols/wireguard/wg1/sync_worker.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>

#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/timeutil.hpp"
#include "protocols/wireguard/peer_ends.hpp"
#include "protocols/wireguard/wg1/install.hpp"
#include "protocols/wireguard/wg1/peer_batch.hpp"
#include "protocols/wireguard/wg1/peers_store.hpp"

namespace tarvo::wireguard {
namespace {

std::atomic<bool> g_config_dirty{false};
std::atomic<bool> g_needs_sync{false};

const std::string kUnit = std::string("wg-quick@") + WG1_IFACE;
const std::string kSyncLine =
    std::string("wg syncconf ") + WG1_IFACE + " <(wg-quick strip " + WG1_IFACE + ")";

proc::Result run_checked(const std::vector<std::string>& argv) {
  proc::Result r = proc::run(argv, {.timeout = WG1_SYNC_COMMAND_TIMEOUT});
  if (!r.started || r.timed_out) throw std::runtime_error(r.error);
  return r;
}

void sync_or_start() {
  // Cleared before the command; raised again when the command fails.
  g_needs_sync = false;
  if (!proc::on_path("wg")) return;
  try {
    bool active = run_checked({"systemctl", "is-active", "--quiet", kUnit}).exit_code == 0;
    if (!active) {
      log::console("⚠️ WG Service down, attempting start...");
      run_checked({"systemctl", "start", kUnit});
      return;
    }
    // The peers wg1.conf no longer names leave the interface: they are counted first.
    proc::Result r;
    const bool synced = sync_counting_wg_peers(WG1_IFACE, WG1_CONF, [&r] {
      r = run_checked({"/bin/bash", "-c", kSyncLine});
      return r.exit_code == 0;
    });
    if (!synced) {
      g_needs_sync = true;
      log::console("❌ WG Sync Failed: " + r.err);
    }
  } catch (...) {
    g_needs_sync = true;
    throw;
  }
}

}  // namespace

void wg1_mark_config_dirty() {
  g_config_dirty = true;
  g_needs_sync = true;
}

bool wg1_apply_conf() {
  g_needs_sync = true;
  return true;
}

bool wg1_config_dirty() {
  return g_config_dirty;
}
bool wg1_needs_sync() {
  return g_needs_sync;
}

void reset_wg1_sync_flags() {
  g_config_dirty = false;
  g_needs_sync = false;
}

std::mutex& wg1_sync_lock() {
  static std::mutex lock;
  return lock;
}

void wg1_sync_cycle() {
  if (!g_config_dirty && !g_needs_sync) return;
  std::lock_guard lock(wg1_sync_lock());
  try {
    // Removals still waiting in a batch reach the store and wg1.conf first: a sync never gives
    // the running interface back a peer that was already taken off it.
    save_open_wg1_peer_batches();
    if (g_config_dirty.exchange(false)) {
      bool built = false;
      try {
        built = wg1_build_conf_from_db();
      } catch (...) {
        g_config_dirty = true;
        throw;
      }
      if (built) {
        g_needs_sync = true;
      } else {
        g_config_dirty = true;
        log::console("⚠️ Failed to rebuild WG config from DB.");
      }
    }
    if (g_needs_sync) sync_or_start();
  } catch (const std::exception& e) {
    log::console(std::string("❌ Critical Error in WG Sync Worker: ") + e.what());
  }
}

void wg_sync_worker_loop(const Wg1Sleep& sleep) {
  log::console("--- 🚀 Optimized WireGuard Batch Sync Worker Started (Eco Mode) ---");
  while (sleep(WG1_SYNC_PERIOD)) wg1_sync_cycle();
}

Wg1SyncWorker::Wg1SyncWorker(Wg1Sleep sleep) : sleep_(std::move(sleep)) {}

Wg1SyncWorker::~Wg1SyncWorker() {
  stop();
}

void Wg1SyncWorker::start() {
  thread_.start(
      [this] {
        wg_sync_worker_loop(sleep_ ? sleep_ : [this](double s) { return thread_.wait_for(s); });
      },
      "wg1 sync worker");
}

void Wg1SyncWorker::stop() {
  thread_.stop();
}

}  // namespace tarvo::wireguard
