#pragma once
// The live-event channel: a Socket.IO server (Engine.IO protocol 4, Socket.IO protocol 5) on
// the panel's own HTTP server, at path "/socket.io/", default namespace "/" only.
//
// Transports: HTTP long polling and WebSocket (straight away, or as the upgrade of a polling
// session), over plain HTTP and TLS alike. The server pings every client and drops the ones
// that stop answering, and the polling sessions that stop polling. A session's client connects
// first: a session whose first Socket.IO packet is anything else, or whose client has not
// connected within the connect timeout, is closed. A waiting poll holds no HTTP worker: its
// answer is deferred until packets come or the ping interval runs out; when its client closes
// the connection first, the poll ends then and the session may poll again.
// Event handlers run on the channel's own worker threads, one at a time per client and in the
// order its packets came; emit() may be called from any thread and never waits for a client's
// network: every client has a bounded queue of outgoing packets and is dropped when it
// overflows.
//
// Use: register the handlers, then give every request to handle() before the normal request
// pipeline (it answers the ones under "/socket.io/"); call stop() before the HTTP server's
// stop().
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/pyjson.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::http::socketio {

struct Options {
  std::chrono::milliseconds ping_interval{25000};
  std::chrono::milliseconds ping_timeout{20000};
  // A session whose client has not connected (its Socket.IO CONNECT) by then is closed.
  std::chrono::milliseconds connect_timeout{45000};
  // Largest packet batch a client may send in one polling request or WebSocket message.
  std::size_t max_payload = 1000000;
  // Threads that run the handlers.
  std::size_t workers = 4;
  // Packets that may wait for one client, each way; past that the client is dropped.
  std::size_t max_queued = 1024;
  // Sessions open at once; past a bound a new handshake is refused with 503 in the channel's
  // JSON error form. A session is signed in when the request preparer put a signed-in panel
  // session ("logged_in") on it; the others ("anonymous") have bounds of their own, in total and
  // per client address (an IPv6 one by its /64), so that they cannot crowd out the signed-in
  // ones. The defaults follow the HTTP server's default connection caps (follow_connections).
  // When the anonymous places are all taken, a newcomer takes the place of the oldest session
  // of the network holding the most (its widest: an IPv4 /24, an IPv6 /32) if its own network
  // then still holds fewer. Every session may keep one poll waiting, which holds a connection
  // of the HTTP server and no place of its own here; the server does not count it in its
  // address's share (ServerOptions::max_connections_per_address), so the sessions of an address
  // up to that share each keep their poll and still send.
  std::size_t max_sessions = 4096;
  std::size_t max_anonymous_sessions = 3072;
  std::size_t max_anonymous_sessions_per_address = 128;
  // Set: the client addresses it answers true for have no bound of their own (a reverse proxy
  // on this host that names no client, say); the anonymous bound in all still holds.
  std::function<bool(const std::string& address)> uncapped{};
  // Events that a page in an opaque origin (Origin "null": a sandboxed page) may send. Such a
  // page's session is opened without the request preparer (it carries no panel session) and
  // its other events are ignored; its answers may be read from any origin. Empty: the channel
  // refuses those pages like any other origin.
  std::vector<std::string> opaque_origin_events{};
  // Header fields that every answer of the channel carries (the WebSocket upgrade aside): the
  // framing and sniffing guards of the site's other answers, say. A field an answer sets
  // itself stays.
  std::vector<std::pair<std::string, std::string>> reply_headers{};
};

// The HTTP server's connection caps, which the channel's places follow.
struct ConnectionCaps {
  std::size_t max_connections = 4096;
  // Connections of one client address (0: no cap).
  std::size_t per_address = 128;
  // The addresses the server leaves uncapped.
  std::function<bool(const std::string& address)> uncapped{};
};

// The options with session bounds that follow the connection caps: a place for every
// connection, three quarters of them open to anonymous sessions (the last quarter stays for the
// signed-in ones), and as many per client address as the server keeps connections of one.
Options follow_connections(const ConnectionCaps& caps, Options options = {});

struct Session;
struct Core;

// One connected client, as the handlers see it. Valid while a handler that got it runs.
class Socket {
 public:
  // The client's id (the Socket.IO sid, which the client sees as its socket id).
  const std::string& sid() const { return sid_; }
  // What the session keeps of the HTTP request that opened it, after the request preparer ran
  // on it: method, path, peer and port, security, session, identity and extras (no header
  // fields, query or body). Only the client's handlers touch it, one at a time.
  Request& request() { return request_; }
  // Room membership; every client is also in the room named by its own sid.
  void join(const std::string& room);
  void leave(const std::string& room);
  // Sends an event to this client alone.
  void emit(const std::string& event, const pyjson::Json& data);

 private:
  friend struct Core;
  friend struct Session;
  Socket(Core& core, Session& session, Request request)
      : core_(core), session_(session), request_(std::move(request)) {}
  Core& core_;
  Session& session_;
  std::string sid_;
  Request request_;
};

// An event handler: the client and the event's first argument (null when none). A value it
// returns answers the client's acknowledgement callback, when the client asked for one.
using Handler = std::function<std::optional<pyjson::Json>(Socket&, const pyjson::Json&)>;
using SocketHandler = std::function<void(Socket&)>;

class Server {
 public:
  explicit Server(Options options = {});
  // Stops the channel when it still runs.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registration, before the first request reaches handle(). An exception a handler throws is
  // logged; one from on_connect disconnects the client again (without on_disconnect). The
  // client has its connection answer before on_connect runs, so what on_connect emits
  // reaches it.
  void on(std::string event, Handler handler);
  void on_connect(SocketHandler handler);
  void on_disconnect(SocketHandler handler);
  // Runs once on the copy of a session's opening request, on the HTTP worker thread, before
  // the client connects (loading the signed session cookie, say). An exception it throws
  // answers that request 500.
  void set_request_preparer(std::function<void(Request&)> preparer);

  // Sends an event to every connected client, or to the members of one room. Any thread.
  void emit(const std::string& event, const pyjson::Json& data,
            std::optional<std::string> room = {});

  // The rooms of a connected client (its own sid among them), sorted; empty when unknown.
  std::vector<std::string> rooms_of(const std::string& sid) const;
  // Clients in a room.
  std::size_t room_size(const std::string& room) const;
  // The largest packet batch a client may send in one request (Options::max_payload).
  std::size_t max_payload() const;

  // Answers a request whose path starts with "/socket.io/"; nullopt for any other. Called on
  // the HTTP server's worker thread; a long-polling GET with nothing to send yet is answered
  // with a deferred response that waits for packets, at most one ping interval.
  std::optional<Response> handle(Request& request);

  // What becomes of a request that came past its client address's share of the HTTP server's
  // connections (ServerOptions::past_share): a send, poll or upgrade of a session of that
  // address goes on (nothing); anything else gets the 503 it takes a place or is refused with,
  // in the channel's JSON form under its path. Any thread; never waits.
  std::optional<Response> past_share(const Request& request) const;

  // Open sessions, and polls waiting for packets.
  std::size_t session_count() const;
  std::size_t waiting_polls() const;

  // Closes every session (disconnect handlers still run; every waiting poll is answered),
  // waits a bounded time for the WebSocket connections to close and joins the threads. Afterwards
  // handle() answers 503. Idempotent; call it before the HTTP server's stop().
  void stop();

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace tarvo::http::socketio
