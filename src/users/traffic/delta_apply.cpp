#include "users/traffic/delta_apply.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>
#include <vector>

#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "core/traffic_state.hpp"
#include "nodes/failure_cache.hpp"
#include "users/traffic/session_keys.hpp"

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

// The start of the last reading that reached the session's server: a node's own (earlier than
// the last reading when the panel could not read the node since), else the last reading's.
std::optional<double> server_last_reading(const TickContext& ctx, const std::string& server_id) {
  if (!ctx.previous_reading) return std::nullopt;
  if (std::optional<std::string> node = node_key_of(server_id)) {
    auto at = ctx.server_readings.find(*node);
    if (at != ctx.server_readings.end()) return std::min(at->second, *ctx.previous_reading);
  }
  return ctx.previous_reading;
}

// A session without an earlier reading counts from zero when it began after the last reading
// that reached its server, this run's or the stored one of an earlier run (give or take
// NEW_SESSION_SLACK, as some readers give the start to the minute): its counters started at zero
// since. Before the first reading of an installation a session may have moved bytes that nobody
// can tell, and the counters of a WireGuard peer and of a sing-box user's usage run on across
// connections: those only set a baseline.
bool counts_from_zero(const TickContext& ctx, const std::string& proto,
                      const std::string& server_id, const UsageBucket& bucket,
                      double slack = NEW_SESSION_SLACK) {
  if (!ctx.previous_reading || proto == "wg" || !bucket.sample) return false;
  if (bucket.sample->usage_only()) return false;
  std::optional<double> start = started_at(*bucket.sample);
  std::optional<double> last = server_last_reading(ctx, server_id);
  return start && last && *start >= *last - slack;
}

// A session that began after the last reading of its server was never read: no stored reading
// of another session of the user is taken for its own (the user's session that ended while the
// panel was down would else pass its counters for the new one's).
bool began_after_reading(const TickContext& ctx, const std::string& proto,
                         const std::string& server_id, const UsageBucket& bucket) {
  return counts_from_zero(ctx, proto, server_id, bucket, 0);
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

// Whether `key` is `state_key` without its tag: the form an earlier version stored it in.
bool is_untagged_form(std::string_view key, std::string_view state_key) {
  return state_key.size() > key.size() + 1 && state_key.starts_with(key) &&
         state_key[key.size()] == '@' && !is_session_end_key(key);
}

// The stored reading that a session goes on from, found under its own key or one of its aliases
// (its own key first, so it need not join the aliases).
struct OwnReading {
  // Its place among the readings the step found: under the session's state key or one of its
  // bucket's aliases.
  size_t at = PreviousReadings::npos;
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

// One user's step over its entry, which it changes where the traffic state keeps it.
struct UserStep {
  TickContext& ctx;
  UserTick& ut;
  const UserUsage* usage;
  core::UserReadings* entry = nullptr;
  // The readings as the step found them.
  PreviousReadings& previous;
  // Readings of keys the entry did not have, appended once every session is applied, so that
  // the views of `previous` stay where they are until then.
  std::vector<core::StoredReading>& added;
};

// Keys passed over as another session's are taken all the same, so that no other session of the
// user goes on from them either.
OwnReading own_previous_reading(UserStep& step, std::string_view stable_key,
                                const UsageBucket& bucket, const BucketTexts& texts) {
  UserTick& ut = step.ut;
  OwnReading own;
  bool passed_over = false;
  const std::optional<double> start = own_start(step.ctx, texts.proto, texts.server_id, bucket);
  auto take = [&](std::string_view key) {
    const size_t at = step.previous.index_of(key);
    if (at == PreviousReadings::npos || ut.consumed(at)) return false;
    const PreviousReading& entry = step.previous[at];
    ut.consume(at);
    // A reading without its time (last_seen 0) tells nothing of when it was taken.
    if (start && entry.last_seen > 0 && *start > entry.last_seen) {
      passed_over = true;
      return false;
    }
    own.at = at;
    return true;
  };
  if (!take(stable_key)) {
    for (const std::string& alias : bucket.aliases)
      if (take(alias)) break;
  }
  // A reading under another of its keys taken since it began is its own.
  own.began_after_own_key = passed_over && own.at == PreviousReadings::npos;
  return own;
}

// Stores the session's new reading under its key: in place when the entry has the key, else
// after the entry's readings.
void store_reading(UserStep& step, std::string_view stable_key, core::SessionReading reading) {
  step.entry->other.reset();
  const size_t at = step.previous.index_of(stable_key);
  if (at != PreviousReadings::npos) {
    core::StoredReading& stored = step.entry->readings[at];
    // The key stays; the server id is mostly the same text, kept in its own room.
    stored.reading.rx = reading.rx;
    stored.reading.tx = reading.tx;
    stored.reading.last_seen = reading.last_seen;
    stored.reading.server_id.assign(reading.server_id);
    stored.other.reset();
    step.ut.written_readings.insert(at);
    return;
  }
  step.added.push_back({std::string(stable_key), std::move(reading), std::nullopt});
  step.ut.written_readings.insert(step.previous.size() + step.added.size() - 1);
}

// The reading of an ended session whose record tags it otherwise than its live readings did (an
// OpenVPN start that its hook took from the end less the duration, a second or two off; a Cisco
// record without the daemon's ID): the one unconsumed reading under its key with another tag
// that can be its own (an OpenVPN start within 2 s of the record's), none when there are more.
size_t otherwise_tagged_reading(const UserStep& step, const UsageBucket& bucket) {
  if (!bucket.sample) return PreviousReadings::npos;
  const IdentityParts parts = build_identity_parts(*bucket.sample);
  const bool by_start = parts.proto == "openvpn";
  if (parts.proto != "cisco" && !by_start) return PreviousReadings::npos;
  std::string_view untagged = bucket.own_key;
  if (!parts.tag.empty()) untagged.remove_suffix(std::min(untagged.size(), parts.tag.size() + 1));
  const std::optional<double>& start = bucket.sample->connected_at;
  size_t found = PreviousReadings::npos;
  for (size_t at = 0; at < step.previous.size(); ++at) {
    const std::string_view key = step.previous[at].key;
    if (step.ut.consumed(at) || !is_untagged_form(untagged, key)) continue;
    if (by_start) {
      const std::optional<double> tag = pytext::to_float(key.substr(untagged.size() + 1));
      if (!start || !tag || std::fabs(*tag - *start) > 2) continue;
    } else if (!parts.tag.empty()) {
      continue;  // a record with the daemon's ID is that session's alone
    }
    if (found != PreviousReadings::npos) return PreviousReadings::npos;
    found = at;
  }
  return found;
}

// The own reading of an ended session: none when its end key holds a reading already (its
// record was counted before and is given again: a replay), else the reading of its state key
// or one of its aliases, as a live session's, else the one of its key with another tag.
OwnReading ended_own_reading(UserStep& step, std::string_view end_key, const UsageBucket& bucket,
                             const BucketTexts& texts, bool& replay) {
  const size_t at = step.previous.index_of(end_key);
  replay = at != PreviousReadings::npos;
  if (replay) {
    step.ut.consume(at);
    return {};
  }
  OwnReading own = own_previous_reading(step, bucket.own_key, bucket, texts);
  if (own.at == PreviousReadings::npos && !own.began_after_own_key) {
    own.at = otherwise_tagged_reading(step, bucket);
    if (own.at != PreviousReadings::npos) step.ut.consume(own.at);
  }
  return own;
}

// Whether a session ended in this tick under `key`: a WireGuard peer taken off since the last
// reading and listed again, made anew.
bool remade_in_tick(const UserStep& step, std::string_view key) {
  for (const auto& [stable_key, bucket] : *step.usage)
    if (bucket.ended && bucket.own_key == key) return true;
  return false;
}

// Whether the session of a bucket without a stored reading began before the user's traffic was
// last reset (the memory of counted ends holds when). A WireGuard peer has no sessions: taken off
// by the reset it adds nothing without a reading, and made anew it counts from zero.
bool began_before_reset(const UserStep& step, const UsageBucket& bucket, std::string_view proto) {
  const std::shared_ptr<const CountedEnds>& memory = step.ctx.counted_memory;
  if (!memory || !bucket.sample || proto == "wg") return false;
  return memory->began_before_reset(step.ut.username, bucket.sample->connected_at);
}

// Whether a state key names one session alone: its last field carries the session's tag.
bool key_is_tagged(std::string_view key) {
  const size_t last = key.rfind('|');
  return last != std::string_view::npos && key.find('@', last) != std::string_view::npos;
}

// Notes the end of the session of an ended bucket for the memory of counted ends, under its own
// key and under the key of the reading it went on from (one of another form), once the tick has
// committed.
void note_counted(UserStep& step, const UsageBucket& bucket, const BucketTexts& texts,
                  std::string_view previous_key) {
  if (!bucket.sample) return;
  const SessionRecord& record = *bucket.sample;
  CountedEnd end{bucket.own_key,  record.connected_at, record.ended_at,
                 timeutil::now(), texts.proto == "wg", key_is_tagged(bucket.own_key)};
  if (!previous_key.empty() && previous_key != bucket.own_key &&
      !is_session_end_key(previous_key)) {
    CountedEnd other = end;
    other.key = std::string(previous_key);
    other.tagged = key_is_tagged(previous_key);
    step.ctx.counted_ends.push_back(std::move(other));
  }
  step.ctx.counted_ends.push_back(std::move(end));
}

// `own`: the session's own stored reading, taken before any session looked for one by likeness.
// `replay`: an ended session's record counted before, which adds nothing again.
void apply_session(UserStep& step, std::string_view stable_key, const UsageBucket& bucket,
                   const OwnReading& own, const BucketTexts& texts, bool replay = false) {
  TickContext& ctx = step.ctx;
  UserTick& ut = step.ut;
  if (replay) {
    // Kept while the record is given, so that it is never counted again.
    store_reading(step, stable_key,
                  {bucket.tx, bucket.rx, timeutil::now(), std::string(texts.server_id)});
    note_counted(step, bucket, texts, {});
    ctx.state_file_needs_save = true;
    return;
  }
  const std::string& proto = texts.proto;
  // The user's side: rx what the user downloaded. The stored entries keep the server's side
  // (their rx what the server received), as state files have always held them.
  int64_t current_rx = bucket.rx;
  int64_t current_tx = bucket.tx;
  const std::string& actual_server_id = texts.server_id;
  size_t previous_at = own.at;
  // A session that began after the last reading, or after the stored reading under its own key,
  // was never read: it takes no other session's reading by likeness. (A stored reading under its
  // own key taken since it began is its own: one read as it began during that reading's tick.)
  const bool never_read =
      own.began_after_own_key ||
      (proto != "wg" && began_after_reading(ctx, proto, actual_server_id, bucket));
  // An ended session's record names the keys of its live readings: it takes none by likeness.
  if (previous_at == PreviousReadings::npos && proto != "wg" && !never_read && !bucket.ended) {
    previous_at = fuzzy_previous_at(step.previous, bucket.group_key, ut.consumed_readings,
                                    bucket.sample.get());
  }

  ProtocolDelta delta;
  std::string_view previous_key;
  if (previous_at != PreviousReadings::npos) {
    // Read before any session of the user writes in place: a reading written was consumed
    // first, by its own session or the one that went on from it.
    const PreviousReading& previous = step.previous[previous_at];
    previous_key = previous.key;
    ut.consume(previous_at);
    // The session ended: its reading goes, and its final one is kept under the end key. A
    // reading of its own under its key without the tag (an earlier version's) goes too: it is
    // kept under the key with the tag from now on.
    if (bucket.ended || (previous_at == own.at && is_untagged_form(previous.key, stable_key)))
      ut.spent_readings.insert(previous_at);
    delta = compute_protocol_delta(proto, current_rx, current_tx, previous.tx, previous.rx);
  } else if (began_before_reset(step, bucket, proto)) {
    // The user's traffic was reset since the session began (the reset forgot its readings and
    // ended it): what it moved before counts nothing after, and it goes on from here.
  } else if ((bucket.ended && proto != "wg") || own.began_after_own_key ||
             counts_from_zero(ctx, proto, actual_server_id, bucket) ||
             (proto == "wg" && !bucket.ended && remade_in_tick(step, stable_key))) {
    // An ended session's record without a stored reading of its own was never counted (the
    // hooks that leave records are the panel's own): its daemon's final figures count whole,
    // whenever the panel last read its server. A WireGuard peer's counters run on from before
    // any reading the panel holds: its record without one adds nothing. A peer made anew since
    // its end in this tick starts from zero.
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

  store_reading(step, stable_key, {current_tx, current_rx, timeutil::now(), actual_server_id});
  // A peer taken off is made anew under its key with its counters at zero: it counts from there,
  // unless this tick lists it made anew already (it goes on from zero by itself).
  if (bucket.ended && proto == "wg" && !step.usage->find(bucket.own_key))
    store_reading(step, bucket.own_key, {0, 0, timeutil::now(), actual_server_id});
  if (bucket.ended) note_counted(step, bucket, texts, previous_key);
  ctx.state_file_needs_save = true;
}

// The sessions' own stored readings first: a session that looks for one by likeness (a new
// one, say) never takes the reading of another session that is still there.
// The sessions that ended go first: their own readings are theirs, and a session that took the
// key of one since (the address given again) counts from its own start.
void apply_sessions(UserStep& step) {
  struct Session {
    BucketTexts texts;
    OwnReading own;
    bool replay = false;
  };
  // Kept from turn to turn: most users have a session or two.
  thread_local std::vector<Session> sessions;
  sessions.clear();
  for (const bool ended : {true, false}) {
    for (const auto& [stable_key, bucket] : *step.usage) {
      if (bucket.ended != ended) continue;
      Session& session = sessions.emplace_back();
      session.texts = {protocol_family_text(bucket.proto), clean_text(bucket.server_id)};
      session.own = ended
                        ? ended_own_reading(step, stable_key, bucket, session.texts, session.replay)
                        : own_previous_reading(step, stable_key, bucket, session.texts);
    }
  }
  size_t at = 0;
  for (const bool ended : {true, false}) {
    for (const auto& [stable_key, bucket] : *step.usage) {
      if (bucket.ended != ended) continue;
      const Session& session = sessions[at++];
      apply_session(step, stable_key, bucket, session.own, session.texts, session.replay);
    }
  }
}

// The whole step under the state's lock: the entry found again at its place (one dropped by
// another writer since the head is made again, empty), noted for the undo as found, changed.
void run_step(UserStep& step, core::TrafficStateMap& state) {
  TickContext& ctx = step.ctx;
  UserTick& ut = step.ut;
  step.entry = state.find_at(ut.state_place, ut.username);
  const bool found = step.entry != nullptr;
  if (!found) {
    bool added = false;
    ut.state_place = state.place_or_add(ut.username, added);
    step.entry = state.find_at(ut.state_place, ut.username);
  }
  // What a failed tick puts back, noted before anything changes: the entry as the step found
  // it, a value that was no object as the head took it out; none when the tick made it.
  if (!found || !ut.had_state_entry) {
    ctx.traffic_undo.note_found(nullptr);
  } else if (ut.pre_tick_other) {
    ctx.traffic_undo.note_found(nullptr, std::move(ut.pre_tick_other));
    ut.pre_tick_other.reset();
  } else {
    ctx.traffic_undo.note_found(step.entry);
  }
  try {
    step.previous.assign(*step.entry);
    step.added.clear();
    if (step.usage) apply_sessions(step);
    if (!step.added.empty()) {
      auto& readings = step.entry->readings;
      readings.reserve(readings.size() + step.added.size());
      for (core::StoredReading& stored : step.added) readings.push_back(std::move(stored));
      step.added.clear();
    }
    remove_unseen_entries(ctx, ut, *step.entry);
  } catch (...) {
    // A step that stops half way has changed the entry: the failed tick puts it back whole.
    ctx.traffic_undo.keep_user(ut.username);
    throw;
  }
  if (ut.user_total_rx_delta > 0 || ut.user_total_tx_delta > 0)
    ctx.traffic_undo.keep_user(ut.username);
}

}  // namespace

std::optional<std::string> node_key_of(const std::string& server_id) {
  if (server_id.find("node_") == std::string::npos) return std::nullopt;
  return server_id.substr(0, server_id.find('|'));
}

void add_node_traffic(TickContext& ctx, UserTick& /*ut*/, const std::string& node_key,
                      int64_t delta_rx, int64_t delta_tx) {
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
  ctx.traffic_undo.note_node_traffic(node_key, delta_rx, delta_tx);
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

void remove_unseen_entries(TickContext& ctx, UserTick& ut, core::UserReadings& user_state) {
  auto& readings = user_state.readings;
  size_t kept = 0;
  std::string spill;
  for (size_t i = 0; i < readings.size(); ++i) {
    bool keep = ut.written_readings.contains(i);
    if (!keep && ut.spent_readings.contains(i)) {
      // The reading of a session that ended and was counted to its end, or one moved.
    } else if (!keep) {
      const core::StoredReading& stored = readings[i];
      double last_seen = stored.reading.last_seen;
      std::string_view server_id;
      std::optional<TrafficStateEntry> other;
      if (stored.other) {
        other = ensure_state_schema(*stored.other);
        last_seen = other->last_seen;
        server_id = other->server_id;
      } else {
        server_id = clean_view(stored.reading.server_id, spill);
      }
      keep = !(timeutil::now() - last_seen > STATE_ENTRY_MAX_AGE) ||
             server_offline(std::string(server_id), ctx.all_nodes_map);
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
  ut.spent_readings.clear();
}

void apply_user_deltas(TickContext& ctx, UserTick& ut, const UserUsage* usage) {
  // Kept from turn to turn, with their room.
  thread_local PreviousReadings previous;
  thread_local std::vector<core::StoredReading> added;
  UserStep step{ctx, ut, usage, nullptr, previous, added};
  // One reference held: the function object needs no allocation of its own. The node totals'
  // lock is taken inside this one (never the other way round).
  core::with_traffic_state_map([&step](core::TrafficStateMap& state) { run_step(step, state); });
}

}  // namespace tarvo::traffic
