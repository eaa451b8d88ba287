#pragma once
// A connection of the HTTP server as its socket thread, the connection table and the deadline
// sweep see it, with the stream types and clock the server's parts share. Internal to the
// server: only src/http/server* includes it.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "http/request_parser.hpp"

// GCC 12 takes Asio's coroutine frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarvo::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using boost::system::error_code;

// The largest piece of a body read or of a file written at once.
inline constexpr std::size_t kChunk = 65536;
// The most a connection's read buffer holds: a head, or a piece of body with the trailer
// section after it. A trailer section that does not fit is refused.
inline constexpr std::size_t kReadBufferLimit = kHeaderLimit + kChunk;
// Where the first bytes of a plain connection's next request land while it holds no read
// buffer: most requests come whole in this much, and the rest follows in the buffer lent then.
inline constexpr std::size_t kLandingSize = 1024;
// How long the head of a connection let in on trial past its address's share may take (the
// TLS handshake included).
inline constexpr std::chrono::milliseconds kTrialHeadTimeout{2000};

inline auto use(error_code& ec) {
  return asio::redirect_error(asio::use_awaitable, ec);
}

inline beast::tcp_stream& lowest(beast::tcp_stream& stream) {
  return stream;
}
inline beast::tcp_stream& lowest(TlsStream& stream) {
  return stream.next_layer();
}

inline std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A live connection. Touched only on its event loop, except for the registry entry and the
// atomics read by the connection cap.
struct Connection {
  Connection(tcp::socket socket, std::string peer)
      : executor(socket.get_executor()),
        peer(std::move(peer)),
        plain(std::in_place, std::move(socket)) {}
  Connection(tcp::socket socket, std::string peer, asio::ssl::context& context)
      : executor(socket.get_executor()),
        peer(std::move(peer)),
        tls(std::in_place, std::move(socket), context) {}
  // The connection's event loop; kept here because a handed-over stream leaves with its own.
  asio::any_io_executor executor;
  std::string peer;  // the client address, canonical
  std::optional<beast::tcp_stream> plain;
  std::optional<TlsStream> tls;
  beast::tcp_stream& stream() { return tls ? tls->next_layer() : *plain; }
  bool handed_over = false;  // the stream was moved to a protocol that took it over
  // Since when (steady clock, ns) it waits for the next request on a kept-alive connection;
  // 0 while a request is under way. Read by the connection cap from other threads.
  std::atomic<std::int64_t> idle_since{0};
  // Since when (steady clock, ns) its request header is awaited; 0 once it is read.
  std::atomic<std::int64_t> head_since{0};
  // Since when (steady clock, ns) its request body is read, and how many of its bytes came so
  // far; 0 while no body is being read.
  std::atomic<std::int64_t> body_since{0};
  std::atomic<std::uint64_t> body_received{0};
  // When the header being read must be complete (steady clock, ns).
  std::int64_t head_deadline = 0;
  // When the operation under way must be done (steady clock, ns; 0: no limit). Checked by
  // the sweep of the connection's loop, which closes the socket past it: one deadline per
  // connection instead of a timer armed for every read and write.
  std::int64_t deadline = 0;
  std::size_t loop = 0;  // the index of its event loop
  // The peer's address as requests report it, and the ports, learnt with the first request.
  std::optional<std::string> remote_addr;
  std::uint16_t remote_port = 0;
  std::uint16_t arrival_port = 0;
  // The first bytes of the next request on a kept-alive plain connection, read before a buffer
  // is lent to it (see kLandingSize).
  std::array<char, kLandingSize> landing;
  // Picked to be closed for room; counted in `shedding` until it is gone or found busy.
  std::atomic<bool> shed{false};
  // Its registry id, and whether its answer waits on its handler (a deferred answer): such a
  // connection is not counted in its address's share. Both guarded by the registry's mutex.
  std::uint64_t id = 0;
  bool held = false;
  // Let in past its address's share on trial: not counted in the share until its first
  // request's head has been read and settled where it goes (ConnectionTable::settle). Written
  // under the registry's mutex, on the accept loop before the connection runs and then on the
  // connection's own loop.
  bool trial = false;
  // The keeper of its latest answer when that was a live session's (Response::keeper): while it
  // lives the connection does not make room for a newcomer of its address as it waits for the
  // session's next request. Written on the connection's loop, where `kept` says whether the one
  // stored was alive then; read by the registry from other threads.
  std::atomic<std::weak_ptr<const void>> keeper;
  bool kept = false;
  // Idle, or still reading a request that no handler has seen: closing it loses no answer.
  bool waiting() const {
    return idle_since.load() > 0 || head_since.load() > 0 || body_since.load() > 0;
  }
};

inline void set_deadline(Connection& connection, std::chrono::milliseconds after) {
  connection.deadline = steady_ns() + std::chrono::nanoseconds(after).count();
}

// When a body begun at `since` would have begun had what came of it so far come at the least
// rate (bytes a second); `since` with no least rate.
inline std::int64_t paced(const Connection& c, std::int64_t since, std::uint64_t min_body_rate) {
  if (min_body_rate == 0) return since;
  auto received = static_cast<double>(c.body_received.load());
  return since + static_cast<std::int64_t>(received * 1e9 / min_body_rate);
}

}  // namespace tarvo::http::detail
