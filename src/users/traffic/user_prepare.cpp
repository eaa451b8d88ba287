#include "users/traffic/user_prepare.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <string_view>

#include "base/pytext.hpp"
#include "core/settings.hpp"
#include "core/traffic_state.hpp"
#include "db/pg_array.hpp"

namespace tarvo::traffic {

namespace {

// Runs `load` with "IN (:k0, ...)" and its parameters for each chunk of `keys` (SQLite).
template <class Key, class Load>
void by_chunks(const std::vector<Key>& keys, Load load) {
  for (size_t start = 0; start < keys.size(); start += LOAD_CHUNK) {
    size_t end = std::min(keys.size(), start + LOAD_CHUNK);
    std::string in_list;
    db::Params params;
    params.reserve(end - start);
    for (size_t i = start; i < end; ++i) {
      std::string name = "k" + std::to_string(i - start);
      in_list += (i > start ? ", :" : ":") + name;
      params.emplace_back(name, keys[i]);
    }
    load("IN (" + in_list + ")", params);
  }
}

// Puts `rows` (those of `names`, in the server's order) group by group of NAMES_PER_GROUP names
// of `names` (sorted, as the tick asks for them), each group's rows in the order they came, by
// a stable counting sort; a row's group is found among the groups' first names. The rows move
// to their places within `rows` itself: a second array of them would be tens of megabytes at a
// big tick, every page of it new to the process.
void in_name_groups(std::vector<TickUser>& rows, const std::vector<std::string>& names) {
  if (names.size() <= NAMES_PER_GROUP) return;
  const size_t groups = (names.size() + NAMES_PER_GROUP - 1) / NAMES_PER_GROUP;
  std::vector<std::string_view> firsts;
  firsts.reserve(groups);
  for (size_t g = 0; g < groups; ++g) firsts.emplace_back(names[g * NAMES_PER_GROUP]);
  std::vector<size_t> group_of(rows.size());
  std::vector<size_t> start(groups + 1, 0);
  for (size_t r = 0; r < rows.size(); ++r) {
    const std::string_view name = rows[r].username;
    auto it = std::upper_bound(firsts.begin(), firsts.end(), name);
    const size_t group =
        it == firsts.begin() ? groups - 1 : static_cast<size_t>(it - firsts.begin()) - 1;
    group_of[r] = group;
    ++start[group + 1];
  }
  std::partial_sum(start.begin(), start.end(), start.begin());
  // From here on each row's place rather than its group.
  std::vector<size_t>& place = group_of;
  for (size_t r = 0; r < rows.size(); ++r) {
    const size_t group = group_of[r];
    place[r] = start[group]++;
  }
  // Cycle by cycle: each swap puts one row in its place for good.
  for (size_t r = 0; r < rows.size(); ++r) {
    while (place[r] != r) {
      const size_t to = place[r];
      std::swap(rows[r], rows[to]);
      std::swap(place[r], place[to]);
    }
  }
}

}  // namespace

void load_users_named(db::UnitOfWork& uow, const std::vector<std::string>& names,
                      std::vector<TickUser>& out) {
  static const std::vector<std::string> columns(TICK_USER_COLUMNS.begin(), TICK_USER_COLUMNS.end());
  out.clear();
  out.reserve(names.size());
  if (uow.database().is_postgres()) {
    if (!names.empty())
      tick_users().append_columns(uow, columns, "WHERE username = ANY(CAST(:names AS text[]))",
                                  {{"names", db::pg_text_array(names)}}, out);
    in_name_groups(out, names);
    return;
  }
  by_chunks(names, [&](const std::string& in_list, const db::Params& params) {
    tick_users().append_columns(uow, columns, "WHERE username " + in_list, params, out);
  });
}

std::vector<TickUser> load_users_named(db::UnitOfWork& uow, const std::vector<std::string>& names) {
  std::vector<TickUser> out;
  load_users_named(uow, names, out);
  return out;
}

std::vector<core::SubAdmin> load_sub_admins(db::UnitOfWork& uow, const std::set<int64_t>& ids) {
  std::vector<core::SubAdmin> out;
  std::vector<int64_t> keys(ids.begin(), ids.end());
  if (uow.database().is_postgres()) {
    if (!keys.empty())
      out = core::sub_admins().select(uow, "WHERE id = ANY(CAST(:ids AS BIGINT[]))",
                                      {{"ids", db::pg_int_array(keys)}});
    return out;
  }
  by_chunks(keys, [&](const std::string& in_list, const db::Params& params) {
    auto rows = core::sub_admins().select(uow, "WHERE id " + in_list, params);
    std::move(rows.begin(), rows.end(), std::back_inserter(out));
  });
  return out;
}

int64_t ban_minutes_of(const Json& settings) {
  if (!settings.is_object()) return 0;
  auto it = settings.find("cheater_ban_duration_minutes");
  if (it == settings.end()) return 0;
  const Json& v = *it;
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() &&
        v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return 0;
    return v.get<int64_t>();
  }
  if (v.is_string()) {
    const std::string& text = v.get_ref<const std::string&>();
    if (pytext::strip(text).empty()) return 0;
    return pytext::to_int(text).value_or(0);
  }
  return 0;
}

bool prepare_tick_users(TickContext& ctx, db::UnitOfWork& uow,
                        const UserSessionsMap& user_sessions_map) {
  std::vector<std::string>& names = ctx.users_to_process;
  // Beside each name while the names keep the order they are taken in: its place in the traffic
  // state as it was then (npos: none). The state's names come first, in its order, which is
  // mostly the sorted order the loop added them in: then the names need no sort, and the rows
  // find their entries without a lookup.
  std::vector<size_t>& name_places = ctx.state_places;
  core::with_traffic_state_map([&](core::TrafficStateMap& state) {
    names.reserve(user_sessions_map.size() + state.size());
    name_places.reserve(names.capacity());
    state.for_each_place([&](size_t place, const std::string& name, const core::UserReadings&) {
      names.push_back(name);
      name_places.push_back(place);
    });
    for (const auto& [name, sessions] : user_sessions_map) {
      if (state.contains(name)) continue;
      names.push_back(name);
      name_places.push_back(core::TrafficStateMap::npos);
    }
  });
  if (names.empty()) return false;
  if (const auto sorted = std::is_sorted_until(names.begin(), names.end()); sorted != names.end()) {
    // A few names after a sorted run (the users new to the state) are sorted and merged in.
    if (static_cast<size_t>(names.end() - sorted) <= names.size() / 8) {
      std::sort(sorted, names.end());
      std::inplace_merge(names.begin(), sorted, names.end());
    } else {
      std::sort(names.begin(), names.end());
    }
    name_places.clear();
  }

  // It reads, then writes: on SQLite the write lock comes first.
  uow.begin_write();
  load_users_named(uow, names, ctx.user_objs);
  ctx.traffic_undo.reserve(ctx.user_objs.size());
  for (const TickUser& user : ctx.user_objs)
    if (user.sub_admin_id && *user.sub_admin_id != 0) ctx.sub_admin_ids.insert(*user.sub_admin_id);
  if (!ctx.sub_admin_ids.empty()) {
    for (core::SubAdmin& row : load_sub_admins(uow, ctx.sub_admin_ids)) {
      int64_t id = row.id;
      ctx.sub_admin_map.emplace(id, std::move(row));
    }
  }

  ctx.current_time = timeutil::now_local();

  core::with_traffic_state_map([&](core::TrafficStateMap& state) {
    // The entries of loaded users, by place; the others' names have no row. A user's place is
    // taken where its name's place was (checked: the state may have changed since), found by
    // walking the names beside the rows, which come in the names' order on SQLite. Each user's
    // place goes where its name's was, at or before the names still to be read.
    std::vector<bool> loaded(state.places());
    const bool hinted = !name_places.empty();
    size_t at = 0;
    for (size_t i = 0; i < ctx.user_objs.size(); ++i) {
      const std::string& username = ctx.user_objs[i].username;
      size_t hint = core::TrafficStateMap::npos;
      if (hinted) {
        if (at >= names.size() || names[at] != username) {
          auto from =
              at < names.size() && names[at] < username ? names.begin() + at : names.begin();
          at = static_cast<size_t>(std::lower_bound(from, names.end(), username) - names.begin());
        }
        if (at < names.size() && names[at] == username) hint = name_places[at++];
      }
      const size_t place = state.place_of(username, hint);
      if (place != core::TrafficStateMap::npos) loaded[place] = true;
      if (hinted) {
        name_places[i] = place;
      } else {
        name_places.push_back(place);
      }
    }
    name_places.resize(ctx.user_objs.size());
    std::vector<std::string> gone;
    state.for_each_place([&](size_t place, const std::string& name, const core::UserReadings&) {
      // A name stored after the list was taken was not looked up: it waits for the next tick.
      if (!loaded[place] && std::binary_search(names.begin(), names.end(), name))
        gone.push_back(name);
    });
    for (const std::string& name : gone) state.erase(name);
    if (!gone.empty()) ctx.state_file_needs_save = true;
    // Every loaded user has an entry from here on (an erase may have moved them).
    for (size_t i = 0; i < ctx.user_objs.size(); ++i) {
      size_t& place = ctx.state_places[i];
      if (place != core::TrafficStateMap::npos && gone.empty()) continue;
      bool added = false;
      place = state.place_or_add(ctx.user_objs[i].username, added);
      if (added) ctx.new_state_entries.insert(ctx.user_objs[i].username);
    }
  });

  try {
    ctx.settings = core::load_settings();
    ctx.ban_minutes = ban_minutes_of(ctx.settings);
  } catch (const std::exception&) {
    ctx.ban_minutes = 0;
  }
  return true;
}

}  // namespace tarvo::traffic
