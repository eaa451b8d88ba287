#pragma once
// The server's parts put together: the socket loops and the listener, the connection table,
// the deadline sweep, the dispatch to handlers, and the reading and writing of requests.
// Internal to the server: only src/http/server* includes it.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/server.hpp"
#include "http/server/connection.hpp"
#include "http/server/connection_table.hpp"
#include "http/server/deadline_sweep.hpp"
#include "http/server/dispatch.hpp"
#include "http/server/read_buffers.hpp"
#include "http/server/reply_writer.hpp"
#include "http/server/request_reader.hpp"

namespace tarvo::http {

struct Server::Impl {
  using Connection = detail::Connection;

  Impl(ServerOptions o, Handler handler)
      : options(std::move(o)), dispatch(options, std::move(handler)) {}
  // A pending accept on the first loop holds a socket of another loop: the listener and the
  // first loop go before the others.
  ~Impl() {
    acceptor.reset();
    for (auto& loop : loops) loop.reset();
  }

  ServerOptions options;
  // One event loop per socket thread: a connection lives on one of them for its whole life,
  // so its work never crosses threads and needs no strand. The listener runs on the first.
  std::vector<std::unique_ptr<detail::asio::io_context>> loops;
  std::vector<detail::asio::executor_work_guard<detail::asio::io_context::executor_type>>
      keep_running;
  // The read buffers each loop lends to its connections, by the loop's index.
  std::vector<detail::ReadBuffers> read_buffers;
  std::size_t next_loop = 0;  // the listener's round-robin, touched on the first loop only
  std::optional<detail::tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::once_flag stop_once;
  bool started = false;

  detail::ConnectionTable table{options};
  detail::DeadlineSweep sweep{options};
  detail::Dispatch dispatch;
  detail::ReplyWriter writer{options};
  detail::RequestReader reader{options, dispatch, writer};

  // Accepting (accept.cpp).
  detail::asio::awaitable<void> accept_loop();
  // The connection for an accepted socket; null when its address may not connect or has its
  // share of connections already (the socket is closed then).
  std::shared_ptr<Connection> admit_connection(detail::tcp::socket socket, std::uint64_t& id);
  // A warning about a client address at most every ten seconds, with how many were left out.
  struct RareWarning {
    std::chrono::steady_clock::time_point last{};
    std::size_t unsaid = 0;
    void operator()(std::string_view what, const std::string& peer);
  };
  RareWarning refused_peer, crowded_peer;  // touched on the listener's loop only

  // One connection's life (connection_loop.cpp): its TLS handshake, then its requests.
  detail::asio::awaitable<void> session(std::shared_ptr<Connection> connection, std::uint64_t id);
  template <typename Stream>
  detail::asio::awaitable<void> serve(Connection& connection, Stream& stream);
};

}  // namespace tarvo::http
