#include "users/cleanup_names.hpp"

#include <map>
#include <mutex>
#include <utility>

namespace tarvo::users {
namespace {

std::mutex& names_lock() {
  static std::mutex lock;
  return lock;
}

// Name -> holds; a name leaves the map with its last hold.
std::map<std::string, int>& reserved_names() {
  static std::map<std::string, int> names;
  return names;
}

}  // namespace

CleanupNameHold::CleanupNameHold(std::string username) : username_(std::move(username)) {
  std::lock_guard guard(names_lock());
  ++reserved_names()[username_];
  held_ = true;
}

CleanupNameHold::~CleanupNameHold() {
  release();
}

CleanupNameHold::CleanupNameHold(CleanupNameHold&& other) noexcept
    : username_(std::move(other.username_)), held_(std::exchange(other.held_, false)) {}

CleanupNameHold& CleanupNameHold::operator=(CleanupNameHold&& other) noexcept {
  if (this != &other) {
    release();
    username_ = std::move(other.username_);
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

void CleanupNameHold::release() {
  if (!held_) return;
  held_ = false;
  std::lock_guard guard(names_lock());
  auto it = reserved_names().find(username_);
  if (it != reserved_names().end() && --it->second <= 0) reserved_names().erase(it);
}

bool name_under_cleanup(const std::string& username) {
  std::lock_guard guard(names_lock());
  return reserved_names().contains(username);
}

}  // namespace tarvo::users
