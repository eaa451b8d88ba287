// The accept loop: the connection cap and the room made under it, the per-address cap and the
// address filter at accept, and the pause when descriptors run out.
#include <algorithm>
#include <cerrno>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "http/server/impl.hpp"
#include "http/tls.hpp"

namespace tarvo::http {

namespace asio = boost::asio;
using detail::Connection;
using detail::error_code;
using detail::steady_ns;
using detail::tcp;
using detail::use;

namespace {

// Waits a moment on the listener's own executor.
asio::awaitable<void> pause(std::chrono::milliseconds how_long) {
  asio::steady_timer timer(co_await asio::this_coro::executor, how_long);
  error_code ec;
  co_await timer.async_wait(use(ec));
}

// The client address of an accepted socket, canonical; empty when it is gone already.
std::string peer_of(const tcp::socket& socket) {
  error_code ec;
  auto remote = socket.remote_endpoint(ec);
  if (ec) return {};
  auto address = remote.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

}  // namespace

void Server::Impl::RareWarning::operator()(std::string_view what, const std::string& peer) {
  auto now = std::chrono::steady_clock::now();
  if (last != std::chrono::steady_clock::time_point{} && now - last < std::chrono::seconds(10)) {
    ++unsaid;
    return;
  }
  log::warning("Closed a connection from {} at accept: {} ({} more since the last warning)", peer,
               what, unsaid);
  last = now;
  unsaid = 0;
}

std::shared_ptr<Connection> Server::Impl::admit_connection(tcp::socket socket, std::uint64_t& id) {
  std::string peer = peer_of(socket);
  if (peer.empty()) return nullptr;
  if (options.accept_from && !options.accept_from(peer)) {
    refused_peer("the address may not connect", peer);
    return nullptr;
  }
  auto connection = options.tls ? std::make_shared<Connection>(std::move(socket), peer,
                                                               *options.tls->default_context)
                                : std::make_shared<Connection>(std::move(socket), peer);
  connection->head_since = steady_ns();
  connection->head_deadline =
      connection->head_since + std::chrono::nanoseconds(options.header_timeout).count();
  id = table.enlist(connection);
  if (id == 0) {
    crowded_peer("the address has its share of connections open, and as many on trial", peer);
    return nullptr;
  }
  // On trial, its request comes at once or not at all: a client whose share is full is not let
  // hold more connections with heads that never come.
  if (connection->trial) {
    connection->head_deadline =
        connection->head_since +
        std::chrono::nanoseconds(std::min(options.header_timeout, detail::kTrialHeadTimeout))
            .count();
  }
  return connection;
}

asio::awaitable<void> Server::Impl::accept_loop() {
  const std::size_t cap = std::max<std::size_t>(1, options.max_connections);
  const std::size_t high_water = std::max<std::size_t>(1, cap - cap / 10);
  std::chrono::steady_clock::time_point last_warning{};
  for (;;) {
    if (stopping || !acceptor->is_open()) co_return;
    std::size_t open = table.open_connections();
    if (open >= high_water) {
      // Room for new clients: the longest-idle kept-alive connections go first, then the
      // unfinished requests furthest behind. At the cap with neither, new clients wait in the
      // listen queue. Room is made for a run of clients at once (a thirty-second of the cap),
      // so that a flood of new connections costs one look at all connections per run, and the
      // listen queue drains faster than a flood can fill it.
      const std::size_t want = std::max(open - high_water + 1, cap / 32);
      if (table.make_room(want) == 0 && open >= cap) {
        co_await pause(std::chrono::milliseconds(20));
        continue;
      }
    }
    error_code ec;
    const std::size_t loop = next_loop++ % loops.size();
    tcp::socket socket = co_await acceptor->async_accept(*loops[loop], use(ec));
    if (stopping || ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
        ec.value() == ENFILE || ec.value() == ENOMEM) {
      // Out of descriptors: the pending client stays queued; idle connections make room and
      // the loop waits instead of spinning on the same error.
      auto now = std::chrono::steady_clock::now();
      if (now - last_warning > std::chrono::seconds(10)) {
        log::warning("Accepting paused: {} ({} connections open)", ec.message(), open);
        last_warning = now;
      }
      table.make_room(std::max<std::size_t>(1, open / 10));
      co_await pause(std::chrono::milliseconds(100));
      continue;
    }
    if (ec) continue;  // a connection that failed before it was accepted
    socket.set_option(tcp::no_delay(true), ec);
    auto executor = socket.get_executor();
    std::uint64_t id = 0;
    auto connection = admit_connection(std::move(socket), id);
    if (!connection) continue;
    connection->loop = loop;
    asio::co_spawn(executor, session(std::move(connection), id), asio::detached);
  }
}

}  // namespace tarvo::http
