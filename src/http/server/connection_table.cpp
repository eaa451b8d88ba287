#include "http/server/connection_table.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "base/ip_network.hpp"

namespace tarvo::http::detail {

// The place of a connection in the order in which connections are closed to make room; nothing
// for one whose request a handler has (or that was handed over). Idle kept-alive connections
// come first, the longest idle first; then unfinished requests, the furthest behind first: a
// header by when it began, a body by when it would have begun had it come at the least rate
// (a body that stalls stays where it began, one that comes fast moves to the back).
std::optional<ConnectionTable::Rank> ConnectionTable::eviction_rank(const Connection& c) const {
  if (c.shed.load()) return std::nullopt;
  if (std::int64_t since = c.idle_since.load(); since > 0) return std::pair(0, since);
  if (std::int64_t since = c.head_since.load(); since > 0) return std::pair(1, since);
  if (std::int64_t since = c.body_since.load(); since > 0) {
    return std::pair(1, paced(c, since, options_.min_body_rate));
  }
  return std::nullopt;
}

// Marks a connection to be closed on its own loop, where it is closed if it still waits.
bool ConnectionTable::shed(const std::weak_ptr<Connection>& weak) {
  auto c = weak.lock();
  if (!c || c->shed.exchange(true)) return false;
  ++shedding_;
  asio::post(c->executor, [this, weak] {
    auto c = weak.lock();
    if (!c) return;
    if (!c->handed_over && c->waiting()) {
      error_code ec;
      c->stream().socket().close(ec);
    } else if (c->shed.exchange(false)) {
      --shedding_;
    }
  });
  return true;
}

std::size_t ConnectionTable::counted(const Peer& peer) const {
  // Up to as many again as the share, the connections whose answer waits are not counted.
  const std::size_t share = options_.max_connections_per_address;
  const std::size_t counted = peer.ids.size() - std::min(peer.held, share) - peer.trial;
  if (counted < share) return counted;
  std::size_t leaving = 0;
  for (std::uint64_t id : peer.ids) {
    auto found = connections_.find(id);
    auto c = found == connections_.end() ? nullptr : found->second.lock();
    if (c && !c->held && !c->trial && c->shed.load()) ++leaving;
  }
  return counted - std::min(counted, leaving);
}

std::shared_ptr<Connection> ConnectionTable::longest_idle(const Peer& peer) const {
  std::shared_ptr<Connection> first;
  std::int64_t first_since = 0;
  for (std::uint64_t id : peer.ids) {
    auto found = connections_.find(id);
    auto c = found == connections_.end() ? nullptr : found->second.lock();
    if (!c || c->held || c->trial || c->shed.load() || !c->keeper.load().expired()) continue;
    if (std::int64_t since = c->idle_since.load(); since > 0 && (!first || since < first_since)) {
      first = std::move(c);
      first_since = since;
    }
  }
  return first;
}

std::uint64_t ConnectionTable::enlist(const std::shared_ptr<Connection>& connection) {
  bool capped = options_.max_connections_per_address > 0 &&
                !(options_.uncapped && options_.uncapped(connection->peer));
  std::lock_guard lock(mutex_);
  auto [place, fresh] = per_address_.try_emplace(ipnet::client_network_text(connection->peer));
  Peer& peer = place->second;
  const std::size_t share = options_.max_connections_per_address;
  if (capped && counted(peer) >= share) {
    // Nothing is closed for a newcomer whose request is still unknown: it may be a request that
    // goes past the share, and a connection whose request is under way may be one too.
    if (peer.trial >= share) return 0;
    connection->trial = true;
    ++peer.trial;
  }
  connection->id = ++next_connection_;
  peer.ids.insert(connection->id);
  connections_.emplace(connection->id, connection);
  return connection->id;
}

bool ConnectionTable::settle(Connection& connection, bool goes_past) {
  std::lock_guard lock(mutex_);
  auto place = per_address_.find(ipnet::client_network_text(connection.peer));
  if (place == per_address_.end() || !place->second.ids.contains(connection.id)) return false;
  Peer& peer = place->second;
  if (!connection.trial) return true;
  const std::size_t share = options_.max_connections_per_address;
  if (goes_past) {
    // A live session's requests go past the share up to as many again: however many requests an
    // address sends under its sessions' ids, it never holds more than that.
    if (counted(peer) >= 2 * share) return false;
  } else if (counted(peer) >= share) {
    std::shared_ptr<Connection> idle = longest_idle(peer);
    if (!idle || !shed(idle)) return false;
  }
  connection.trial = false;
  --peer.trial;
  return true;
}

void ConnectionTable::hold(Connection& connection, bool waiting) {
  std::lock_guard lock(mutex_);
  if (connection.held == waiting) return;
  auto place = per_address_.find(ipnet::client_network_text(connection.peer));
  if (place == per_address_.end() || !place->second.ids.contains(connection.id)) return;
  connection.held = waiting;
  if (waiting) {
    ++place->second.held;
  } else {
    --place->second.held;
  }
}

void ConnectionTable::discharge(std::uint64_t id, Connection& connection) {
  if (connection.shed.exchange(false)) --shedding_;
  bool at_rest = false;
  {
    std::lock_guard lock(mutex_);
    connections_.erase(id);
    if (auto place = per_address_.find(ipnet::client_network_text(connection.peer));
        place != per_address_.end()) {
      if (place->second.ids.erase(id)) {
        if (connection.held) --place->second.held;
        if (connection.trial) --place->second.trial;
      }
      connection.held = false;
      connection.trial = false;
      if (place->second.ids.empty()) per_address_.erase(place);
    }
    at_rest = connections_.empty();
    if (at_rest) connections_gone_.notify_all();
  }
  if (at_rest && options_.at_rest) options_.at_rest();
}

std::size_t ConnectionTable::open_connections() {
  std::size_t open;
  {
    std::lock_guard lock(mutex_);
    open = connections_.size();
  }
  return open - std::min(open, shedding_.load());
}

std::size_t ConnectionTable::make_room(std::size_t count) {
  std::vector<std::pair<Rank, std::weak_ptr<Connection>>> waiting;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, weak] : connections_) {
      auto c = weak.lock();
      if (!c) continue;
      if (auto rank = eviction_rank(*c)) waiting.emplace_back(*rank, weak);
    }
  }
  count = std::min(count, waiting.size());
  std::partial_sort(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(count),
                    waiting.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::size_t picked = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (shed(waiting[i].second)) ++picked;
  }
  return picked;
}

void ConnectionTable::close_connections() {
  std::unique_lock lock(mutex_);
  for (auto& [id, weak] : connections_) {
    if (auto c = weak.lock()) {
      asio::post(c->executor, [weak = weak] {
        if (auto c = weak.lock(); c && !c->handed_over) {
          error_code ec;
          c->stream().socket().close(ec);
        }
      });
    }
  }
  connections_gone_.wait_for(lock, std::chrono::seconds(5),
                             [this] { return connections_.empty(); });
}

}  // namespace tarvo::http::detail
