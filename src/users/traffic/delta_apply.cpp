#include "users/traffic/delta_apply.hpp"

#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "core/traffic_state.hpp"
#include "nodes/failure_cache.hpp"

namespace tarvo::traffic {

namespace {

std::string remove_all(std::string text, std::string_view part) {
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at))
    text.erase(at, part.size());
  return text;
}

// The session's start in epoch seconds, as its reader gave it.
std::optional<double> started_at(const SessionRecord& sess) {
  return sess.connected_at;
}

// A session without an earlier reading counts from zero when it began after the last reading,
// this run's or the stored one of an earlier run (give or take NEW_SESSION_SLACK, as some
// readers give the start to the minute): its counters started at zero since. Before the first
// reading of an installation a session may have moved bytes that nobody can tell, and the counters
// of a WireGuard peer and of a sing-box user's usage run on across connections: those only set a
// baseline.
bool counts_from_zero(const TickContext& ctx, const std::string& proto, const UsageBucket& bucket,
                      double slack = NEW_SESSION_SLACK) {
  if (!ctx.previous_reading || proto == "wg" || !bucket.sample) return false;
  if (bucket.sample->usage_only()) return false;
  std::optional<double> start = started_at(*bucket.sample);
  return start && *start >= *ctx.previous_reading - slack;
}

// A session that began after the last reading was never read: no stored reading of another
// session of the user is taken for its own (the user's session that ended while the panel was
// down would else pass its counters for the new one's).
bool began_after_reading(const TickContext& ctx, const std::string& proto,
                         const UsageBucket& bucket) {
  return counts_from_zero(ctx, proto, bucket, 0);
}

// The start of a session as the main server's own daemons give it on the panel's clock, for a
// family whose counters start at zero with the session; nothing otherwise: the counters of a
// WireGuard peer and of a sing-box user's usage run on across connections, a node's clock may
// stand apart, and a start at or after this tick's start is a reader's "now" for a start it
// does not know.
std::optional<double> own_start(const TickContext& ctx, const std::string& proto,
                                const std::string& server_id, const UsageBucket& bucket) {
  if (proto == "wg" || server_id != "main" || !bucket.sample || bucket.sample->usage_only())
    return std::nullopt;
  std::optional<double> start = started_at(*bucket.sample);
  if (!start || *start >= ctx.now_ts) return std::nullopt;
  return start;
}

// The stored reading that a session goes on from, found under its own key or one of its aliases
// (its own key first, so it need not join the aliases).
struct OwnReading {
  const std::string* key = nullptr;  // the session's state key or one of its bucket's aliases
  // A stored reading under one of those keys was taken before the session began (by
  // own_start): that of a session that ended on the same address (one that the daemon gave the
  // user again, while the panel was down or between two readings), and no reading of this one
  // was stored since. Such a reading is never gone on from, and the session counts whole.
  bool began_after_own_key = false;
};

// A bucket's protocol family and cleaned server id, taken once for both of its steps.
struct BucketTexts {
  std::string proto;
  std::string server_id;
};

// Keys passed over as another session's are taken all the same, so that no other session of the
// user goes on from them either.
OwnReading own_previous_reading(const TickContext& ctx, UserTick& ut, const std::string& stable_key,
                                const UsageBucket& bucket, const BucketTexts& texts) {
  OwnReading own;
  bool passed_over = false;
  const std::optional<double> start = own_start(ctx, texts.proto, texts.server_id, bucket);
  auto take = [&](const std::string& key) {
    const size_t at = ut.previous_user_state.index_of(key);
    if (at == PreviousUserState::npos || ut.consumed(at)) return false;
    const TrafficStateEntry& entry = ut.previous_user_state.item(at).second;
    ut.consume(at);
    // A reading without its time (last_seen 0) tells nothing of when it was taken.
    if (start && entry.last_seen > 0 && *start > entry.last_seen) {
      passed_over = true;
      return false;
    }
    own.key = &key;
    return true;
  };
  if (!take(stable_key)) {
    for (const std::string& alias : bucket.aliases)
      if (take(alias)) break;
  }
  // A reading under another of its keys taken since it began is its own.
  own.began_after_own_key = passed_over && !own.key;
  return own;
}

// `own`: the session's own stored reading, taken before any session looked for one by likeness.
void apply_session(TickContext& ctx, UserTick& ut, const std::string& stable_key,
                   const UsageBucket& bucket, const OwnReading& own, const BucketTexts& texts) {
  const std::string& proto = texts.proto;
  // The user's side: rx what the user downloaded. The stored entries keep the server's side
  // (their rx what the server received), as state files have always held them.
  int64_t current_rx = bucket.rx;
  int64_t current_tx = bucket.tx;
  const std::string& actual_server_id = texts.server_id;
  const std::string* previous_key = own.key;
  std::optional<std::string> fuzzy_key;
  // A session that began after the last reading, or after the stored reading under its own key,
  // was never read: it takes no other session's reading by likeness. (A stored reading under its
  // own key taken since it began is its own: one read as it began during that reading's tick.)
  const bool never_read =
      own.began_after_own_key || (proto != "wg" && began_after_reading(ctx, proto, bucket));
  if (!previous_key && proto != "wg" && !never_read) {
    fuzzy_key = fuzzy_previous_key(ut.previous_user_state, bucket.group_key, ut.consumed_keys(),
                                   bucket.sample.get());
    if (fuzzy_key) previous_key = &*fuzzy_key;
  }

  ProtocolDelta delta;
  if (previous_key) {
    int64_t previous_rx = 0;
    int64_t previous_tx = 0;
    if (size_t at = ut.previous_user_state.index_of(*previous_key); at != PreviousUserState::npos) {
      const TrafficStateEntry& previous = ut.previous_user_state.item(at).second;
      previous_rx = previous.rx;
      previous_tx = previous.tx;
      ut.consume(at);
    }
    delta = compute_protocol_delta(proto, current_rx, current_tx, previous_tx, previous_rx);
  } else if (own.began_after_own_key || counts_from_zero(ctx, proto, bucket)) {
    delta = compute_protocol_delta(proto, current_rx, current_tx, 0, 0);
  }

  if (delta.delta_rx > 0 || delta.delta_tx > 0) {
    TickUser& user = *ut.user;
    ut.user_total_rx_delta = saturating_add(ut.user_total_rx_delta, delta.delta_rx);
    ut.user_total_tx_delta = saturating_add(ut.user_total_tx_delta, delta.delta_tx);
    user.download_bytes = saturating_add(user.download_bytes.value_or(0), delta.delta_rx);
    user.upload_bytes = saturating_add(user.upload_bytes.value_or(0), delta.delta_tx);
    ctx.user_row_writes.add_traffic(user, delta.delta_rx, delta.delta_tx);
    ctx.traffic_changed = true;
    if (auto node_key = node_key_of(actual_server_id))
      add_node_traffic(ctx, ut, *node_key, delta.delta_rx, delta.delta_tx);
  }

  const size_t at =
      ut.user_state.put(stable_key, {current_tx, current_rx, timeutil::now(), actual_server_id});
  ut.written_readings.insert(at);
  ctx.state_file_needs_save = true;
}

}  // namespace

std::optional<std::string> node_key_of(const std::string& server_id) {
  if (server_id.find("node_") == std::string::npos) return std::nullopt;
  return server_id.substr(0, server_id.find('|'));
}

void add_node_traffic(TickContext& ctx, UserTick& ut, const std::string& node_key, int64_t delta_rx,
                      int64_t delta_tx) {
  struct Addition {
    TrafficUndo& undo;
    const std::string& node_key;
    int64_t rx;
    int64_t tx;
  } addition{ctx.traffic_undo, node_key, delta_rx, delta_tx};
  // One reference held: the function object needs no allocation of its own.
  core::with_node_traffic_state([&addition](Json& totals) {
    static const std::string kRx = "total_rx";
    static const std::string kTx = "total_tx";
    auto it = totals.find(addition.node_key);
    addition.undo.note_node_entry(addition.node_key, it != totals.end());
    if (it == totals.end() || !it->is_object()) {
      totals[addition.node_key] = Json{{kRx, 0}, {kTx, 0}};
      it = totals.find(addition.node_key);
    }
    Json& entry = *it;
    Json& rx = entry[kRx];
    rx = saturating_add(safe_int(rx), addition.rx);
    Json& tx = entry[kTx];
    tx = saturating_add(safe_int(tx), addition.tx);
  });
  ctx.node_state_file_needs_save = true;
  NodeDelta& added = ut.node_deltas[node_key];
  added.rx = saturating_add(added.rx, delta_rx);
  added.tx = saturating_add(added.tx, delta_tx);
}

bool server_offline(const std::string& server_id, const NodesMap& all_nodes_map) {
  if (server_id.rfind("node_", 0) != 0) return false;
  // Only the first WireGuard instance is taken off: an entry of another instance does not
  // belong to a node here.
  std::string nid_str = remove_all(remove_all(server_id, "|wg1"), "node_");
  if (nid_str.empty() || !pytext::isdecimal(nid_str)) return false;
  std::optional<int64_t> nid = pytext::to_int(nid_str);
  if (!nid) return false;
  auto node = all_nodes_map.find(*nid);
  if (node == all_nodes_map.end()) return false;
  if (node->second.status != "online") return true;
  std::optional<double> fail_ts = nodes::node_failure_time(node->second.endpoint);
  return fail_ts && timeutil::now() - *fail_ts < nodes::FAILURE_COOLDOWN;
}

void remove_unseen_entries(TickContext& ctx, UserTick& ut) {
  auto& readings = ut.user_state.readings;
  size_t kept = 0;
  for (size_t i = 0; i < readings.size(); ++i) {
    bool keep = ut.written_readings.contains(i);
    if (!keep) {
      TrafficStateEntry v = ensure_state_schema(readings[i]);
      keep = server_offline(v.server_id, ctx.all_nodes_map) ||
             !(timeutil::now() - v.last_seen > STATE_ENTRY_MAX_AGE);
    }
    if (!keep) continue;
    if (kept != i) readings[kept] = std::move(readings[i]);
    ++kept;
  }
  if (kept != readings.size()) {
    readings.resize(kept);
    ctx.state_file_needs_save = true;
  }
  ut.written_readings.clear();
}

void apply_user_deltas(TickContext& ctx, UserTick& ut, const UserUsage* usage) {
  if (usage) {
    // The sessions' own stored readings first: a session that looks for one by likeness (a new
    // one, say) never takes the reading of another session that is still there.
    struct Step {
      BucketTexts texts;
      OwnReading own;
    };
    // Kept from turn to turn: most users have a session or two.
    thread_local std::vector<Step> steps;
    steps.clear();
    for (const auto& [stable_key, bucket] : *usage) {
      Step& step = steps.emplace_back();
      step.texts = {protocol_family_text(bucket.proto), clean_text(bucket.server_id)};
      step.own = own_previous_reading(ctx, ut, stable_key, bucket, step.texts);
    }
    size_t at = 0;
    for (const auto& [stable_key, bucket] : *usage) {
      const Step& step = steps[at++];
      apply_session(ctx, ut, stable_key, bucket, step.own, step.texts);
    }
  }
  remove_unseen_entries(ctx, ut);
  // The turn's state is stored and not read again: it moves into the map, and what the map held
  // (the entry as the turn found it) comes out in its place.
  core::with_traffic_state_map([&](core::TrafficStateMap& state) {
    core::UserReadings* entry = state.find_at(ut.state_place, ut.username);
    std::swap(entry ? *entry : state[ut.username], ut.user_state);
  });
  if (ut.user_total_rx_delta > 0 || ut.user_total_tx_delta > 0) {
    // What a failed tick puts back: the entry that was replaced, moved rather than copied; none
    // when the tick made it.
    std::optional<core::UserReadings> replaced;
    if (ut.pre_tick_other) {
      replaced.emplace().other = std::move(ut.pre_tick_other);
    } else if (ut.had_state_entry) {
      replaced = std::move(ut.user_state);
    }
    ctx.traffic_undo.keep_user(ut.username, std::move(replaced), std::move(ut.node_deltas));
  }
  ut.user_state = {};
}

}  // namespace tarvo::traffic
