#pragma once
// Deadlines of a thread's work. A Scope gives the calling thread a deadline for as long as it
// lives; the blocking calls of base (proc, httpclient, tcp) clamp their own time limits to it,
// so a task bounded to N seconds really ends within N seconds. The deadline sits in a shared
// State that another thread may bring forward: bringing it to now is how that thread asks the
// work to stop (a thread cannot be killed), and a blocking call in progress notices it within
// kRecheck.
//
// Scopes nest: the earliest deadline of a thread's open scopes counts. Without a scope a thread
// has no deadline and every call keeps its own limits.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace tarvo::deadline {

using Clock = std::chrono::steady_clock;

// How long a blocking call under a deadline waits at most before it looks at the deadline
// again (another thread may have brought it forward).
inline constexpr std::chrono::milliseconds kRecheck{20};

// One deadline, shared between the thread whose work it bounds and the threads that may end
// that work early. Thread-safe.
class State {
 public:
  explicit State(Clock::time_point at) : at_(at.time_since_epoch().count()) {}

  Clock::time_point at() const {
    return Clock::time_point(Clock::duration(at_.load(std::memory_order_acquire)));
  }
  // Moves the deadline to `t` when that is earlier; a later `t` changes nothing.
  void bring_forward(Clock::time_point t);
  // Asks the work to stop: the deadline becomes now.
  void stop() { bring_forward(Clock::now()); }
  bool expired() const { return Clock::now() >= at(); }

 private:
  std::atomic<Clock::rep> at_;
};

// The calling thread's deadline: the earliest of its open scopes; nullopt without a scope.
std::optional<Clock::time_point> current();

// Gives the calling thread a deadline until destroyed. Scopes must end on the thread that
// opened them, innermost first (as automatic variables do).
class Scope {
 public:
  // A new deadline `limit` from now.
  explicit Scope(Clock::duration limit);
  // A deadline shared with others (who may bring it forward); state must not be null.
  explicit Scope(std::shared_ptr<State> state);
  // The deadlines another thread had open (open_states() there), for work it handed over.
  explicit Scope(std::vector<std::shared_ptr<State>> states);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  // The deadline of a scope made with a limit or one state.
  const std::shared_ptr<State>& state() const { return states_.front(); }

 private:
  friend std::optional<Clock::time_point> current();
  friend std::vector<std::shared_ptr<State>> open_states();

  std::vector<std::shared_ptr<State>> states_;
  const Scope* outer_;
};

// The deadlines of the calling thread's open scopes, to hand over with a part of its work that
// another thread does (see exec::run_bounded).
std::vector<std::shared_ptr<State>> open_states();

// Time left until the calling thread's deadline (zero once it has passed); nullopt without a
// scope (unlimited).
std::optional<Clock::duration> remaining();
// Whether the calling thread's deadline has passed (never without a scope).
bool expired();
// A time limit in seconds (infinite: none) cut down to the calling thread's remaining time.
double clamp_seconds(double seconds);

}  // namespace tarvo::deadline
