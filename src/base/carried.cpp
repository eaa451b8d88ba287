#include "base/carried.hpp"

namespace tarvo::carried {
namespace {

// Never destroyed: a worker that a bounded run left behind (its task overran) may end its scope
// while the process exits, after the statics are gone.
std::vector<Slot>& slots() {
  static auto* all = new std::vector<Slot>();
  return *all;
}

}  // namespace

bool add(Slot slot) {
  slots().push_back(slot);
  return true;
}

std::vector<State> take_all() {
  std::vector<State> states;
  states.reserve(slots().size());
  for (const Slot& slot : slots()) states.push_back(slot.take());
  return states;
}

Scope::Scope(const std::vector<State>& states) {
  const std::vector<Slot>& all = slots();
  previous_.reserve(states.size());
  for (std::size_t i = 0; i < states.size() && i < all.size(); ++i) {
    previous_.push_back(all[i].put(states[i]));
  }
}

Scope::~Scope() {
  const std::vector<Slot>& all = slots();
  for (std::size_t i = previous_.size(); i-- > 0;) all[i].put(std::move(previous_[i]));
}

}  // namespace tarvo::carried
