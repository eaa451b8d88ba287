#include "web/request/live_rooms.hpp"

#include "base/log.hpp"
#include "base/pytext.hpp"
#include "http/session.hpp"

namespace tarvo::web {
namespace {

using http::socketio::Socket;

bool signed_in(http::Session& session) {
  const pyjson::Json* in = session.get("logged_in");
  return in && pytext::truthy(*in);
}

std::optional<int64_t> own_id(http::Session& session) {
  const pyjson::Json* id = session.get("sub_admin_id");
  if (!id || !id->is_number_integer()) return std::nullopt;
  return id->get<int64_t>();
}

std::optional<pyjson::Json> join_admin_room(Socket& socket, const pyjson::Json&) {
  http::Session& session = http::session(socket.request());
  if (!signed_in(session)) return std::nullopt;
  std::string name = session.get_string("username").value_or("");
  std::optional<std::string> role = session.get_string("user_role");
  if (role == "main_admin") {
    socket.join(ADMIN_NOTIFICATION_ROOM);
    log::info("Main admin {} joined admin notifications room", log::shown(name));
  } else if (role == "sub_admin") {
    if (auto id = own_id(session)) {
      socket.join(sub_admin_room(*id));
      log::info("Sub-admin {} joined {}", log::shown(name), sub_admin_room(*id));
    }
  }
  return std::nullopt;
}

std::optional<pyjson::Json> join_subadmin_room(Socket& socket, const pyjson::Json& data) {
  http::Session& session = http::session(socket.request());
  if (!signed_in(session) || session.get_string("user_role") != "sub_admin") return std::nullopt;
  std::optional<int64_t> id = own_id(session);
  auto asked = data.is_object() ? data.find("sub_admin_id") : data.end();
  if (!id || asked == data.end() || !asked->is_number_integer() || asked->get<int64_t>() != *id) {
    return std::nullopt;
  }
  socket.join(sub_admin_room(*id));
  log::info("Sub-admin {} joined their notification room",
            log::shown(session.get_string("username").value_or("")));
  return std::nullopt;
}

}  // namespace

void register_admin_room_handlers(http::socketio::Server& channel) {
  channel.on("join_admin_room", join_admin_room);
  channel.on("join_subadmin_room", join_subadmin_room);
}

}  // namespace tarvo::web
