// Rooms: which clients are in which room, and the events sent to a room or to every client.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/socketio/core.hpp"
#include "http/socketio/session.hpp"

namespace tarvo::http::socketio {

// Both maps change under one hold of the mutex, so they stay mirror images: leave() and the
// server's rooms_of() and room_size() rely on that.
void Core::join(const std::string& sid, const std::string& room) {
  std::lock_guard lock(rooms_mutex);
  rooms[room].insert(sid);
  memberships[sid].insert(room);
}

void Core::leave(const std::string& sid, const std::string& room) {
  std::lock_guard lock(rooms_mutex);
  if (auto r = rooms.find(room); r != rooms.end()) {
    r->second.erase(sid);
    // An emptied room or membership entry is erased, so names no longer in use don't pile up;
    // readers take a missing entry as empty.
    if (r->second.empty()) rooms.erase(r);
  }
  if (auto m = memberships.find(sid); m != memberships.end()) {
    m->second.erase(room);
    if (m->second.empty()) memberships.erase(m);
  }
}

void Core::emit(const std::string& event, const pyjson::Json& data,
                const std::optional<std::string>& room) {
  std::string packet = event_packet(event, data);
  std::vector<std::shared_ptr<Session>> targets;
  if (room) {
    // The sids are copied out and rooms_mutex is let go before sessions_mutex is taken, so the two
    // are never held together here. A sid that has left `sockets` in between is skipped.
    std::vector<std::string> sids;
    {
      std::lock_guard lock(rooms_mutex);
      if (auto r = rooms.find(*room); r != rooms.end())
        sids.assign(r->second.begin(), r->second.end());
    }
    std::lock_guard lock(sessions_mutex);
    for (const auto& sid : sids) {
      if (auto it = sockets.find(sid); it != sockets.end()) targets.push_back(it->second);
    }
  } else {
    std::lock_guard lock(sessions_mutex);
    for (const auto& [sid, s] : sockets) targets.push_back(s);
  }
  // Sent with no table lock held: push() closes a session whose queue is full, and close() locks
  // sessions_mutex itself.
  for (const auto& s : targets) push(s, packet);
}

}  // namespace tarvo::http::socketio
