// The packets of a client: Engine.IO close, pong and message packets, then the Socket.IO
// connect, disconnect and event packets inside the messages, with the handlers they run.
#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "base/timeutil.hpp"
#include "http/socketio/core.hpp"
#include "http/socketio/session.hpp"
#include "http/socketio_packet.hpp"

namespace tarvo::http::socketio {

namespace {

// Whether a Socket.IO packet is one that a client may send as it stands: a connect with no data
// or an object, a disconnect with none, an event whose data is a list that starts with its name,
// an acknowledgement of a numbered event with a list. Binary events and their acknowledgements
// carry attachments that nothing here reads: they are refused like malformed packets, so that a
// client waiting for an acknowledgement learns at once that none comes.
bool valid_from_client(const Packet& packet) {
  switch (packet.type) {
    case PacketType::connect:
      return packet.data.is_null() || packet.data.is_object();
    case PacketType::disconnect:
      return packet.data.is_null();
    case PacketType::event:
      return packet.data.is_array() && !packet.data.empty() && packet.data[0].is_string();
    case PacketType::ack:
      return packet.id && packet.data.is_array();
    default:
      return false;
  }
}

}  // namespace

bool Core::on_engine_packet(const std::shared_ptr<Session>& s, std::string_view raw) {
  std::optional<EnginePacket> packet = parse_engine_packet(raw);
  if (!packet) {
    close(s, "parse error");
    return false;
  }
  switch (packet->type) {
    case EngineType::close: {
      {
        std::lock_guard lock(s->mutex);
        s->closed_by_client = true;
      }
      close(s, "closed by the client");
      break;
    }
    case EngineType::pong: {
      std::lock_guard lock(s->mutex);
      s->pong_deadline.reset();
      s->next_ping = timeutil::monotonic() + seconds(options.ping_interval);
      break;
    }
    case EngineType::message:
      serial(s, [this, s, text = std::string(packet->data)] { on_message(s, text); });
      break;
    default:  // noop, pings of older clients: nothing to do
      break;
  }
  return true;
}

void Core::on_message(const std::shared_ptr<Session>& s, const std::string& text) {
  auto packet = parse_packet(text);
  if (!packet || !valid_from_client(*packet)) {
    close(s, "parse error");
    return;
  }
  // Only a CONNECT may come while no client is connected on the session.
  if (!s->connected && packet->type != PacketType::connect) {
    close(s, "a packet before the connection");
    return;
  }
  switch (packet->type) {
    case PacketType::connect:
      if (packet->nsp != "/") {
        Packet refusal{.type = PacketType::connect_error, .nsp = packet->nsp};
        refusal.data = {{"message", "Invalid namespace"}};
        push(s, "4" + encode_packet(refusal));
      } else if (!s->connected) {
        connect_socket(s);
      }
      break;
    case PacketType::disconnect:
      if (packet->nsp == "/") disconnect_socket(s);
      break;
    case PacketType::event:
      if (packet->nsp == "/" && s->connected) run_event(s, *packet);
      break;
    default:  // acknowledgements: the server asks for none
      break;
  }
}

void Core::connect_socket(const std::shared_ptr<Session>& s) {
  Socket& socket = s->socket;
  socket.sid_ = crypto::token_urlsafe(15);
  {
    std::lock_guard lock(sessions_mutex);
    sockets.emplace(socket.sid_, s);
  }
  join(socket.sid_, socket.sid_);
  s->connected = true;
  {
    std::lock_guard lock(s->mutex);
    s->connect_deadline.reset();
  }
  Packet connected{.type = PacketType::connect};
  connected.data = {{"sid", socket.sid_}};
  push(s, "4" + encode_packet(connected));
  try {
    if (connect_handler) connect_handler(socket);
  } catch (const std::exception& e) {
    log::write_exception(log::Level::error, "Live channel connect handler failed", e);
    forget_socket(s);
    push(s, "4" + encode_packet(Packet{.type = PacketType::disconnect}));
  }
}

void Core::disconnect_socket(const std::shared_ptr<Session>& s) {
  if (!s->connected) return;
  try {
    if (disconnect_handler) disconnect_handler(s->socket);
  } catch (const std::exception& e) {
    log::write_exception(log::Level::error, "Live channel disconnect handler failed", e);
  }
  forget_socket(s);
}

void Core::forget_socket(const std::shared_ptr<Session>& s) {
  const std::string& sid = s->socket.sid_;
  {
    std::lock_guard lock(rooms_mutex);
    if (auto it = memberships.find(sid); it != memberships.end()) {
      for (const auto& room : it->second) {
        auto r = rooms.find(room);
        if (r == rooms.end()) continue;
        r->second.erase(sid);
        if (r->second.empty()) rooms.erase(r);
      }
      memberships.erase(it);
    }
  }
  {
    std::lock_guard lock(sessions_mutex);
    sockets.erase(sid);
  }
  s->connected = false;
}

void Core::run_event(const std::shared_ptr<Session>& s, const Packet& packet) {
  const auto& args = packet.data;
  const std::string& event = args[0].get_ref<const std::string&>();
  if (s->opaque &&
      std::find(options.opaque_origin_events.begin(), options.opaque_origin_events.end(), event) ==
          options.opaque_origin_events.end()) {
    return;
  }
  auto handler = handlers.find(event);
  if (handler == handlers.end()) return;
  std::optional<pyjson::Json> result =
      handler->second(s->socket, args.size() > 1 ? args[1] : pyjson::Json());
  // A client that asked for an acknowledgement gets one: with the handler's value, or with
  // no argument when it has none (the client's callback still runs).
  if (packet.id) {
    Packet ack{.type = PacketType::ack, .id = packet.id};
    ack.data = result ? pyjson::Json::array({std::move(*result)}) : pyjson::Json::array();
    push(s, "4" + encode_packet(ack));
  }
}

std::string Core::event_packet(const std::string& event, const pyjson::Json& data) {
  Packet packet{.type = PacketType::event};
  packet.data = pyjson::Json::array({event, data});
  return "4" + encode_packet(packet);
}

}  // namespace tarvo::http::socketio
