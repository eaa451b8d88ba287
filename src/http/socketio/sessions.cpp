// The session table: finding a session, the bounds of the open sessions, and a session's
// outgoing queue and its end.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ip_network.hpp"
#include "base/log.hpp"
#include "http/socketio/connection.hpp"
#include "http/socketio/core.hpp"
#include "http/socketio/session.hpp"

namespace tarvo::http::socketio {

std::shared_ptr<Session> Core::find(std::string_view sid) const {
  std::lock_guard lock(sessions_mutex);
  auto it = sessions.find(sid);
  return it == sessions.end() ? nullptr : it->second;
}

bool Core::admit(const Session& s) {
  if (sessions.size() >= options.max_sessions) return false;
  if (s.signed_in) return true;
  if (anonymous_sessions >= options.max_anonymous_sessions) return false;
  // A client as the network routes it: an IPv6 address by its /64.
  auto [here, added] = anonymous_by_address.try_emplace(ipnet::client_network_text(s.address), 0);
  if (here->second >= options.max_anonymous_sessions_per_address) {
    if (added) anonymous_by_address.erase(here);
    return false;
  }
  ++here->second;
  ++anonymous_sessions;
  return true;
}

void Core::release(const Session& s) {
  if (s.signed_in) return;
  --anonymous_sessions;
  auto here = anonymous_by_address.find(ipnet::client_network_text(s.address));
  if (here != anonymous_by_address.end() && --here->second == 0) anonymous_by_address.erase(here);
}

std::vector<std::shared_ptr<Session>> Core::all_sessions() const {
  std::lock_guard lock(sessions_mutex);
  std::vector<std::shared_ptr<Session>> all;
  all.reserve(sessions.size());
  for (const auto& [sid, s] : sessions) all.push_back(s);
  return all;
}

void Core::push(const std::shared_ptr<Session>& s, std::string packet) {
  std::shared_ptr<Connection> ws;
  {
    std::lock_guard lock(s->mutex);
    if (s->closed) return;
    if (s->outbox.size() < options.max_queued) {
      s->outbox.push_back(std::move(packet));
      if (s->websocket) ws = s->ws;
      packet.clear();
    }
  }
  if (!packet.empty()) {
    close(s, "too many packets waiting");
  } else if (ws) {
    ws->kick();
  } else {
    answer_poll(s);
  }
}

void Core::close(const std::shared_ptr<Session>& s, std::string_view why) {
  std::shared_ptr<Connection> ws;
  {
    std::lock_guard lock(s->mutex);
    if (s->closed) return;
    s->closed = true;
    ws = std::move(s->ws);
  }
  log::debug("live channel: session {} closed: {}", s->sid, why);
  {
    std::lock_guard lock(sessions_mutex);
    if (sessions.erase(s->sid)) release(*s);
  }
  answer_poll(s);
  if (ws) ws->shutdown();
  serial(
      s, [this, s] { disconnect_socket(s); }, true);
}
}  // namespace tarvo::http::socketio
