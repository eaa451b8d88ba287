#include "backup/progress_records.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <system_error>
#include <vector>

#include "backup/run_exclusion.hpp"
#include "backup/work_dir.hpp"
#include "base/paths.hpp"
#include "base/timeutil.hpp"

namespace tarvo::backup {
namespace {

std::mutex registry_mutex;
std::map<std::string, TempDownload>& temp_files() {
  static std::map<std::string, TempDownload> registry;
  return registry;
}
std::map<std::string, PendingRestore>& pending_restores() {
  static std::map<std::string, PendingRestore> pending;
  return pending;
}
// The order in which the uploads were added, which decides between equal stamps.
std::map<std::string, std::uint64_t>& pending_order() {
  static std::map<std::string, std::uint64_t> order;
  return order;
}
std::uint64_t next_pending_order = 0;

// Removes the folders of uploads that are gone from the registry; a folder outside the backup
// work folder is left alone.
void remove_upload_folders(const std::vector<std::string>& folders) {
  const std::string work = paths::real(BACKUP_WORK_DIR) + "/";
  for (const std::string& folder : folders) {
    std::error_code ec;
    if (folder.starts_with(work)) std::filesystem::remove_all(folder, ec);
  }
}

// Under registry_mutex: the key of the oldest upload other than `keep`, or the end.
std::map<std::string, PendingRestore>::iterator oldest_pending_but(const std::string& keep) {
  auto& pending = pending_restores();
  auto oldest = pending.end();
  for (auto it = pending.begin(); it != pending.end(); ++it) {
    if (it->first == keep) continue;
    if (oldest == pending.end()) {
      oldest = it;
      continue;
    }
    const double a = it->second.checked_at.value_or(0), b = oldest->second.checked_at.value_or(0);
    if (a < b || (a == b && pending_order()[it->first] < pending_order()[oldest->first])) {
      oldest = it;
    }
  }
  return oldest;
}

}  // namespace

pyjson::Json ProgressRecord::snapshot() const {
  std::lock_guard lock(mutex_);
  return values_;
}

pyjson::Json ProgressRecord::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  return it == values_.end() ? pyjson::Json() : *it;
}

void ProgressRecord::update(const std::function<void(pyjson::Json&)>& change) {
  std::lock_guard lock(mutex_);
  change(values_);
}

void ProgressRecord::set(const std::string& key, pyjson::Json value) {
  std::lock_guard lock(mutex_);
  values_[key] = std::move(value);
}

pyjson::Json initial_backup_status() {
  return {{"running", false},   {"progress", 0},    {"current_step", ""},
          {"completed", false}, {"error", nullptr}, {"download_token", nullptr}};
}

pyjson::Json initial_restore_status() {
  return {{"running", false},   {"progress", 0},    {"current_step", ""},
          {"completed", false}, {"error", nullptr}, {"summary", nullptr}};
}

ProgressRecord& backup_status() {
  static ProgressRecord record(initial_backup_status());
  return record;
}

ProgressRecord& restore_status() {
  static ProgressRecord record(initial_restore_status());
  return record;
}

std::recursive_mutex& backup_start_lock() {
  return run_start_lock();
}

std::recursive_mutex& restore_start_lock() {
  return run_start_lock();
}

void register_temp_download(const std::string& token, TempDownload entry) {
  std::lock_guard lock(registry_mutex);
  temp_files()[token] = std::move(entry);
}

std::optional<TempDownload> find_temp_download(const std::string& token) {
  std::lock_guard lock(registry_mutex);
  auto it = temp_files().find(token);
  if (it == temp_files().end()) return std::nullopt;
  return it->second;
}

void forget_temp_download(const std::string& token) {
  std::lock_guard lock(registry_mutex);
  temp_files().erase(token);
}

void sweep_expired_temp_downloads(double now, double horizon) {
  std::lock_guard lock(registry_mutex);
  for (auto it = temp_files().begin(); it != temp_files().end();) {
    const TempDownload& entry = it->second;
    if (!entry.created_at || now - *entry.created_at <= horizon) {
      ++it;
      continue;
    }
    if (::unlink(entry.path.c_str()) == 0) {
      std::string folder = entry.path.substr(0, entry.path.rfind('/'));
      ::rmdir(folder.c_str());
    }
    it = temp_files().erase(it);
  }
}

std::uint64_t merged_downloads_bytes() {
  std::lock_guard lock(registry_mutex);
  std::uint64_t total = 0;
  for (const auto& [token, entry] : temp_files()) {
    struct stat st {};
    if (entry.created_at && ::lstat(entry.path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      total += static_cast<std::uint64_t>(st.st_size);
  }
  return total;
}

std::size_t expire_pending_restores() {
  const double now = timeutil::now();
  std::vector<std::string> folders;
  {
    std::lock_guard lock(registry_mutex);
    for (auto it = pending_restores().begin(); it != pending_restores().end();) {
      if (it->second.checked_at && now - *it->second.checked_at > PENDING_RESTORE_LIFETIME) {
        folders.push_back(it->second.temp_dir);
        pending_order().erase(it->first);
        it = pending_restores().erase(it);
      } else {
        ++it;
      }
    }
  }
  remove_upload_folders(folders);
  return folders.size();
}

void add_pending_restore(const std::string& token, PendingRestore entry) {
  expire_pending_restores();
  if (!entry.checked_at) entry.checked_at = timeutil::now();
  std::vector<std::string> dropped;
  {
    std::lock_guard lock(registry_mutex);
    pending_restores()[token] = std::move(entry);
    pending_order()[token] = next_pending_order++;
    while (pending_restores().size() > PENDING_RESTORES_KEPT) {
      auto oldest = oldest_pending_but(token);
      dropped.push_back(oldest->second.temp_dir);
      pending_order().erase(oldest->first);
      pending_restores().erase(oldest);
    }
  }
  remove_upload_folders(dropped);
}

std::optional<PendingRestore> take_pending_restore(const std::string& token) {
  expire_pending_restores();
  std::lock_guard lock(registry_mutex);
  auto it = pending_restores().find(token);
  if (it == pending_restores().end()) return std::nullopt;
  PendingRestore entry = std::move(it->second);
  pending_order().erase(it->first);
  pending_restores().erase(it);
  return entry;
}

}  // namespace tarvo::backup
