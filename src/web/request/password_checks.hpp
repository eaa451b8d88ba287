#pragma once
// The sign-in forms' password checks (a salted hash costs a core for a good fraction of a
// second): the checks of untrusted clients share a few places, fairly between the networks they
// come from and then between the clients, and
// a check that would wait longer than about a second is refused at once instead of hashed, so a
// flood of guesses never takes more than those places and a few of the server's workers; a
// trusted client's check runs at once.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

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
  PasswordChecks(const PasswordChecks&) = delete;
  PasswordChecks& operator=(const PasswordChecks&) = delete;

  // Runs `check` on the shared lane, on the calling thread once a place is its, and gives its
  // answer. `client` names whose check it is (its address, or its client network), and
  // `standing` tells how much that client asked of late (the recent failures of its networks,
  // the worst of them), read anew whenever checks are compared, since a flood's failures grow
  // while its checks wait. A client has at most one check waiting. Waiting checks are ranked by
  // the checks that the widest network of their client (ipnet::widest_network_text) has on the
  // lane, running and waiting, then by their standing, then by their age: a network that sends
  // a thousand checks gets no more turns than one that sends one. The first in rank is the next
  // to run, and when the limits leave no room to wait a check takes the place of the last in
  // rank if that ranks after it. Nothing, without running it, when a check of the client waits
  // already, when there is no room, or when a check that ranks before it took its place while
  // it waited. `standing` is called with the lane's lock held: it may take no lock that is held
  // while the lane is called.
  std::optional<bool> shared(std::string_view client, const std::function<int()>& standing,
                             const std::function<bool()>& check);
  // The same for a standing that stays as it is.
  std::optional<bool> shared(std::string_view client, int standing,
                             const std::function<bool()>& check) {
    return shared(
        client, [standing] { return standing; }, check);
  }
  // Runs `check` on the calling thread (a trusted client's), measured like the others.
  bool own(const std::function<bool()>& check);

  // The cost of one check in seconds: the given one, or the running mean of those measured.
  double cost() const;
  // Checks admitted to the shared lane that have not finished.
  std::size_t pending() const;

 private:
  struct Waiting {
    std::string client;
    std::string network;  // the client's widest network
    const std::function<int()>* standing_of = nullptr;
    int standing = 0;  // as last read
    std::uint64_t order = 0;
    enum class State { waiting, running, dropped } state = State::waiting;
  };
  bool timed(const std::function<bool()>& check);
  // Whether `count` checks may wait (under lock_).
  bool room_for(std::size_t count) const;
  using Rank = std::tuple<std::size_t, int, std::uint64_t>;
  // Every waiting check's standing read anew (under lock_).
  void read_standings();
  // A waiting check's place in the order of turns, lowest first (under lock_, standings read).
  Rank rank(const Waiting& w) const;
  // A check of the network comes on the lane, or leaves it (under lock_).
  void enter(const std::string& network);
  void leave(const std::string& network);
  // A running check of `network` is done: its place goes to the next waiting one (under lock_).
  void hand_on(const std::string& network);

  const PasswordCheckLimits limits_;
  const std::size_t workers_;
  mutable std::mutex lock_;
  std::condition_variable turn_;
  std::size_t running_ = 0;        // under lock_
  std::vector<Waiting*> waiting_;  // under lock_; at most one per client
  // The checks running and waiting, by widest network (under lock_).
  std::map<std::string, std::size_t, std::less<>> on_lane_;
  std::uint64_t order_ = 0;                       // under lock_
  double cost_ = INITIAL_PASSWORD_CHECK_SECONDS;  // under lock_
};

}  // namespace tarvo::web
