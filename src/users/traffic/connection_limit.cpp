#include "users/traffic/connection_limit.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_map>

#include "base/log.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "users/status_cache.hpp"
#include "users/traffic/tick_commit.hpp"

namespace tarvo::traffic {

namespace {

// USER_CONNECTION_STRIKES and its lock. Held across a ban's audit write (ticks never overlap,
// so nothing waits on it meanwhile).
std::mutex& strike_lock() {
  static std::mutex lock;
  return lock;
}
std::unordered_map<std::string, ConnectionStrike>& strikes() {
  static std::unordered_map<std::string, ConnectionStrike> map;
  return map;
}

// The kill order of a session: its connection start, or the tick's start when it has none or
// none that reads as a number (so it goes after every session that started before the tick).
double sort_key(const SessionRecord& sess, double now_ts) {
  const Json& ca = sess.get("connected_at");
  if (!pytext::truthy(ca)) return now_ts;
  std::optional<double> key;
  if (ca.is_number() || ca.is_boolean()) {
    key = ca.is_boolean() ? 1.0 : ca.get<double>();
  } else if (ca.is_string()) {
    key = pytext::to_float(ca.get_ref<const std::string&>());
  }
  // NaN has no place in an order.
  if (!key || std::isnan(*key)) return now_ts;
  return *key;
}

// A daemon's session id as a number, when it is one: OpenVPN's client ids and ocserv's ids
// grow with each connection the daemon takes.
std::optional<uint64_t> numeric_id(std::string_view id) {
  if (id.empty() || id.size() > 18 || !pytext::is_ascii_digits(id)) return std::nullopt;
  uint64_t value = 0;
  for (char c : id) value = value * 10 + static_cast<uint64_t>(c - '0');
  return value;
}

// Sessions whose starts are equal as their daemon gives them (OpenVPN in whole seconds, ocserv
// 1.1 in whole minutes) are put in the order of their ids where those of one server and protocol
// are numbers, each keeping the places that their group holds among the others: the session the
// daemon took first goes first, whatever order its list gives (ocserv lists the newest first).
void order_ties_by_id(std::vector<std::pair<double, SessionRecord*>>& keyed) {
  for (size_t start = 0; start < keyed.size();) {
    size_t end = start + 1;
    while (end < keyed.size() && keyed[end].first == keyed[start].first) ++end;
    std::vector<bool> done(end - start, false);
    for (size_t i = start; i < end; ++i) {
      if (done[i - start]) continue;
      std::vector<size_t> places;
      const SessionRecord& first = *keyed[i].second;
      for (size_t j = i; j < end; ++j) {
        const SessionRecord& other = *keyed[j].second;
        if (done[j - start] || other.server_id != first.server_id ||
            other.protocol != first.protocol || !numeric_id(other.session_id))
          continue;
        done[j - start] = true;
        places.push_back(j);
      }
      if (places.size() < 2) continue;
      std::vector<SessionRecord*> members;
      for (size_t at : places) members.push_back(keyed[at].second);
      std::stable_sort(members.begin(), members.end(),
                       [](const SessionRecord* a, const SessionRecord* b) {
                         return *numeric_id(a->session_id) < *numeric_id(b->session_id);
                       });
      for (size_t k = 0; k < places.size(); ++k) keyed[places[k]].second = members[k];
    }
    start = end;
  }
}

std::string repr_ghost(const std::optional<bool>& is_ghost) {
  if (!is_ghost) return "None";
  return *is_ghost ? "True" : "False";
}

std::string debug_line(const UserTick& ut, int max_clients, int64_t excess_count,
                       const std::vector<SessionRecord*>& sessions_to_kill) {
  std::string all_active;
  for (const SessionRecord* s : ut.active_sessions) {
    if (!all_active.empty()) all_active += ", ";
    all_active += "(" + pytext::repr_str(s->protocol) + ", " + pytext::repr_str(s->server_id) +
                  ", " + pytext::repr_str(s->session_id) + ", " +
                  pytext::repr(s->get("connected_at")) + ", " + repr_ghost(s->is_ghost) + ")";
  }
  std::string killing;
  for (const SessionRecord* s : sessions_to_kill) {
    if (!killing.empty()) killing += ", ";
    killing += "(" + pytext::repr_str(s->protocol) + ", " + pytext::repr_str(s->server_id) + ", " +
               pytext::repr_str(s->session_id) + ")";
  }
  return "[CONN_LIMIT_DEBUG] " + log::shown(ut.username) +
         ": active_count=" + std::to_string(ut.active_count) +
         " max=" + std::to_string(max_clients) + " excess=" + std::to_string(excess_count) +
         " all_active=[" + all_active + "] killing=[" + killing + "]";
}

// Counts a strike; at the threshold the user is banned (true): the row, its audit record, the
// queued complete disable with the ban length, and the record dropped.
bool strike(TickContext& ctx, UserTick& ut, int max_clients) {
  std::lock_guard guard(strike_lock());
  auto [it, added] = strikes().try_emplace(ut.username, ConnectionStrike{0, timeutil::now()});
  ConnectionStrike& strike_data = it->second;
  if (strike_data.count > 0 && ctx.now_ts >= strike_data.tick_started &&
      ctx.now_ts - strike_data.tick_started < STRIKE_SPACING) {
    return false;
  }
  strike_data.tick_started = ctx.now_ts;
  if (timeutil::now() - strike_data.timestamp > STRIKE_GAP) {
    strike_data.count = 1;
  } else {
    strike_data.count += 1;
  }
  strike_data.timestamp = timeutil::now();
  if (strike_data.count < STRIKE_THRESHOLD) return false;

  TickUser& user = *ut.user;
  std::optional<std::string> old_reason = user.disable_reason;
  // Seconds as a double: a ban beyond the calendar throws instead of overflowing.
  user.disabled_until =
      timeutil::add_seconds(timeutil::now_local(), static_cast<double>(ctx.ban_minutes) * 60.0);
  user.disable_reason = "CONNECTION_LIMIT";
  ctx.user_row_writes.set(user, "disabled_until", *user.disabled_until);
  ctx.user_row_writes.set(user, "disable_reason", *user.disable_reason);
  log_tick_user_action(ctx, ut.username, "AUTO_DISABLE",
                       "User disabled due to CONNECTION_LIMIT (exceeded max " +
                           std::to_string(max_clients) + " connections " +
                           std::to_string(strike_data.count) + " times)",
                       {.old_value = old_reason, .new_value = "CONNECTION_LIMIT"});
  ctx.users_changed_in_db.insert(ut.username);
  ctx.async_tasks.push_back(disable_user_task(ut.username, ctx.ban_minutes));
  strikes().erase(it);
  return true;
}

void kill_excess(TickContext& ctx, const UserTick& ut, int max_clients) {
  const int64_t excess_count = int64_t{ut.active_count} - max_clients;
  std::vector<SessionRecord*> kill_candidates;
  for (SessionRecord* s : ut.active_sessions)
    if (s->is_ghost != true) kill_candidates.push_back(s);
  if (kill_candidates.empty()) kill_candidates = ut.active_sessions;

  std::vector<std::pair<double, SessionRecord*>> keyed;
  keyed.reserve(kill_candidates.size());
  for (SessionRecord* s : kill_candidates) keyed.emplace_back(sort_key(*s, ctx.now_ts), s);
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  order_ties_by_id(keyed);
  std::vector<SessionRecord*> sessions_to_kill;
  for (size_t i = 0; i < keyed.size() && static_cast<int64_t>(i) < excess_count; ++i)
    sessions_to_kill.push_back(keyed[i].second);

  log::write(log::Level::debug, debug_line(ut, max_clients, excess_count, sessions_to_kill));
  for (const SessionRecord* victim : sessions_to_kill)
    ctx.async_tasks.push_back(kill_session_task(*victim));
}

// Within the limit: a run of strikes ends once its last strike is STRIKE_EXPIRY old.
void expire_strike(const std::string& username) {
  std::lock_guard guard(strike_lock());
  auto it = strikes().find(username);
  if (it != strikes().end() && timeutil::now() - it->second.timestamp > STRIKE_EXPIRY)
    strikes().erase(it);
}

}  // namespace

std::optional<ConnectionStrike> connection_strike(const std::string& username) {
  std::lock_guard guard(strike_lock());
  auto it = strikes().find(username);
  if (it == strikes().end()) return std::nullopt;
  return it->second;
}

void set_connection_strike(const std::string& username, ConnectionStrike strike) {
  std::lock_guard guard(strike_lock());
  strikes()[username] = strike;
}

void clear_connection_strikes() {
  std::lock_guard guard(strike_lock());
  strikes().clear();
}

void enforce_connection_limit(TickContext& ctx, UserTick& ut) {
  // A row without a limit (old rows may hold none) has nothing to enforce.
  std::optional<int> max_clients = ut.user->max_clients;
  if (max_clients && ut.active_count > *max_clients) {
    if (ctx.ban_minutes > 0 && strike(ctx, ut, *max_clients)) return;
    kill_excess(ctx, ut, *max_clients);
  } else {
    expire_strike(ut.username);
  }
  users::set_user_live_status(ut.username,
                              {.active = ut.active_count, .last_update = timeutil::now()});
}

}  // namespace tarvo::traffic
