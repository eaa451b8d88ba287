/*
 * Keeps three indexes of the same sessions in step: a count per client address, each network's
 * sessions by admission number, and a ranking of the networks. A rank is computed from a network's
 * session map, so each change to that map takes the old rank out first and puts the new one in
 * afterwards. That lets busiest() read its answer from the front of the ranking. The class takes
 * no lock itself; its callers must keep calls from overlapping.
 */
#include "http/socketio/shares.hpp"

#include "http/socketio/session.hpp"

namespace tarvo::http::socketio {

std::size_t AnonymousShares::of_address(std::string_view client) const {
  auto here = by_address_.find(client);
  return here == by_address_.end() ? 0 : here->second;
}

std::size_t AnonymousShares::of_network(std::string_view network) const {
  auto here = by_network_.find(network);
  return here == by_network_.end() ? 0 : here->second.size();
}

AnonymousShares::Rank AnonymousShares::rank_of(const std::string& network,
                                               const std::map<std::uint64_t, Session*>& held) {
  // `held` must not be empty, as its first entry is read. A network holding admissions 4 and 9
  // ranks as {2, 4, network}.
  return {held.size(), held.begin()->first, network};
}

void AnonymousShares::add(Session& s) {
  ++total_;
  ++by_address_[s.client];
  auto& held = by_network_[s.network];
  // Must come before the emplace: computed after it, the rank would have the new size and the old
  // entry would stay behind.
  if (!held.empty()) ranks_.erase(rank_of(s.network, held));
  held.emplace(s.opened, &s);
  ranks_.insert(rank_of(s.network, held));
}

void AnonymousShares::remove(const Session& s) {
  auto network = by_network_.find(s.network);
  // A session that isn't counted is ignored, so a second removal can't take the counts below zero.
  if (network == by_network_.end() || !network->second.contains(s.opened)) return;
  --total_;
  if (auto address = by_address_.find(s.client);
      address != by_address_.end() && --address->second == 0) {
    by_address_.erase(address);
  }
  auto& held = network->second;
  ranks_.erase(rank_of(s.network, held));
  held.erase(s.opened);
  if (held.empty()) {
    by_network_.erase(network);
  } else {
    ranks_.insert(rank_of(s.network, held));
  }
}

std::optional<AnonymousShares::Busiest> AnonymousShares::busiest() const {
  if (ranks_.empty()) return std::nullopt;
  const auto& [held, oldest, network] = *ranks_.begin();
  // The lookup can't miss: a network has a rank only while its map is non-empty, and the map's
  // first entry is its earliest admission.
  return Busiest{held, by_network_.find(network)->second.begin()->second};
}

}  // namespace tarvo::http::socketio
