#include "users/traffic/session_merge.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <unordered_map>

#include "base/pytext.hpp"
#include "users/traffic/counted_ends.hpp"
#include "users/traffic/session_keys.hpp"

namespace tarvo::traffic {

namespace {

// Adds a record with its keys; a new bucket shares the record's aliases (built when first read)
// and takes over the keys it keeps but the state key, which the record takes over afterwards.
void merge_keyed(UserUsage& user, MergeKeys& keys, const SessionPtr& sess) {
  if (UsageBucket* bucket = user.find(keys.state_key)) {
    bucket->rx = std::max(bucket->rx, sess->download_bytes);
    bucket->tx = std::max(bucket->tx, sess->upload_bytes);
    bucket->aliases.add(SharedAliases::of_record(sess));
    bucket->sample = pick_preferred_session(bucket->sample, sess);
    return;
  }
  UsageBucket bucket{sess->download_bytes,
                     sess->upload_bytes,
                     std::move(keys.server_id),
                     std::move(keys.proto),
                     SharedAliases::of_record(sess),
                     sess,
                     std::move(keys.group_key),
                     false,
                     {}};
  user.put(keys.state_key, std::move(bucket));
}

bool has_user_name(const SessionRecord& sess) {
  std::string spill;
  return !clean_view(sess.username, spill).empty();
}

}  // namespace

void merge_session_usage(MergedUsageMap& target, const SessionPtr& sess) {
  if (!sess || !has_user_name(*sess)) return;
  MergeKeys keys = session_merge_keys(*sess, target.get_allocator().resource(),
                                      target.get_allocator().resource());
  merge_keyed(target[keys.uname], keys, sess);
}

const SessionPtr& pick_preferred_session(const SessionPtr& existing_sample,
                                         const SessionPtr& new_sample) {
  if (!existing_sample) return new_sample;
  if (!new_sample) return existing_sample;
  if (clean_text(existing_sample->source) == "node" && clean_text(new_sample->source) == "local")
    return new_sample;
  return existing_sample;
}

MergedSessions::MergedSessions()
    : arena(std::make_unique<SessionArena>()), user_sessions_map(arena.get()) {}

namespace {

// Two starts of one session: the same second, give or take the clock's tick between the
// daemon's two reports; a start that is not known matches any.
bool same_start(const std::optional<double>& a, const std::optional<double>& b) {
  return !a || !b || std::fabs(*a - *b) <= SAME_START_SLACK;
}

// An ended session of the tick: its start, its end and whether it is a WireGuard peer's.
struct TickEnd {
  std::optional<double> start;
  double ended_at = 0;
  bool peer = false;
};

// Whether a live record of the tick under the key of `end` is that session read before it ended.
// A peer, which the panel makes anew under its key, is that only when its listing was not taken
// after the end.
bool shows_tick_end(const TickEnd& end, const SessionRecord& live) {
  if (end.peer) return !(live.listed_at && *live.listed_at > end.ended_at);
  return same_start(end.start, live.connected_at);
}

// The ended sessions of the tick by user, then state key.
using EndedStarts = std::unordered_map<std::string, std::unordered_multimap<std::string, TickEnd>>;

// Adds the record of an ended session under its end key; a record given twice counts once.
void merge_ended(MergedSessions& out, const SessionPtr& s, EndedStarts& ended) {
  MergeKeys keys = session_merge_keys(*s, out.arena.get(), s->unique_id.get_allocator().resource());
  s->aliases.build_from(*s);
  const std::string end_key = session_end_key(keys.group_key, s->end_id);
  UserUsage& usage = out.user_sessions_map[keys.uname].usage;
  if (usage.find(end_key)) return;
  ended[keys.uname].emplace(std::string(keys.state_key),
                            TickEnd{s->connected_at, s->ended_at, keys.proto == "wg"});
  UsageBucket bucket{s->download_bytes,           s->upload_bytes,
                     std::move(keys.server_id),   std::move(keys.proto),
                     SharedAliases::of_record(s), s,
                     std::move(keys.group_key),   true,
                     std::string(keys.state_key)};
  usage.put(end_key, std::move(bucket));
  s->unique_id = std::move(keys.state_key);
  s->group_key.build_from(*s);
}

bool ended_in_tick(const EndedStarts& ended, const std::string& uname, std::string_view state_key,
                   const SessionRecord& live) {
  auto user = ended.find(uname);
  if (user == ended.end()) return false;
  auto [from, to] = user->second.equal_range(std::string(state_key));
  for (auto it = from; it != to; ++it)
    if (shows_tick_end(it->second, live)) return true;
  return false;
}

}  // namespace

MergedSessions merge_sessions(const std::vector<SessionPtr>& all_active_sessions,
                              SessionActivityCache& activity) {
  MergedSessions out;
  out.user_sessions_map.reserve(all_active_sessions.size());
  // The ended sessions first: a live record of one of them, read in the same tick before it
  // ended, is left out.
  EndedStarts ended;
  for (const SessionPtr& s : all_active_sessions)
    if (s && s->ended && has_user_name(*s)) merge_ended(out, s, ended);
  // The ends counted in earlier ticks: a listing that still shows one adds nothing.
  const std::shared_ptr<const CountedEnds> counted = counted_ends();
  std::vector<const SessionRecord*> live;
  live.reserve(all_active_sessions.size());
  for (const SessionPtr& s : all_active_sessions) {
    if (!s || s->ended || !has_user_name(*s)) continue;
    // The state key goes to the record, in its room.
    MergeKeys keys =
        session_merge_keys(*s, out.arena.get(), s->unique_id.get_allocator().resource());
    if (!ended.empty() && ended_in_tick(ended, keys.uname, keys.state_key, *s)) continue;
    if (counted->shows_end(keys.state_key, *s)) continue;
    s->aliases.build_from(*s);
    const bool usage_only = s->usage_only();
    UserMergedSessions& user = out.user_sessions_map[keys.uname];
    if (!usage_only) {
      user.sessions.push_back(s);
      live.push_back(s.get());
    }
    if (usage_only || !s->usage_exempt()) merge_keyed(user.usage, keys, s);
    s->unique_id = std::move(keys.state_key);
    s->group_key.build_from(*s);
  }
  // The live keys are the aliases of the live records. The state key is one of them and names
  // every entry of a steady tick, so the state keys go first and the other aliases only while
  // some entry is not named yet.
  activity.retain([&](const SessionActivityCache::KeyVisitor& visit) {
    for (const SessionRecord* s : live)
      if (visit(s->unique_id)) return;
    for (const SessionRecord* s : live)
      for (const std::string& key : s->aliases)
        if (visit(key)) return;
  });
  return out;
}

}  // namespace tarvo::traffic
