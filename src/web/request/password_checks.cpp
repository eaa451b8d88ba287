#include "web/request/password_checks.hpp"

#include <algorithm>
#include <chrono>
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
    : limits_(limits), workers_(std::max<std::size_t>(1, limits.workers)) {}

bool PasswordChecks::room_for(std::size_t count) const {
  const double cost = limits_.cost_seconds.value_or(cost_);
  return count <= limits_.max_waiting &&
         static_cast<double>(count) * cost / static_cast<double>(workers_) <= limits_.queue_seconds;
}

void PasswordChecks::read_standings() {
  for (Waiting* w : waiting_) w->standing = (*w->standing_of)();
}

void PasswordChecks::hand_on() {
  if (waiting_.empty()) {
    --running_;
    return;
  }
  read_standings();
  auto next = std::min_element(waiting_.begin(), waiting_.end(), [](Waiting* a, Waiting* b) {
    return std::pair(a->standing, a->order) < std::pair(b->standing, b->order);
  });
  (*next)->state = Waiting::State::running;
  waiting_.erase(next);
  turn_.notify_all();
}

std::optional<bool> PasswordChecks::shared(std::string_view client,
                                           const std::function<int()>& standing,
                                           const std::function<bool()>& check) {
  {
    std::unique_lock lock(lock_);
    if (running_ < workers_) {
      ++running_;  // nothing waits while a place is free
    } else {
      if (std::any_of(waiting_.begin(), waiting_.end(),
                      [&](const Waiting* w) { return w->client == client; })) {
        return std::nullopt;
      }
      const int mine = standing();
      if (!room_for(waiting_.size() + 1)) {
        read_standings();
        auto last = std::max_element(waiting_.begin(), waiting_.end(), [](Waiting* a, Waiting* b) {
          return std::pair(a->standing, a->order) < std::pair(b->standing, b->order);
        });
        if (last == waiting_.end() || (*last)->standing <= mine) return std::nullopt;
        (*last)->state = Waiting::State::dropped;
        waiting_.erase(last);
        turn_.notify_all();
      }
      Waiting self{.client = std::string(client),
                   .standing_of = &standing,
                   .standing = mine,
                   .order = ++order_};
      waiting_.push_back(&self);
      turn_.wait(lock, [&] { return self.state != Waiting::State::waiting; });
      if (self.state == Waiting::State::dropped) return std::nullopt;
    }
  }
  struct Done {
    PasswordChecks& checks;
    ~Done() {
      std::lock_guard lock(checks.lock_);
      checks.hand_on();
    }
  } done{*this};
  return timed(check);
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
  return running_ + waiting_.size();
}

}  // namespace tarvo::web
