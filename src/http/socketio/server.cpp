// The calls of socketio::Server and socketio::Socket, on the channel's core.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/socketio.hpp"
#include "http/socketio/core.hpp"
#include "http/socketio/session.hpp"

namespace tarvo::http::socketio {

void Socket::join(const std::string& room) {
  core_.join(sid_, room);
}

void Socket::leave(const std::string& room) {
  core_.leave(sid_, room);
}

void Socket::emit(const std::string& event, const pyjson::Json& data) {
  // push() wants an owning pointer, so the session must already be held by a shared_ptr: this
  // can't be called while the Session is being constructed. On a closed session push() drops the
  // packet.
  core_.push(session_.shared_from_this(), Core::event_packet(event, data));
}

// The core is shared because deferred polls and WebSocket takeovers capture it, and so may keep it
// alive after the Server is gone.
Server::Server(Options options) : core_(std::make_shared<Core>(std::move(options))) {}

Server::~Server() {
  // Dropping the pointer would not be enough, since those captures can still hold the core; it has
  // to be told to stop.
  stop();
}

void Server::on(std::string event, Handler handler) {
  // One handler per event name: registering the same name again replaces the earlier one.
  core_->handlers.insert_or_assign(std::move(event), std::move(handler));
}

void Server::on_connect(SocketHandler handler) {
  core_->connect_handler = std::move(handler);
}

void Server::on_disconnect(SocketHandler handler) {
  core_->disconnect_handler = std::move(handler);
}

void Server::set_request_preparer(std::function<void(Request&)> preparer) {
  core_->preparer = std::move(preparer);
}

void Server::emit(const std::string& event, const pyjson::Json& data,
                  std::optional<std::string> room) {
  core_->emit(event, data, room);
}

std::vector<std::string> Server::rooms_of(const std::string& sid) const {
  // The answer is a copy made under the lock, so it may be out of date once returned. An unknown
  // sid gives an empty list.
  std::lock_guard lock(core_->rooms_mutex);
  auto it = core_->memberships.find(sid);
  if (it == core_->memberships.end()) return {};
  return {it->second.begin(), it->second.end()};
}

std::size_t Server::max_payload() const {
  return core_->options.max_payload;
}

std::size_t Server::room_size(const std::string& room) const {
  std::lock_guard lock(core_->rooms_mutex);
  auto it = core_->rooms.find(room);
  return it == core_->rooms.end() ? 0 : it->second.size();
}

std::size_t Server::session_count() const {
  // close() takes a session out of this table before it queues the disconnect task, so the count
  // falls before that task runs.
  std::lock_guard lock(core_->sessions_mutex);
  return core_->sessions.size();
}

std::size_t Server::waiting_polls() const {
  std::size_t waiting = 0;
  // all_sessions() returns a copy, with the table's lock already released, so each session's mutex
  // is taken on its own.
  for (const auto& s : core_->all_sessions()) {
    std::lock_guard lock(s->mutex);
    // Counts `parked`, not `polling`: a GET that was told to wait but whose answer function hasn't
    // reached park() yet is left out.
    if (s->parked) ++waiting;
  }
  return waiting;
}

std::optional<Response> Server::handle(Request& request) {
  return core_->handle(request);
}

std::optional<Response> Server::past_share(const Request& request) const {
  return core_->past_share(request);
}

void Server::stop() {
  core_->stop();
}

}  // namespace tarvo::http::socketio
