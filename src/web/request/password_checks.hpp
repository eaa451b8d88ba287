#pragma once
// The sign-in forms' password checks (a salted hash costs a core for a good fraction of a
// second): the checks of untrusted clients share a few workers, and a check that would wait
// longer than about a second is refused at once instead of hashed, so a flood of guesses never
// takes more than those workers and a few of the server's; a trusted client's check runs at once
// on its own request's thread.
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>

#include "base/exec.hpp"

namespace tarvo::web {

// What a check costs before any was measured: one scrypt hash of the stored scheme on a
// current core.
inline constexpr double INITIAL_PASSWORD_CHECK_SECONDS = 0.125;

struct PasswordCheckLimits {
  // Checks that run at once on the shared lane: a quarter of the processors, 2 to 4.
  std::size_t workers = default_workers();
  // The most work, in seconds, that a check may find waiting ahead of it (itself counted)
  // before it is refused: waiting checks × cost of one / workers.
  double queue_seconds = 1.0;
  // The most checks that may wait, whatever they cost: each waiting check holds one of the HTTP
  // server's workers, and most of those must stay free for the rest of the panel.
  std::size_t max_waiting = 4;
  // Set: the cost of one check, in seconds, in place of the measured one.
  std::optional<double> cost_seconds;

  static std::size_t default_workers();
};

class PasswordChecks {
 public:
  explicit PasswordChecks(PasswordCheckLimits limits = {});
  // Waits for the checks that run.
  ~PasswordChecks() = default;
  PasswordChecks(const PasswordChecks&) = delete;
  PasswordChecks& operator=(const PasswordChecks&) = delete;

  // Runs `check` on the shared lane and waits for its answer; nothing, at once and without
  // running it, when it would wait for more than the limits allow.
  std::optional<bool> shared(std::function<bool()> check);
  // Runs `check` on the calling thread (a trusted client's), measured like the others.
  bool own(const std::function<bool()>& check);

  // The cost of one check in seconds: the given one, or the running mean of those measured.
  double cost() const;
  // Checks admitted to the shared lane that have not finished.
  std::size_t pending() const;

 private:
  bool timed(const std::function<bool()>& check);

  const PasswordCheckLimits limits_;
  mutable std::mutex lock_;
  std::size_t pending_ = 0;                       // under lock_
  double cost_ = INITIAL_PASSWORD_CHECK_SECONDS;  // under lock_
  // Last: it goes first, finishing the checks that still run while the rest is there.
  exec::ThreadPool pool_;
};

}  // namespace tarvo::web
