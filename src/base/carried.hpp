#pragma once
// State of a thread that the work it hands to a bounded run (exec::run_bounded) carries to the
// run's workers, as the caller's deadlines are carried: the workers do the caller's work, so
// what the caller's thread stands under holds for them too. A module registers its slot once,
// during static initialisation, with how its state is read on the calling thread and how it is
// put in place on a worker.
#include <memory>
#include <vector>

namespace tarvo::carried {

using State = std::shared_ptr<const void>;

struct Slot {
  // On the calling thread: its state (null when it has none).
  State (*take)();
  // On a worker: puts `state` in place and gives back what was there, which is put back the
  // same way when the work ends.
  State (*put)(State state);
};

// Registers a slot; only during static initialisation (the list is read without a lock).
// Returns true, for the initialiser of a static.
bool add(Slot slot);

// The calling thread's states, one for each slot.
std::vector<State> take_all();

// Puts states that take_all() gave on another thread in place on the calling thread for as long
// as it lives; it must end on the thread that made it.
class Scope {
 public:
  explicit Scope(const std::vector<State>& states);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  std::vector<State> previous_;
};

}  // namespace tarvo::carried
