#include "router/singbox_update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "nodes/session_end.hpp"
#include "protocols/singbox/config.hpp"
#include "protocols/singbox/paths.hpp"
#include "protocols/singbox/reload.hpp"
#include "router/constants.hpp"
#include "router/singbox_binary.hpp"
#include "router/sources.hpp"

namespace tarvo::router {
namespace {

namespace fs = std::filesystem;
using pyjson::Json;

constexpr const char* kProcessing = "processing";
constexpr const char* kFetching = "Fetching update manifest...";
constexpr const char* kInternalError = "Internal error during update.";

std::mutex record_mutex;
SingboxSyncRecord& record() {
  static SingboxSyncRecord value;
  return value;
}

void set_record(const char* status, const char* message) {
  std::lock_guard lock(record_mutex);
  record() = {status, message};
}

void set_message(const char* message) {
  set_record(kProcessing, message);
}

// The one run of the process: claimed by a run before its first step and given back after its
// last, possibly on another thread than the one that claimed it (the endpoint claims, its
// background thread runs).
class RunSlot {
 public:
  bool try_claim() {
    std::lock_guard lock(mutex_);
    if (held_) return false;
    held_ = true;
    return true;
  }
  void claim() {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [this] { return !held_; });
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    freed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  bool held_ = false;
};

RunSlot& run_slot() {
  static RunSlot slot;
  return slot;
}

// Gives the claimed slot back when the run ends.
struct ClaimedRun {
  ClaimedRun() = default;
  ClaimedRun(const ClaimedRun&) = delete;
  ClaimedRun& operator=(const ClaimedRun&) = delete;
  ~ClaimedRun() { run_slot().release(); }
};

std::atomic<int> background_in_flight{0};
// Whether the process has said that no update server is set.
std::atomic<bool> unset_server_told{false};

// Removes a step's temporary file on every way out of the step.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    std::error_code ignored;
    fs::remove(paths::real(path_), ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string temp_path_of(const std::string& path) {
  return path + ".tmp" + std::to_string(::getpid());
}

// Copies a file with its mode and its access and modification times.
void copy_keeping_metadata(const std::string& from, const std::string& to) {
  const std::string source = paths::real(from), target = paths::real(to);
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot read " + from);
  }
  fs::copy_file(source, target, fs::copy_options::overwrite_existing);
  if (::chmod(target.c_str(), st.st_mode & 07777) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot set the mode of " + to);
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, target.c_str(), times, 0) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot set the times of " + to);
  }
}

void rename_into_place(const std::string& from, const std::string& to) {
  fs::rename(paths::real(from), paths::real(to));
}

bool differs(const std::optional<std::string>& current, const ManifestEntry& entry) {
  return !current || *current != pytext::lower(entry.sha256);
}

// Without an update server there is nothing to fetch: that is a setting, told once in the process
// at INFO.
void tell_unset_server() {
  if (!unset_server_told.exchange(true)) {
    log::info(
        "sing-box binary update: no update server is set (install.json update_server_url); "
        "the installed sing-box is kept as it is");
  }
}

// The manifest, or nothing after three failed fetches (a JSON null counts as none).
std::optional<Json> manifest_with_retries() {
  std::string last_error = "None";
  for (int attempt = 1; attempt <= SINGBOX_MANIFEST_ATTEMPTS; ++attempt) {
    try {
      Json manifest = fetch_singbox_manifest();
      if (manifest.is_null()) break;
      return manifest;
    } catch (const std::exception& e) {
      last_error = e.what();
    }
    if (attempt < SINGBOX_MANIFEST_ATTEMPTS) {
      singbox_update_pause(std::min(20.0, std::pow(2.0, attempt)));
    }
  }
  log::warning("sing-box binary update: manifest fetch failed after retries: {}", last_error);
  return std::nullopt;
}

// The executable step; true when it replaced the executable, false when there was nothing to do,
// nullopt when the run ends in error (the record says why).
std::optional<bool> update_executable(const ManifestEntry& entry) {
  if (!entry.usable()) return false;
  // A missing or unreadable executable is never installed here.
  const std::optional<std::string> current = singbox_binary_sha256(SINGBOX_BINARY_PATH);
  if (!current || current->empty() || !differs(current, entry)) return false;
  TempFile candidate(temp_path_of(SINGBOX_BINARY_PATH));
  set_message("Downloading sing-box binary...");
  if (!singbox_download_verified(entry.url, entry.sha256, candidate.path())) {
    set_record("error", "Download failed after retries.");
    return std::nullopt;
  }
  set_message("Validating sing-box binary...");
  if (!singbox_binary_validate_candidate(candidate.path(), true)) {
    log::warning("sing-box binary update: downloaded binary failed validation, keeping current");
    set_record("error", "Downloaded binary failed validation; kept the current version.");
    return std::nullopt;
  }
  try {
    copy_keeping_metadata(SINGBOX_BINARY_PATH, std::string(SINGBOX_BINARY_PATH) + ".bak");
  } catch (const std::exception& e) {
    log::warning("sing-box binary update: backup copy failed (continuing): {}", e.what());
  }
  set_message("Installing sing-box binary...");
  rename_into_place(candidate.path(), SINGBOX_BINARY_PATH);
  log::info("sing-box binary updated successfully");
  return true;
}

// The statistics client step: its failures are logged and change nothing else.
void update_stats_client(const ManifestEntry& entry) {
  if (!entry.usable()) return;
  if (!differs(singbox_binary_sha256(singbox::SINGBOX_STATS_CLIENT_PATH), entry)) return;
  TempFile candidate(temp_path_of(singbox::SINGBOX_STATS_CLIENT_PATH));
  set_message("Downloading stats-client helper...");
  if (!singbox_download_verified(entry.url, entry.sha256, candidate.path())) return;
  try {
    const std::string real = paths::real(candidate.path());
    if (::chmod(real.c_str(), 0755) != 0) {
      throw std::system_error(errno, std::generic_category(), "cannot make it executable");
    }
    proc::Result trial = proc::run({real, "-addr", "127.0.0.1:1", "-timeout", "1s"},
                                   {.timeout = SINGBOX_STATS_SMOKE_TIMEOUT});
    if (!trial.started || trial.timed_out) throw std::runtime_error(trial.error);
    rename_into_place(candidate.path(), singbox::SINGBOX_STATS_CLIENT_PATH);
    log::info("tarvo-singbox-stats client updated successfully");
  } catch (const std::exception& e) {
    log::error("stats-client update: swap failed: {}", e.what());
  }
}

void restart_service() {
  singbox::reset_singbox_v2ray_api_support_cache();
  set_message("Restarting sing-box service...");
  nodes::read_before_sessions_end("the restart of " + std::string(singbox::SINGBOX_SERVICE_NAME));
  proc::Result restart = proc::run({"systemctl", "restart", singbox::SINGBOX_SERVICE_NAME},
                                   {.timeout = SINGBOX_RESTART_TIMEOUT});
  if (!restart.started || restart.timed_out) {
    log::error("sing-box binary update: restart failed: {}", restart.error);
    return;
  }
  log::info("sing-box service restarted after binary update");
}

bool run_update() {
  if (singbox_binary_manifest_url().empty()) {
    // Not a failure: the record stays idle and says why nothing runs.
    tell_unset_server();
    set_record("idle", SINGBOX_NO_UPDATE_SERVER);
    return false;
  }
  set_message(kFetching);
  std::optional<Json> manifest = manifest_with_retries();
  if (!manifest) {
    set_record("error", "Could not reach the update server.");
    return false;
  }
  // Both entries are read before anything changes, so a malformed one replaces nothing.
  const ManifestEntry binary = singbox_manifest_entry(*manifest, "binary");
  const ManifestEntry stats = singbox_manifest_entry(*manifest, "stats_client");
  std::optional<bool> replaced = update_executable(binary);
  if (!replaced) return false;
  update_stats_client(stats);
  if (*replaced) restart_service();
  set_record("success", *replaced ? "Update complete." : "Already up to date.");
  return *replaced;
}

// A run whose escaping error is written into the record before it goes on to the caller.
bool run_recorded() {
  try {
    return run_update();
  } catch (...) {
    set_record("error", kInternalError);
    throw;
  }
}

}  // namespace

SingboxSyncRecord singbox_sync_status() {
  std::lock_guard lock(record_mutex);
  return record();
}

void reset_singbox_sync_status() {
  std::lock_guard lock(record_mutex);
  record() = {};
  unset_server_told = false;
}

bool singbox_binary_ensure_updated() {
  run_slot().claim();
  ClaimedRun claimed;
  return run_recorded();
}

bool start_singbox_binary_update_in_background() {
  if (!run_slot().try_claim()) return false;
  // The run's first step, taken here: a poll right after the start sees this run, not the last.
  set_message(kFetching);
  ++background_in_flight;
  try {
    std::thread([] {
      {
        ClaimedRun claimed;
        try {
          run_recorded();
        } catch (const std::exception& e) {
          log::error("sing-box sync apply task crashed: {}", e.what());
        } catch (...) {
          log::error("sing-box sync apply task crashed: unknown error");
        }
      }
      --background_in_flight;
    }).detach();
  } catch (...) {
    run_slot().release();
    --background_in_flight;
    throw;
  }
  return true;
}

int singbox_background_updates_in_flight() {
  return background_in_flight.load();
}

}  // namespace tarvo::router
