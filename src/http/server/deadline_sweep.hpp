#pragma once
// The deadline sweep of each socket loop: closes the sockets of its connections whose operation
// is past its deadline, so that the operation ends with an error, as a time-out would end it.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/server.hpp"
#include "http/server/connection.hpp"

namespace tarvo::http::detail {

class DeadlineSweep {
 public:
  explicit DeadlineSweep(const ServerOptions& options) : options_(options) {}

  // One set of connections per socket loop; called once, before any loop runs.
  void set_loops(std::size_t count) { live_.resize(count); }
  // Enters and leaves a connection in its loop's sweep, on that loop.
  void enter(Connection& connection) { live_[connection.loop].insert(&connection); }
  void leave(Connection& connection) { live_[connection.loop].erase(&connection); }

  // How often a loop's sweep looks for connections past their deadline: an eighth of the
  // shortest time-out, between 5 ms and 250 ms.
  std::chrono::milliseconds interval() const;
  // The sweep of loop `index`, until the server stops.
  asio::awaitable<void> run(std::size_t index, const std::atomic<bool>& stopping);

 private:
  const ServerOptions& options_;
  // The connections of each loop, touched on that loop only.
  std::vector<std::unordered_set<Connection*>> live_;
};

}  // namespace tarvo::http::detail
