#include "protocols/l2tp_cisco/file_op_collector.hpp"

namespace tarvo::l2tp_cisco {
namespace {

thread_local FileOpCollector* t_collector = nullptr;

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

}  // namespace tarvo::l2tp_cisco
