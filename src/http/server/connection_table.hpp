#pragma once
// The server's registry of open connections, by id and by client address: the per-address
// cap, the count that the accept loop holds to its cap, and the shedding of connections that
// lose no answer by closing when room must be made.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "http/server.hpp"
#include "http/server/connection.hpp"

namespace tarvo::http::detail {

class ConnectionTable {
 public:
  explicit ConnectionTable(const ServerOptions& options) : options_(options) {}

  // The connection's registry id; 0 when its address has its share of connections already and
  // as many on trial again. At the share a newcomer comes in on trial (Connection::trial): no
  // connection of the address is closed for it before its request has been read. Connections
  // whose answer waits on their handler are not counted in the share (hold).
  std::uint64_t enlist(const std::shared_ptr<Connection>& connection);
  // The head of a connection on trial has been read: true when it goes on as one of its
  // address's connections. One whose request `goes_past` (a live session's send or poll) goes on
  // past the share; another one takes a place in the share when one is free or when the
  // address's longest-idle kept-alive connection that no live session keeps makes room. False: the
  // connection is to be refused and closed (it stays on trial until it is gone).
  bool settle(Connection& connection, bool goes_past);
  // Marks a connection whose answer waits on its handler (a deferred answer), or no longer
  // waits. While it waits it is not counted in its address's share, up to as many such
  // connections again as the share: the live channel's waiting polls (one a session, at most
  // as many anonymous sessions of an address as its share of connections) never leave their
  // own address without room for its next request.
  void hold(Connection& connection, bool waiting);
  // Takes a connection out of the registry; the last one out calls the at-rest hook.
  void discharge(std::uint64_t id, Connection& connection);
  // Open connections, less those already on their way out.
  std::size_t open_connections();
  // Closes up to `count` connections that lose no answer by it, in the eviction order; the
  // number picked.
  std::size_t make_room(std::size_t count);
  // Closes every connection on its own loop and waits (a bounded time) until all are gone.
  void close_connections();

 private:
  using Rank = std::pair<int, std::int64_t>;
  std::optional<Rank> eviction_rank(const Connection& c) const;
  bool shed(const std::weak_ptr<Connection>& weak);

  const ServerOptions& options_;
  std::mutex mutex_;  // guards connections_, per_address_ and the count's wake-up
  std::condition_variable connections_gone_;
  std::map<std::uint64_t, std::weak_ptr<Connection>> connections_;
  // The connections of each client, by its address as the network routes it (an IPv6 one by
  // its /64).
  struct Peer {
    std::unordered_set<std::uint64_t> ids;
    std::size_t held = 0;   // of them, those whose answer waits on their handler
    std::size_t trial = 0;  // and those on trial
  };
  // The connections of a client counted in its share, less those on their way out; mutex held.
  std::size_t counted(const Peer& peer) const;
  // The client's longest-idle kept-alive connection, not held, on trial or kept by a live
  // session that still polls (Connection::keeper); mutex held.
  std::shared_ptr<Connection> longest_idle(const Peer& peer) const;
  std::map<std::string, Peer, std::less<>> per_address_;
  std::uint64_t next_connection_ = 0;
  std::atomic<std::size_t> shedding_{0};
};

}  // namespace tarvo::http::detail
