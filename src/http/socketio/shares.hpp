#pragma once
// The places that anonymous sessions hold, counted by client address and by widest network,
// with the sessions of each network in the order of their admission: what the session table's
// bounds read, and the oldest session of the busiest network found without a walk over them.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

namespace tarvo::http::socketio {

struct Session;

class AnonymousShares {
 public:
  std::size_t total() const { return total_; }
  std::size_t of_address(std::string_view client) const;
  std::size_t of_network(std::string_view network) const;

  // Counts a session in (by its client, network and admission order), or out. A session is
  // counted out before it goes.
  void add(Session& s);
  void remove(const Session& s);

  // The network holding the most: how many it holds and its oldest session; among networks
  // holding as many, the one whose oldest session is the oldest. Nothing when empty.
  struct Busiest {
    std::size_t held;
    Session* oldest;
  };
  std::optional<Busiest> busiest() const;

 private:
  // A network's place in the order of the busiest: most held first, then oldest first.
  using Rank = std::tuple<std::size_t, std::uint64_t, std::string>;
  struct Busier {
    bool operator()(const Rank& a, const Rank& b) const {
      if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) > std::get<0>(b);
      return std::tie(std::get<1>(a), std::get<2>(a)) < std::tie(std::get<1>(b), std::get<2>(b));
    }
  };
  static Rank rank_of(const std::string& network, const std::map<std::uint64_t, Session*>& held);

  std::size_t total_ = 0;
  std::map<std::string, std::size_t, std::less<>> by_address_;
  // Each network's sessions by admission order.
  std::map<std::string, std::map<std::uint64_t, Session*>, std::less<>> by_network_;
  std::set<Rank, Busier> ranks_;
};

}  // namespace tarvo::http::socketio
