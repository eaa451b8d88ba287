// The session table: finding a session, the bounds of the open sessions (and the requests
// of a session that go past its address's share of connections), and a session's
// outgoing queue and its end.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ip_network.hpp"
#include "base/log.hpp"
#include "http/json_wanted.hpp"
#include "http/socketio/connection.hpp"
#include "http/socketio/core.hpp"
#include "http/socketio/session.hpp"

namespace tarvo::http::socketio {

std::shared_ptr<Session> Core::find(std::string_view sid) const {
  std::lock_guard lock(sessions_mutex);
  auto it = sessions.find(sid);
  return it == sessions.end() ? nullptr : it->second;
}

Options follow_connections(const ConnectionCaps& caps, Options options) {
  options.max_sessions = std::max<std::size_t>(1, caps.max_connections);
  options.max_anonymous_sessions = options.max_sessions - options.max_sessions / 4;
  options.max_anonymous_sessions_per_address =
      caps.per_address == 0 ? options.max_anonymous_sessions : caps.per_address;
  options.uncapped = caps.uncapped;
  return options;
}

bool Core::admit(Session& s, std::shared_ptr<Session>& pushed_out) {
  if (sessions.size() >= options.max_sessions) return false;
  s.opened = ++sessions_opened;
  if (s.signed_in) return true;
  const bool capped = !(options.uncapped && options.uncapped(s.address));
  if (capped && anonymous.of_address(s.client) >= options.max_anonymous_sessions_per_address) {
    return false;
  }
  if (anonymous.total() >= options.max_anonymous_sessions) {
    // The oldest session of the network holding the most goes, if that leaves it more than
    // the newcomer's network then holds: no set of addresses keeps the others out.
    const std::size_t mine = anonymous.of_network(s.network);
    auto busiest = anonymous.busiest();
    if (!busiest || mine + 1 >= busiest->held) return false;
    Session& first = *busiest->oldest;
    release(first);
    pushed_out = first.shared_from_this();
    sessions.erase(first.sid);
  }
  anonymous.add(s);
  return true;
}

void Core::release(const Session& s) {
  if (!s.signed_in) anonymous.remove(s);
}

std::optional<Response> Core::past_share(const Request& request) const {
  if (!request.path.starts_with("/socket.io/")) {
    return refusal_in_json(request, 503) ? json_error(503) : Response::error(503);
  }
  // The session's own requests go on: its client keeps it by them.
  if (const std::string* sid = request.args().get("sid")) {
    std::shared_ptr<Session> s = find(*sid);
    if (s && s->client == ipnet::client_network_text(request.remote_addr)) return std::nullopt;
  }
  Response answer = full();
  mark(answer);
  return answer;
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
    s->keeper.reset();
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
