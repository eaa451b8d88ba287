/*
 * Each loop's coroutine wakes at a fixed interval and compares the deadlines of its own
 * connections with a single clock reading.
 */
#include "http/server/deadline_sweep.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace tarvo::http::detail {

std::chrono::milliseconds DeadlineSweep::interval() const {
  // A shortest time-out of 1 s gives 125 ms; from 2 s up the result stays at 250 ms.
  auto shortest = std::min({options_.idle_timeout, options_.header_timeout, options_.io_timeout});
  return std::clamp(shortest / 8, std::chrono::milliseconds(5), std::chrono::milliseconds(250));
}

asio::awaitable<void> DeadlineSweep::run(std::size_t index, const std::atomic<bool>& stopping) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto every = interval();
  while (!stopping) {
    timer.expires_after(every);
    error_code ec;
    co_await timer.async_wait(use(ec));
    if (ec || stopping) co_return;
    const std::int64_t now = steady_ns();
    for (Connection* c : live_[index]) {
      if (c->deadline == 0 || now < c->deadline || c->handed_over) continue;
      // Back to 0, which means no deadline, so that the next round skips this connection.
      c->deadline = 0;
      c->stream().socket().close(ec);
    }
  }
}

}  // namespace tarvo::http::detail
