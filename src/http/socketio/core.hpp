#pragma once
// What the parts of the live channel share: the options and handlers, the session table with
// its bounds, the rooms, the heartbeat and the count of open WebSockets, and the calls the
// parts make on each other. Each group of calls is defined in the file named beside it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/exec.hpp"
#include "base/pyjson.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/socketio.hpp"
#include "http/socketio/shares.hpp"
#include "http/socketio_packet.hpp"

namespace tarvo::http::socketio {

// The JSON error answers of the handshake layer: 0 unknown transport, 1 unknown session,
// 2 bad handshake method, 3 bad request (a full or stopping channel's too, with 503),
// 5 unsupported protocol version.
Response engine_error(int code, std::string_view message, int status = 400);
Response plain_text(std::string body);

struct Core : std::enable_shared_from_this<Core> {
  explicit Core(Options o);

  Options options;
  std::map<std::string, Handler, std::less<>> handlers;
  SocketHandler connect_handler;
  SocketHandler disconnect_handler;
  std::function<void(Request&)> preparer;
  std::unique_ptr<exec::ThreadPool> pool;
  std::atomic<bool> stopping{false};
  std::once_flag stop_once;

  mutable std::mutex sessions_mutex;  // guards sessions, sockets and the anonymous shares
  std::map<std::string, std::shared_ptr<Session>, std::less<>> sessions;  // by Engine.IO sid
  std::map<std::string, std::shared_ptr<Session>, std::less<>> sockets;   // by client sid
  AnonymousShares anonymous;
  std::uint64_t sessions_opened = 0;

  mutable std::mutex rooms_mutex;                                   // guards rooms and memberships
  std::map<std::string, std::set<std::string>, std::less<>> rooms;  // room: client sids
  std::map<std::string, std::set<std::string>, std::less<>> memberships;  // client sid: rooms

  std::mutex beat_mutex;  // guards beat_stop
  std::condition_variable beat_wake;
  bool beat_stop = false;

  std::mutex connections_mutex;  // guards live_connections
  std::condition_variable connections_gone;
  std::size_t live_connections = 0;

  double seconds(std::chrono::milliseconds ms) const {
    return std::chrono::duration<double>(ms).count();
  }

  // handshake.cpp: the checks of a request and the opening of a session.
  std::optional<Response> handle(Request& request);
  std::optional<Response> handle_channel(Request& request);
  // The open packet of a session.
  std::string handshake(const Session& s) const;
  // A page in an opaque origin, when the channel serves such pages.
  bool opaque_origin(const Request& request) const;
  static Response forbidden();
  // A new session for a handshake; nullptr when a bound of the sessions is reached.
  std::shared_ptr<Session> open_session(const Request& request, bool over_websocket);
  // The answer of a handshake that finds no place, or a stopping channel.
  static Response full();
  static Response stopped();

  // sessions.cpp: the session table.
  std::shared_ptr<Session> find(std::string_view sid) const;
  // Counts a session in, unless that passes a bound. When the anonymous sessions are all
  // taken, an anonymous newcomer whose network (its widest, Session::network) holds fewer of
  // them than the network holding the most, by two at least, takes the place of that network's
  // oldest session: the one pushed out is counted out and taken from the table here, and comes
  // back in `pushed_out` to be closed once the mutex is let go. Sessions mutex held.
  bool admit(Session& s, std::shared_ptr<Session>& pushed_out);
  // Counts a closed session out. Sessions mutex held.
  void release(const Session& s);
  std::vector<std::shared_ptr<Session>> all_sessions() const;
  // Nothing for a request of a session of the client's own address; the 503 otherwise.
  std::optional<Response> past_share(const Request& request) const;
  // Queues an Engine.IO packet for the client; a client whose queue is full is dropped.
  void push(const std::shared_ptr<Session>& s, std::string packet);
  // Ends a session: a waiting poll gets the close packet, the WebSocket closes, the client
  // disconnects. Any thread; once.
  void close(const std::shared_ptr<Session>& s, std::string_view why);

  // tasks.cpp: the client's task queue.
  // Runs a task after the client's earlier ones, on a worker. False (and the client dropped)
  // when too many wait; `always` tasks are queued regardless.
  bool serial(const std::shared_ptr<Session>& s, std::function<void()> task, bool always = false);
  void start_drain(const std::shared_ptr<Session>& s);
  // Runs a few of the client's tasks, then gives the thread to other clients.
  void drain(const std::shared_ptr<Session>& s);

  // dispatch.cpp: the packets of a client and its events.
  // One Engine.IO packet from the client (polling body part or WebSocket message).
  // False when the packet was not one of the protocol's: the session is closed then.
  bool on_engine_packet(const std::shared_ptr<Session>& s, std::string_view raw);
  // A Socket.IO packet; runs on the client's task queue.
  void on_message(const std::shared_ptr<Session>& s, const std::string& text);
  // The client joins: the connection answer, then the connect handler (so that what the
  // handler sends follows the answer). A handler that throws disconnects the client again.
  void connect_socket(const std::shared_ptr<Session>& s);
  // The client leaves: disconnect handler, then out of every room. Task queue only.
  void disconnect_socket(const std::shared_ptr<Session>& s);
  void forget_socket(const std::shared_ptr<Session>& s);
  void run_event(const std::shared_ptr<Session>& s, const Packet& packet);
  static std::string event_packet(const std::string& event, const pyjson::Json& data);

  // rooms.cpp: room membership and what is sent to a room or to everyone.
  void join(const std::string& sid, const std::string& room);
  void leave(const std::string& sid, const std::string& room);
  void emit(const std::string& event, const pyjson::Json& data,
            const std::optional<std::string>& room);

  // polling.cpp: the long-polling transport.
  // A poll has something to answer at once. Session mutex held.
  bool poll_ready(const Session& s) const;
  // The answer of a poll: the packets waiting, the close packet last once the session is closed,
  // the noop when there is nothing; the session's idle time starts again. Session mutex held.
  Response end_poll(Session& s, bool waited);
  // The long-polling GET: the packets waiting, else a deferred answer, given by the next packet,
  // the session's end or upgrade, or the heartbeat once one ping interval ran out.
  Response poll(const std::shared_ptr<Session>& s);
  // The wait of a deferred poll begins, on the HTTP server's socket thread: answered at once
  // when something came meanwhile, else the answer waits in the session.
  void park(const std::shared_ptr<Session>& s, Respond respond);
  // The client closed the connection of its waiting poll number `poll` before its answer: the
  // poll ends unanswered, and the session may poll again within the ping timeout.
  void abandon_poll(const std::shared_ptr<Session>& s, std::uint64_t poll);
  // Answers the waiting poll, if any; with `now`, only when its wait ran out by then.
  void answer_poll(const std::shared_ptr<Session>& s, std::optional<double> now = {});
  Response post(const std::shared_ptr<Session>& s, const Request& request);

  // upgrade.cpp: the WebSocket handshake, straight away or as a polling session's upgrade.
  Response open_websocket(const Request& request, std::shared_ptr<Session> s);

  // heartbeat.cpp
  void beat_loop();
  // Pings the clients whose turn it is, drops those that did not answer the last ping, the
  // polling ones that stopped polling and those not connected within the connect timeout, and
  // ends the polls whose wait ran out.
  void beat(double now);

  // core.cpp: the channel's start and stop.
  // The header fields of Options::reply_headers that the answer does not set itself.
  void mark(Response& answer) const;
  void connection_started();
  void connection_finished();
  void stop();
};

}  // namespace tarvo::http::socketio
