#include "protocols/l2tp_cisco/file_op_collector.hpp"

#include <functional>
#include <map>

namespace tarvo::l2tp_cisco {
namespace {

thread_local FileOpCollector* t_collector = nullptr;

// File path -> user -> ticket of its latest pending change.
struct PendingChanges {
  std::mutex mutex;
  std::uint64_t last_ticket = 0;
  std::map<std::string, std::unordered_map<std::string, std::uint64_t>, std::less<>> by_file;
};

PendingChanges& pending_changes() {
  static PendingChanges pending;
  return pending;
}

}  // namespace

FileOpMap::FileOpMap(std::initializer_list<value_type> entries) {
  for (const auto& [user, op] : entries) record(user, op);
}

FileOpMap::FileOpMap(const FileOpMap& other) {
  std::lock_guard lock(other.mutex_);
  entries_ = other.entries_;
  index_ = other.index_;
}

FileOpMap::FileOpMap(FileOpMap&& other) noexcept {
  std::lock_guard lock(other.mutex_);
  entries_ = std::move(other.entries_);
  index_ = std::move(other.index_);
  other.entries_.clear();
  other.index_.clear();
}

FileOpMap& FileOpMap::operator=(const FileOpMap& other) {
  if (this == &other) return *this;
  std::scoped_lock lock(mutex_, other.mutex_);
  entries_ = other.entries_;
  index_ = other.index_;
  return *this;
}

FileOpMap& FileOpMap::operator=(FileOpMap&& other) noexcept {
  if (this == &other) return *this;
  std::scoped_lock lock(mutex_, other.mutex_);
  entries_ = std::move(other.entries_);
  index_ = std::move(other.index_);
  other.entries_.clear();
  other.index_.clear();
  return *this;
}

std::size_t FileOpMap::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

bool FileOpMap::empty() const {
  std::lock_guard lock(mutex_);
  return entries_.empty();
}

void FileOpMap::record(const std::string& user, FileOp op) {
  std::lock_guard lock(mutex_);
  if (auto it = index_.find(user); it != index_.end()) {
    entries_[it->second].second = std::move(op);
    return;
  }
  entries_.emplace_back(user, std::move(op));
  try {
    index_.emplace(user, entries_.size() - 1);
  } catch (...) {
    entries_.pop_back();
    throw;
  }
}

const FileOp* FileOpMap::find(const std::string& user) const {
  std::lock_guard lock(mutex_);
  auto it = index_.find(user);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

FileOpCollector* active_file_collector() {
  return t_collector;
}

void set_file_op_collector(FileOpCollector* collector) {
  t_collector = collector;
}

bool is_deferred_action(const std::string& action) {
  return action == "add" || action == "update" || action == "delete";
}

std::uint64_t claim_pending_change(std::string_view file, const std::string& user) {
  PendingChanges& pending = pending_changes();
  std::lock_guard lock(pending.mutex);
  auto it = pending.by_file.find(file);
  if (it == pending.by_file.end()) it = pending.by_file.try_emplace(std::string(file)).first;
  const std::uint64_t ticket = ++pending.last_ticket;
  it->second[user] = ticket;
  return ticket;
}

void drop_pending_change(std::string_view file, const std::string& user) {
  PendingChanges& pending = pending_changes();
  std::lock_guard lock(pending.mutex);
  if (auto it = pending.by_file.find(file); it != pending.by_file.end()) it->second.erase(user);
}

bool is_latest_change(std::string_view file, const std::string& user, std::uint64_t ticket) {
  if (ticket == 0) return true;
  PendingChanges& pending = pending_changes();
  std::lock_guard lock(pending.mutex);
  auto it = pending.by_file.find(file);
  if (it == pending.by_file.end()) return false;
  auto found = it->second.find(user);
  return found != it->second.end() && found->second == ticket;
}

void release_pending_change(std::string_view file, const std::string& user, std::uint64_t ticket) {
  if (ticket == 0) return;
  PendingChanges& pending = pending_changes();
  std::lock_guard lock(pending.mutex);
  auto it = pending.by_file.find(file);
  if (it == pending.by_file.end()) return;
  auto found = it->second.find(user);
  if (found != it->second.end() && found->second == ticket) it->second.erase(found);
}

}  // namespace tarvo::l2tp_cisco
