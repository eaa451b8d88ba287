/*
 * Turns a user's session records into the UserTick the rest of the turn works on: the active
 * records are picked out, the row's connection dates brought up to date, the live records counted,
 * and the state entry made ready last. Ghost marks must be set before the count, which reads them.
 * A row change goes both to the row in memory and to ctx.user_row_writes.
 */
#include "users/traffic/user_activity.hpp"

#include <algorithm>
#include <functional>
#include <string_view>
#include <vector>

#include "core/traffic_state.hpp"

namespace tarvo::traffic {

namespace {

// Whether `text` holds `part` (lower case) at `at`, letters compared without their case.
bool holds_at(std::string_view text, size_t at, std::string_view part) {
  // `at` does not pass the end of `text` in the calls below, so the subtraction cannot wrap; an
  // empty protocol gives 0 < 2 and no match.
  if (text.size() - at < part.size()) return false;
  for (size_t i = 0; i < part.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != part[i]) return false;
  }
  return true;
}

// "wg" counts only at the start, "wireguard" anywhere: "WG0" and "my-WireGuard" match, "awg" does
// not.
bool is_wireguard(std::string_view protocol) {
  if (holds_at(protocol, 0, "wg")) return true;
  for (size_t at = 0; at < protocol.size(); ++at) {
    if (holds_at(protocol, at, "wireguard")) return true;
  }
  return false;
}

// The active records of `sessions`, in their order.
void active_of(std::span<const SessionPtr> sessions, std::vector<SessionRecord*>& out) {
  out.clear();
  for (const SessionPtr& sess : sessions)
    if (sess->is_active()) {
      if (out.empty()) out.reserve(sessions.size());
      out.push_back(sess.get());
    }
}

void note_last_connection(TickContext& ctx, UserTick& ut) {
  TickUser& user = *ut.user;
  // A user without a last connection is written at once; a time 60 s old is still left alone, one
  // of 61 s is replaced.
  if (user.last_connection_at &&
      timeutil::diff_seconds(ctx.current_time, *user.last_connection_at) <=
          LAST_CONNECTION_INTERVAL)
    return;
  user.last_connection_at = ctx.current_time;
  ctx.user_row_writes.set(user, "last_connection_at", ctx.current_time);
  ut.user_needs_db_update = true;
}

void start_flexible_activation(TickContext& ctx, UserTick& ut) {
  TickUser& user = *ut.user;
  // Once set, first_connection_at keeps a later tick from starting the activation again and moving
  // the expiry date. No pending days, or 0, start nothing.
  if (user.activation_type != "flexible_days" || user.first_connection_at ||
      user.pending_activation_days.value_or(0) == 0)
    return;
  user.first_connection_at = ctx.current_time;
  user.expiry_date = timeutil::add_days(ctx.current_time, *user.pending_activation_days);
  ctx.user_row_writes.set(user, "first_connection_at", *user.first_connection_at);
  ctx.user_row_writes.set(user, "expiry_date", *user.expiry_date);
  ut.user_needs_db_update = true;
}

// Makes the user's entry an object: one is added when it has none, and a value that is no
// object is taken out (into ut.pre_tick_other when the tick found it) for an empty one.
void take_user_state(TickContext& ctx, UserTick& ut) {
  core::with_traffic_state_map([&](core::TrafficStateMap& state) {
    core::UserReadings* entry = state.find_at(ut.state_place, ut.username);
    // Preparing the tick adds entries for users without one, so an entry found here may be the
    // tick's own; ctx.new_state_entries tells those apart.
    ut.had_state_entry = entry && !ctx.new_state_entries.count(ut.username);
    if (!entry) {
      bool added = false;
      ut.state_place = state.place_or_add(ut.username, added);
    } else if (entry->other) {
      if (ut.had_state_entry) ut.pre_tick_other = std::move(entry->other);
      *entry = {};
    }
  });
}

}  // namespace

void mark_ghosts(std::span<SessionRecord* const> active_sessions, SessionActivityCache& activity) {
  thread_local std::vector<SessionActivityCache::TotalNote> notes;
  thread_local std::vector<SessionRecord*> noted;
  notes.clear();
  noted.clear();
  for (SessionRecord* sess : active_sessions) {
    if (is_wireguard(sess->protocol)) {
      sess->is_ghost = false;
      continue;
    }
    // A first sighting stores its total: it is no ghost.
    notes.push_back(
        {sess->unique_id, saturating_add(sess->bytes_received, sess->bytes_sent), std::nullopt});
    // Pushed together with its note, so that noted[i] is the record of notes[i] although WireGuard
    // records are skipped.
    noted.push_back(sess);
  }
  if (notes.empty()) return;
  const double now = timeutil::now();
  activity.note_totals(notes, now);
  for (size_t i = 0; i < notes.size(); ++i) {
    const SessionActivityCache::TotalNote& note = notes[i];
    // An empty `last` gives false. With a total of 5000 unchanged since second 100, the record is
    // live at 160 and a ghost at 161.
    noted[i]->is_ghost = note.last && note.total == note.last->total &&
                         now - note.last->last_change > GHOST_IDLE_SECONDS;
  }
}

UserTick begin_marked_user(TickContext& ctx, TickUser& user, std::span<const SessionPtr> sessions) {
  UserTick ut;
  ut.user = &user;
  ut.username = user.username;
  // A row of ctx.user_objs comes with the place of its entry.
  const std::less<const TickUser*> before;
  // std::less orders pointers into unrelated arrays too, which a plain `<` does not guarantee; a
  // user from outside ctx.user_objs keeps the default place.
  if (!ctx.user_objs.empty() && !before(&user, ctx.user_objs.data()) &&
      before(&user, ctx.user_objs.data() + ctx.user_objs.size())) {
    const auto at = static_cast<size_t>(&user - ctx.user_objs.data());
    if (at < ctx.state_places.size()) ut.state_place = ctx.state_places[at];
  }
  ut.sessions = sessions;
  active_of(sessions, ut.active_sessions);
  if (!ut.active_sessions.empty()) {
    note_last_connection(ctx, ut);
    start_flexible_activation(ctx, ut);
    ut.active_count =
        static_cast<int>(std::count_if(ut.active_sessions.begin(), ut.active_sessions.end(),
                                       [](const SessionRecord* s) { return s->is_ghost != true; }));
  }
  take_user_state(ctx, ut);
  return ut;
}

// begin_marked_user() picks the active records again; the marks reach it through the records
// themselves, which both lists point to.
UserTick begin_user(TickContext& ctx, TickUser& user, std::span<const SessionPtr> sessions,
                    SessionActivityCache& activity) {
  std::vector<SessionRecord*> active;
  active_of(sessions, active);
  mark_ghosts(active, activity);
  return begin_marked_user(ctx, user, sessions);
}

}  // namespace tarvo::traffic
