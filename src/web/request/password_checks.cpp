#include "web/request/password_checks.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

namespace tarvo::web {
namespace {

// Weight of the newest measure in the running mean of the cost.
constexpr double NEW_COST_WEIGHT = 0.2;

}  // namespace

std::size_t PasswordCheckLimits::default_workers() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 4, 2, 4);
}

PasswordChecks::PasswordChecks(PasswordCheckLimits limits)
    : limits_(limits), pool_(std::max<std::size_t>(1, limits.workers)) {}

std::optional<bool> PasswordChecks::shared(std::function<bool()> check) {
  const std::size_t workers = pool_.size();
  {
    std::lock_guard lock(lock_);
    if (pending_ >= workers) {
      // It waits behind every admitted check that has no worker yet.
      const std::size_t waiting = pending_ - workers + 1;
      const double cost = limits_.cost_seconds.value_or(cost_);
      if (waiting > limits_.max_waiting ||
          static_cast<double>(waiting) * cost / static_cast<double>(workers) >
              limits_.queue_seconds) {
        return std::nullopt;
      }
    }
    ++pending_;
  }
  std::future<bool> answer;
  try {
    answer = pool_.submit([this, check = std::move(check)] {
      struct Done {
        PasswordChecks& checks;
        ~Done() {
          std::lock_guard lock(checks.lock_);
          --checks.pending_;
        }
      } done{*this};
      return timed(check);
    });
  } catch (...) {
    std::lock_guard lock(lock_);
    --pending_;
    throw;
  }
  return answer.get();
}

bool PasswordChecks::own(const std::function<bool()>& check) {
  return timed(check);
}

bool PasswordChecks::timed(const std::function<bool()>& check) {
  // The real cost on this machine, whatever clock the rest of the process follows.
  const auto start = std::chrono::steady_clock::now();
  const bool matches = check();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::lock_guard lock(lock_);
  cost_ += NEW_COST_WEIGHT * (took.count() - cost_);
  return matches;
}

double PasswordChecks::cost() const {
  std::lock_guard lock(lock_);
  return limits_.cost_seconds.value_or(cost_);
}

std::size_t PasswordChecks::pending() const {
  std::lock_guard lock(lock_);
  return pending_;
}

}  // namespace tarvo::web
