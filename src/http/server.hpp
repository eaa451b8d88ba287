#pragma once
// The HTTP/1.1 server: one listener, socket threads that each run their own connections, and a
// bounded pool of worker threads on which requests are handled (blocking work is allowed there,
// so a slow handler never holds up other connections); a request that an inline handler can
// answer without waiting is answered on its socket thread. Keep-alive, body size limit, large
// bodies spooled to temporary files, socket time-outs, bounded connections and spooled bodies,
// clean stop.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

namespace tarvo::http {

namespace tls {
struct Contexts;
}

// The listening port is taken by another socket.
class PortInUse : public std::runtime_error {
 public:
  explicit PortInUse(std::uint16_t port);
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
};

// Looks at a request that carries a body before any of the body is read; an answer it gives
// is sent instead, the body is never read and the connection closes.
using Admission = std::function<std::optional<Response>(Request&)>;
// Answers a request on the socket thread that read it, when it can without blocking; nothing
// sends the request on to a worker thread.
using InlineHandler = std::function<std::optional<Response>(Request&)>;

struct ServerOptions {
  std::string address = "0.0.0.0";
  std::uint16_t port = 0;      // 0: a free port, reported by Server::port()
  std::size_t io_threads = 2;  // 0: one per processor the process may run on
  std::size_t worker_threads = 16;
  // Largest request body; a larger one is answered 413 and never read.
  std::uint64_t max_body = 524288000;
  // The answer to a request that the server refuses itself, by its status (a body too large,
  // a malformed head or body, no room to keep it); unset: Response::error, an HTML page.
  std::function<Response(int status)> refusal{};
  // Request bodies beyond this many bytes go to a temporary file instead of memory.
  std::size_t body_memory_limit = 1048576;
  // Uploaded files of a multipart body: memory threshold and folder of temporary files.
  FormOptions form{};
  // Set: runs on a worker thread for every request with a body, between its header and its
  // body (App::admit, say). Unset: every body within max_body is read.
  Admission admit{};
  // Set: tried first, on the socket thread, for every request once its body is read (App::
  // handle_inline, say); it must never wait on anything. An exception it throws is answered as
  // the handler's would be.
  InlineHandler try_inline{};
  // Bodies that may be read at once when they go to temporary files (longer than
  // body_memory_limit, or of unknown length); another one is answered 503.
  std::size_t max_spooling_bodies = 8;
  // Open connections. Near the cap (nine tenths) connections are closed to make room: the
  // longest-idle kept-alive ones first, then those whose request is furthest behind (a header
  // by how long it has taken, a body by how far it lags `min_body_rate`); when none is either
  // (every one has a request that a handler has), new connections wait in the listen queue.
  std::size_t max_connections = 4096;
  // Open connections from one client address (0: no cap). At the cap a new connection from it
  // comes in on trial, and none of the address's is closed for it before its request's head is
  // read (within header_timeout, at most 2 s): then `past_share` says whether the request goes
  // on past the share; any other takes a place when one is free or when the address's own
  // longest-idle kept-alive connection (not one a live session that still polls keeps:
  // Response::keeper) makes room for it, and is refused otherwise. A
  // connection whose request is under way is never closed for a newcomer of its address. As
  // many connections as the share may be on trial at once; past those, a new connection is
  // closed at accept, before a byte is read. Besides its share, an
  // address may hold as many connections again whose answer waits (a deferred answer: the live
  // channel's waiting polls); those are never closed to make room. An address for which
  // `uncapped` answers true (a reverse proxy on this host, say) is never capped. Addresses are
  // given in canonical form ("::ffff:a.b.c.d" as a.b.c.d); the cap counts an IPv6 client by its
  // /64 (ipnet::client_network_text).
  std::size_t max_connections_per_address = 128;
  std::function<bool(const std::string& address)> uncapped{};
  // Set: looks at a request that came on trial past its address's share, once its head is
  // read (none of its body), on the socket thread: it must not wait. Nothing: the request goes
  // on past the share (a live session's send or poll, say). An answer: the request takes a
  // place in the share if it can, and is refused with that answer if not. Unset: every such
  // request is one that takes a place, refused with the server's 503.
  std::function<std::optional<Response>(const Request&)> past_share{};
  // Set: a client address it answers false for is closed at accept, before a byte is read.
  std::function<bool(const std::string& address)> accept_from{};
  // Longest wait for the first byte of the next request on a kept-alive connection.
  std::chrono::milliseconds idle_timeout{75000};
  // Longest time a request's whole header may take: from the accept (a TLS handshake included)
  // for the first request of a connection, from its first byte for a later one.
  std::chrono::milliseconds header_timeout{5000};
  // Longest time a body may take without a byte arriving, and a response may take without a
  // byte leaving.
  std::chrono::milliseconds io_timeout{30000};
  // The least average rate of a body, in bytes a second, after a grace time from its start: a
  // body that falls behind it is dropped unanswered, however steadily its bytes trickle in (0:
  // no least rate, only io_timeout).
  std::chrono::milliseconds body_grace{10000};
  std::uint64_t min_body_rate = 1024;
  // Set: called on a socket thread each time the last open connection has closed (the
  // server is at rest), outside any lock of the server.
  std::function<void()> at_rest{};
  // Set: the listener speaks TLS with these contexts (the default one, switched by the
  // requested server name) and every request is marked secure. Unset: plain HTTP.
  std::shared_ptr<tls::Contexts> tls{};
};

class Server {
 public:
  // handler answers every request (App::handle in the panel); an exception it throws is logged
  // and answered 500.
  Server(ServerOptions options, Handler handler);
  // Stops the server when it still runs.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens and starts the threads. Throws PortInUse when the port is taken and
  // std::system_error for any other listening failure.
  void start();
  // The port listened on (the chosen one when the options said 0); 0 before start().
  std::uint16_t port() const;
  // Stops listening, lets requests already being handled finish and answer, then closes every
  // connection and joins every thread. Idempotent.
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvo::http
