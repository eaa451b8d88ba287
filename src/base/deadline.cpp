#include "base/deadline.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tarvo::deadline {
namespace {

thread_local const Scope* innermost = nullptr;

}  // namespace

void State::bring_forward(Clock::time_point t) {
  const Clock::rep wanted = t.time_since_epoch().count();
  Clock::rep seen = at_.load(std::memory_order_acquire);
  while (wanted < seen && !at_.compare_exchange_weak(seen, wanted, std::memory_order_acq_rel)) {
  }
}

Scope::Scope(Clock::duration limit)
    : Scope(std::make_shared<State>(Clock::now() + std::max(limit, Clock::duration::zero()))) {}

Scope::Scope(std::shared_ptr<State> state)
    : Scope(std::vector<std::shared_ptr<State>>{std::move(state)}) {}

Scope::Scope(std::vector<std::shared_ptr<State>> states)
    : states_(std::move(states)), outer_(innermost) {
  innermost = this;
}

Scope::~Scope() {
  innermost = outer_;
}

std::optional<Clock::time_point> current() {
  std::optional<Clock::time_point> earliest;
  for (const Scope* s = innermost; s != nullptr; s = s->outer_) {
    for (const auto& state : s->states_) {
      Clock::time_point at = state->at();
      if (!earliest || at < *earliest) earliest = at;
    }
  }
  return earliest;
}

std::vector<std::shared_ptr<State>> open_states() {
  std::vector<std::shared_ptr<State>> states;
  for (const Scope* s = innermost; s != nullptr; s = s->outer_)
    states.insert(states.end(), s->states_.begin(), s->states_.end());
  return states;
}

std::optional<Clock::duration> remaining() {
  std::optional<Clock::time_point> at = current();
  if (!at) return std::nullopt;
  return std::max(*at - Clock::now(), Clock::duration::zero());
}

bool expired() {
  std::optional<Clock::time_point> at = current();
  return at && Clock::now() >= *at;
}

double clamp_seconds(double seconds) {
  std::optional<Clock::duration> left = remaining();
  if (!left) return seconds;
  double left_seconds = std::chrono::duration<double>(*left).count();
  return std::isnan(seconds) ? left_seconds : std::min(seconds, left_seconds);
}

}  // namespace tarvo::deadline
