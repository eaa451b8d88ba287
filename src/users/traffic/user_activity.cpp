#include "users/traffic/user_activity.hpp"

#include <algorithm>
#include <string_view>

#include "core/traffic_state.hpp"

namespace tarvo::traffic {

namespace {

// Whether `text` holds `part` (lower case) at `at`, letters compared without their case.
bool holds_at(std::string_view text, size_t at, std::string_view part) {
  if (text.size() - at < part.size()) return false;
  for (size_t i = 0; i < part.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != part[i]) return false;
  }
  return true;
}

bool is_wireguard(std::string_view protocol) {
  if (holds_at(protocol, 0, "wg")) return true;
  for (size_t at = 0; at < protocol.size(); ++at) {
    if (holds_at(protocol, at, "wireguard")) return true;
  }
  return false;
}

void note_last_connection(TickContext& ctx, UserTick& ut) {
  TickUser& user = *ut.user;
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
  if (user.activation_type != "flexible_days" || user.first_connection_at ||
      user.pending_activation_days.value_or(0) == 0)
    return;
  user.first_connection_at = ctx.current_time;
  user.expiry_date = timeutil::add_days(ctx.current_time, *user.pending_activation_days);
  ctx.user_row_writes.set(user, "first_connection_at", *user.first_connection_at);
  ctx.user_row_writes.set(user, "expiry_date", *user.expiry_date);
  ut.user_needs_db_update = true;
}

void take_user_state(TickContext& ctx, UserTick& ut) {
  core::with_traffic_state_map([&](core::TrafficStateMap& state) {
    core::UserReadings* entry = state.find(ut.username);
    ut.had_state_entry = entry && !ctx.new_state_entries.count(ut.username);
    if (!entry) {
      state[ut.username];
    } else if (entry->other) {
      if (ut.had_state_entry) ut.pre_tick_other = std::move(entry->other);
      *entry = {};
    } else if (ut.had_state_entry) {
      ut.user_state = *entry;
    }
  });
  ut.previous_user_state = previous_readings(ut.user_state);
}

}  // namespace

void mark_ghosts(const std::vector<SessionPtr>& active_sessions, SessionActivityCache& activity) {
  for (const SessionPtr& sess : active_sessions) {
    if (is_wireguard(sess->protocol)) {
      sess->is_ghost = false;
      continue;
    }
    int64_t current_total = saturating_add(sess->bytes_received, sess->bytes_sent);
    std::optional<SessionActivity> last = activity.get(sess->unique_id);
    SessionActivity last_data = last.value_or(SessionActivity{-1, timeutil::now()});
    if (current_total != last_data.total) {
      activity.put(sess->unique_id, {current_total, timeutil::now()});
      sess->is_ghost = false;
    } else {
      sess->is_ghost = timeutil::now() - last_data.last_change > GHOST_IDLE_SECONDS;
    }
  }
}

UserTick begin_user(TickContext& ctx, TickUser& user, const UserSessionsMap& user_sessions_map,
                    SessionActivityCache& activity) {
  UserTick ut;
  ut.user = &user;
  ut.username = user.username;
  if (auto it = user_sessions_map.find(ut.username); it != user_sessions_map.end())
    ut.sessions = it->second;
  for (const SessionPtr& sess : ut.sessions)
    if (sess->is_active()) ut.active_sessions.push_back(sess);
  if (!ut.active_sessions.empty()) {
    note_last_connection(ctx, ut);
    start_flexible_activation(ctx, ut);
    mark_ghosts(ut.active_sessions, activity);
    ut.active_count =
        static_cast<int>(std::count_if(ut.active_sessions.begin(), ut.active_sessions.end(),
                                       [](const SessionPtr& s) { return s->is_ghost != true; }));
  }
  take_user_state(ctx, ut);
  return ut;
}

}  // namespace tarvo::traffic
