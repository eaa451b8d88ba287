#pragma once
// One session of the live channel: its Engine.IO state (transport, waiting poll, outgoing
// queue, heartbeat) and the client on it with its task queue.
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/ip_network.hpp"
#include "http/response.hpp"
#include "http/socketio.hpp"

namespace tarvo::http::socketio {

class Connection;

// One Engine.IO session and the client on it.
struct Session : std::enable_shared_from_this<Session> {
  Session(Core& core, std::string id, Request request, bool over_websocket, bool is_signed_in,
          bool from_opaque_origin)
      : sid(std::move(id)),
        address(request.remote_addr),
        client(ipnet::client_network_text(request.remote_addr)),
        network(ipnet::widest_network_text(request.remote_addr)),
        signed_in(is_signed_in),
        opaque(from_opaque_origin),
        socket(core, *this, std::move(request)),
        websocket(over_websocket),
        keeper(over_websocket ? nullptr : std::make_shared<char>()) {}

  const std::string sid;      // the Engine.IO session id
  const std::string address;  // the client's
  const std::string client;   // the client as the network routes it (an IPv6 one by its /64)
  const std::string network;  // the widest network the client may hold
  const bool signed_in;       // the opening request carried a signed-in panel session
  const bool opaque;          // opened by a page in an opaque origin
  std::uint64_t opened = 0;   // its place in the order of admission (Core's sessions mutex)
  // The client. Its sid, its request and `connected` belong to the session's task queue.
  Socket socket;
  bool connected = false;

  std::mutex mutex;  // guards everything below
  bool websocket;    // the transport is the WebSocket (from the start or upgraded)
  // Lives while the session polls: the connections that its answers went on are kept for its
  // client's next requests (Response::keeper). Let go when it moves to its WebSocket and when it
  // ends, so that they make room again.
  std::shared_ptr<const void> keeper;
  bool closed = false;
  bool closed_by_client = false;  // the client sent close: a waiting poll ends with a noop
  bool ws_claimed = false;        // a WebSocket was accepted for the session
  bool upgrading = false;         // the WebSocket was probed: polls answer at once
  bool polling = false;           // a GET waits (from its handler until its answer or its close)
  std::uint64_t polls = 0;        // the number of the latest GET that waited
  Respond parked;                 // the answer of the waiting GET, once its wait began
  double poll_deadline = 0;       // when the waiting GET ends empty
  // A polling session that neither polls nor takes a WebSocket before this is dropped.
  double idle_deadline = 0;
  // Queues are lists: an empty one takes no memory, and most sessions' queues are empty.
  std::list<std::string> outbox;   // Engine.IO packets for the client
  std::shared_ptr<Connection> ws;  // the WebSocket (also while it is only probed)
  double next_ping = 0;
  std::optional<double> pong_deadline;
  // Until the client connects: when the session is closed if it has not by then.
  std::optional<double> connect_deadline;
  std::list<std::function<void()>> tasks;  // the client's packets, in order
  bool task_running = false;
};

}  // namespace tarvo::http::socketio
