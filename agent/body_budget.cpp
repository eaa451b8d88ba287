#include "agent/body_budget.hpp"

#include <algorithm>

namespace tarvo::agent {

BodyBudget::BodyBudget(std::uint64_t total, std::chrono::milliseconds wait, std::size_t max_waiting)
    : total_(total), wait_(wait), max_waiting_(max_waiting) {}

std::shared_ptr<BodyBudget::Share> BodyBudget::reserve(std::uint64_t bytes) {
  bytes = std::min(bytes, total_);
  std::unique_lock lock(lock_);
  auto fits = [&] { return used_ + bytes <= total_; };
  if (!fits()) {
    if (waiting_ >= max_waiting_) return nullptr;
    ++waiting_;
    bool room = room_.wait_for(lock, wait_, fits);
    --waiting_;
    if (!room) return nullptr;
  }
  used_ += bytes;
  return std::make_shared<Share>(*this, bytes);
}

void BodyBudget::release(std::uint64_t bytes) {
  {
    std::lock_guard lock(lock_);
    used_ -= bytes;
  }
  room_.notify_all();
}

}  // namespace tarvo::agent
