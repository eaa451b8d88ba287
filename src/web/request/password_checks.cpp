#include "web/request/password_checks.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/ip_network.hpp"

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

PasswordChecks::Rank PasswordChecks::rank(const Waiting& w) const {
  auto load = on_lane_.find(w.network);
  return {load == on_lane_.end() ? 0 : load->second, w.standing, w.order};
}

void PasswordChecks::enter(const std::string& network) {
  ++on_lane_[network];
}

void PasswordChecks::leave(const std::string& network) {
  auto load = on_lane_.find(network);
  if (load != on_lane_.end() && --load->second == 0) on_lane_.erase(load);
}

void PasswordChecks::hand_on(const std::string& network) {
  leave(network);
  if (waiting_.empty()) {
    --running_;
    return;
  }
  read_standings();
  auto next = std::min_element(waiting_.begin(), waiting_.end(),
                               [this](Waiting* a, Waiting* b) { return rank(*a) < rank(*b); });
  (*next)->state = Waiting::State::running;
  waiting_.erase(next);
  turn_.notify_all();
}

std::optional<bool> PasswordChecks::shared(std::string_view client,
                                           const std::function<int()>& standing,
                                           const std::function<bool()>& check) {
  const std::string network = ipnet::widest_network_text(client);
  {
    std::unique_lock lock(lock_);
    if (running_ < workers_) {
      ++running_;  // nothing waits while a place is free
      enter(network);
    } else {
      if (std::any_of(waiting_.begin(), waiting_.end(),
                      [&](const Waiting* w) { return w->client == client; })) {
        return std::nullopt;
      }
      Waiting self{.client = std::string(client),
                   .network = network,
                   .standing_of = &standing,
                   .standing = standing(),
                   .order = ++order_};
      waiting_.push_back(&self);
      enter(network);
      if (!room_for(waiting_.size())) {
        // The last in rank goes: the newcomer itself unless it ranks before another.
        read_standings();
        auto last =
            std::max_element(waiting_.begin(), waiting_.end(),
                             [this](Waiting* a, Waiting* b) { return rank(*a) < rank(*b); });
        (*last)->state = Waiting::State::dropped;
        leave((*last)->network);
        waiting_.erase(last);
        turn_.notify_all();
      }
      turn_.wait(lock, [&] { return self.state != Waiting::State::waiting; });
      if (self.state == Waiting::State::dropped) return std::nullopt;
    }
  }
  struct Done {
    PasswordChecks& checks;
    const std::string& network;
    ~Done() {
      std::lock_guard lock(checks.lock_);
      checks.hand_on(network);
    }
  } done{*this, network};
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
