/*
 * Lets live channel sockets into and out of the rooms where ticket events are sent. A ticket's
 * room is open to staff by their session and to the ticket's user by name and token; a user's own
 * room takes name and token only. Each handler runs inside guarded(), which logs an exception and
 * returns nothing to the client. Event data that is incomplete or refused ends a handler silently,
 * with the rooms unchanged.
 */
#include "web/tickets/rooms.hpp"

#include <exception>
#include <optional>

#include "base/log.hpp"
#include "web/subpage/token.hpp"
#include "web/tickets/tickets.hpp"

namespace tarvo::web {
namespace {

using http::socketio::Socket;
using pyjson::Json;

// A text member of the event's data that is present and not empty.
std::optional<std::string> given(const Json& data, const char* key) {
  // Data that is no object, a missing member, another kind of value and "" all count as not given,
  // so callers test one thing only.
  if (!data.is_object()) return std::nullopt;
  auto it = data.find(key);
  if (it == data.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// The user's own ticket with the right token: the user path of the ticket room.
bool user_owns_ticket(Socket& socket, db::Database& db, const std::string& secret_key,
                      const Json& data, const std::string& ticket_id, std::string& username) {
  std::optional<std::string> token = given(data, "token");
  std::optional<std::string> name = given(data, "username");
  if (!token || !name) return false;
  db::UnitOfWork uow(db);
  std::optional<core::Ticket> ticket = find_ticket(uow, ticket_id);
  // The ticket is matched with the name before the token is checked, so a wrong ticket or name
  // ends here and is not counted as a wrong token.
  if (!ticket || ticket->username != *name) return false;
  TokenCheck check = check_subpage_token(uow, socket.request(), secret_key, *name, *token);
  if (check.outcome != TokenCheck::Outcome::admitted) return false;
  // The caller's name is written only on success; after false it is still what the caller passed
  // in.
  username = *name;
  return true;
}

// Joins or leaves the room of one ticket.
void ticket_room_event(Socket& socket, db::Database& db, const std::string& secret_key,
                       const Json& data, bool join) {
  std::optional<std::string> ticket_id = given(data, "ticket_id");
  if (!ticket_id) return;
  const std::string room = ticket_room(*ticket_id);
  // A staff session settles the path: such a socket returns inside this block and never reaches
  // the name and token check, even when the data holds both.
  if (std::optional<StaffCaller> staff = staff_caller(socket.request())) {
    if (join && !staff->main_admin) {
      db::UnitOfWork uow(db);
      std::optional<core::Ticket> ticket = find_ticket(uow, *ticket_id);
      // An unknown ticket and one outside the sub-admin's scope end alike, without joining and
      // without a word to the client.
      if (!ticket || !in_staff_scope(*staff, *ticket)) return;
    }
    if (join) {
      socket.join(room);
      log::info("Admin joined ticket room: {}", log::shown(*ticket_id));
    } else {
      socket.leave(room);
      log::info("Admin left ticket room: {}", log::shown(*ticket_id));
    }
    return;
  }
  std::string username;
  // The user path runs the full check for leaving as well as for joining, so a leave without the
  // right token changes nothing.
  if (!user_owns_ticket(socket, db, secret_key, data, *ticket_id, username)) return;
  if (join) {
    socket.join(room);
    log::info("User {} joined ticket room: {}", log::shown(username), log::shown(*ticket_id));
  } else {
    socket.leave(room);
    log::info("User {} left ticket room: {}", log::shown(username), log::shown(*ticket_id));
  }
}

void user_room_event(Socket& socket, db::Database& db, const std::string& secret_key,
                     const Json& data) {
  std::optional<std::string> name = given(data, "username");
  std::optional<std::string> token = given(data, "token");
  if (!name || !token) return;
  db::UnitOfWork uow(db);
  TokenCheck check = check_subpage_token(uow, socket.request(), secret_key, *name, *token);
  // Only an admitted check joins, so an unknown name and a refused token look the same from
  // outside. The room is named after the user, not a ticket, and carries the news of all his
  // tickets.
  if (check.outcome != TokenCheck::Outcome::admitted) return;
  socket.join(user_room(*name));
  log::info("User {} joined their notification room", log::shown(*name));
}

// A database failure ends the handler without a room change.
template <class F>
http::socketio::Handler guarded(const char* event, F body) {
  // The handler keeps the `event` pointer for its log line, so the text must live as long as the
  // handler; the calls below pass literals. An exception stops here and does not reach the
  // channel.
  return [event, body](Socket& socket, const Json& data) -> std::optional<Json> {
    try {
      body(socket, data);
    } catch (const std::exception& e) {
      log::warning("Live channel {} failed: {}", event, e.what());
    }
    return std::nullopt;
  };
}

}  // namespace

void register_ticket_room_handlers(http::socketio::Server& channel, db::Database& db,
                                   const std::string& secret_key) {
  // The handlers hold `db` by reference and their own copy of the secret key, so the database must
  // outlive the channel's handlers while the key's argument need not.
  channel.on("join_ticket_room",
             guarded("join_ticket_room", [&db, secret_key](Socket& s, const Json& d) {
               ticket_room_event(s, db, secret_key, d, true);
             }));
  channel.on("leave_ticket_room",
             guarded("leave_ticket_room", [&db, secret_key](Socket& s, const Json& d) {
               ticket_room_event(s, db, secret_key, d, false);
             }));
  channel.on(OPAQUE_ORIGIN_EVENT,
             guarded("join_user_room", [&db, secret_key](Socket& s, const Json& d) {
               user_room_event(s, db, secret_key, d);
             }));
}

}  // namespace tarvo::web
