#include "users/traffic/session_merge.hpp"

#include <algorithm>

#include "users/traffic/session_keys.hpp"

namespace tarvo::traffic {

namespace {

void merge_keyed(MergedUsageMap& target, const std::string& uname, SessionKeys&& keys,
                 const SessionPtr& sess) {
  UserUsage& user = target[uname];
  if (UsageBucket* bucket = user.find(keys.state_key)) {
    bucket->rx = std::max(bucket->rx, sess->download_bytes);
    bucket->tx = std::max(bucket->tx, sess->upload_bytes);
    add_aliases(bucket->aliases, keys.aliases);
    bucket->sample = pick_preferred_session(bucket->sample, sess);
    return;
  }
  std::string proto = protocol_family_text(sess->protocol);
  UsageBucket bucket{sess->download_bytes,
                     sess->upload_bytes,
                     normalize_server_id(Json(sess->server_id), proto, sess->get("instance")),
                     proto,
                     std::move(keys.aliases),
                     sess,
                     std::move(keys.group_key)};
  user.put(keys.state_key, std::move(bucket));
}

}  // namespace

void merge_session_usage(MergedUsageMap& target, const SessionPtr& sess) {
  if (!sess) return;
  std::string uname = clean_text(sess->username);
  if (uname.empty()) return;
  merge_keyed(target, uname, session_keys(*sess), sess);
}

const SessionPtr& pick_preferred_session(const SessionPtr& existing_sample,
                                         const SessionPtr& new_sample) {
  if (!existing_sample) return new_sample;
  if (!new_sample) return existing_sample;
  if (clean_text(existing_sample->source) == "node" && clean_text(new_sample->source) == "local")
    return new_sample;
  return existing_sample;
}

MergedSessions merge_sessions(const std::vector<SessionPtr>& all_active_sessions,
                              SessionActivityCache& activity) {
  MergedSessions out;
  out.user_sessions_map.reserve(all_active_sessions.size());
  out.merged_usage_map.reserve(all_active_sessions.size());
  for (const SessionPtr& s : all_active_sessions) {
    if (!s) continue;
    std::string uname = clean_text(s->username);
    if (uname.empty()) continue;
    SessionKeys keys = session_keys(*s);
    s->unique_id = keys.state_key;
    s->aliases = keys.aliases;
    s->group_key = keys.group_key;
    if (s->usage_only()) {
      out.user_sessions_map[uname];
      merge_keyed(out.merged_usage_map, uname, std::move(keys), s);
      continue;
    }
    out.user_sessions_map[uname].push_back(s);
    if (!s->usage_exempt()) merge_keyed(out.merged_usage_map, uname, std::move(keys), s);
  }
  // The live keys are the aliases of the live records (the state key is one of them).
  activity.retain([&](const SessionActivityCache::KeyVisitor& visit) {
    for (const auto& [uname, sessions] : out.user_sessions_map)
      for (const SessionPtr& s : sessions)
        for (const std::string& key : s->aliases) visit(key);
  });
  return out;
}

}  // namespace tarvo::traffic
