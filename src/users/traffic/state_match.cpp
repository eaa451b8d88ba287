#include "users/traffic/state_match.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "users/traffic/session_keys.hpp"

namespace tarvo::traffic {

namespace {

double last_seen_of(const Json& v) {
  if (!pytext::truthy(v)) return 0;
  if (v.is_boolean()) return 1;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return pytext::to_float(v.get_ref<const std::string&>()).value_or(0);
  return 0;
}

const Json& member(const Json& item, const char* key) {
  static const Json null = nullptr;
  auto it = item.find(key);
  return it == item.end() ? null : *it;
}

// a - b, held at the int64 range (hand-edited state may hold any counter).
int64_t growth(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return std::numeric_limits<int64_t>::max();
  return out;
}

struct Candidate {
  size_t at;
  int score;
  double last_seen;
};

}  // namespace

Json TrafficStateEntry::to_json() const {
  Json out = Json::object();
  out["rx"] = rx;
  out["tx"] = tx;
  out["last_seen"] = last_seen;
  out["server_id"] = server_id;
  return out;
}

TrafficStateEntry ensure_state_schema(const Json& item) {
  if (!item.is_object()) return {};
  return {safe_int(member(item, "rx")), safe_int(member(item, "tx")),
          last_seen_of(member(item, "last_seen")), clean_value(member(item, "server_id"))};
}

TrafficStateEntry ensure_state_schema(const core::StoredReading& stored) {
  if (stored.other) return ensure_state_schema(*stored.other);
  const core::SessionReading& r = stored.reading;
  return {r.rx, r.tx, r.last_seen, clean_text(r.server_id)};
}

std::optional<StateKeyParts> split_state_key_text(std::string_view key) {
  std::string_view fields[3];
  for (std::string_view& field : fields) {
    size_t bar = key.find('|');
    if (bar == std::string_view::npos) return std::nullopt;
    field = key.substr(0, bar);
    key.remove_prefix(bar + 1);
  }
  return StateKeyParts{std::string(fields[0]), std::string(fields[1]), std::string(fields[2]),
                       std::string(key)};
}

std::optional<StateKeyParts> split_state_key(const Json& key) {
  if (!pytext::truthy(key)) return std::nullopt;
  if (key.is_string()) return split_state_key_text(key.get_ref<const std::string&>());
  return split_state_key_text(pytext::str(key));
}

void PreviousReadings::assign(const core::UserReadings& user) {
  items_.clear();
  // Room first: a server id may be viewed in its item's own spill.
  items_.reserve(user.readings.size());
  for (const core::StoredReading& stored : user.readings) {
    PreviousReading& item = items_.emplace_back();
    item.key = stored.key;
    if (stored.other) {
      TrafficStateEntry entry = ensure_state_schema(*stored.other);
      item.rx = entry.rx;
      item.tx = entry.tx;
      item.last_seen = entry.last_seen;
      item.spill = std::move(entry.server_id);
      item.server_id = item.spill;
      continue;
    }
    const core::SessionReading& r = stored.reading;
    item.rx = r.rx;
    item.tx = r.tx;
    item.last_seen = r.last_seen;
    item.server_id = clean_view(r.server_id, item.spill);
  }
  index();
}

void PreviousReadings::index() {
  // An empty index is left as it is: clearing costs its whole bucket array.
  if (!index_.empty()) index_.clear();
  if (items_.size() <= kLinearLimit) return;
  // The first of equal keys, as a search in order finds it.
  for (size_t at = 0; at < items_.size(); ++at) index_.try_emplace(items_[at].key, at);
}

size_t PreviousReadings::index_of(std::string_view key) const {
  if (items_.size() > kLinearLimit) {
    auto it = index_.find(key);
    return it == index_.end() ? npos : it->second;
  }
  for (size_t at = 0; at < items_.size(); ++at)
    if (items_[at].key == key) return at;
  return npos;
}

namespace {

// Whether `key` is a state key of the group `group_key` (its first three fields), and its
// identity (the text after the third "|").
bool in_group(std::string_view key, std::string_view group_key, std::string_view& identity) {
  size_t end = 0;
  for (int field = 0; field < 3; ++field) {
    end = key.find('|', field == 0 ? 0 : end + 1);
    if (end == std::string_view::npos) return false;
  }
  if (key.substr(0, end) != group_key) return false;
  identity = key.substr(end + 1);
  return true;
}

}  // namespace

size_t fuzzy_previous_at(const PreviousReadings& previous, std::string_view group_key,
                         const PositionSet& consumed, const SessionRecord* sess) {
  const double now_local = timeutil::now();
  std::string server_id;
  std::vector<std::string> preferred_vals;
  // The families whose state keys carry a tag (session_keys.hpp).
  const bool tags_sessions = group_key.ends_with("|openvpn") || group_key.ends_with("|cisco");
  if (sess) {
    IdentityParts parts = build_identity_parts(*sess);
    server_id = parts.server_id;
    for (std::string* v : {&parts.sid, &parts.v_ip, &parts.ip, &parts.strong, &parts.medium})
      if (!v->empty()) preferred_vals.push_back(std::move(*v));
    for (std::string_view v :
         {std::string_view(sess->interface), std::string_view(sess->real_ip),
          std::string_view(sess->peer_key), std::string_view(sess->public_key)}) {
      std::string cleaned = clean_text(v);
      if (!cleaned.empty()) preferred_vals.push_back(std::move(cleaned));
    }
  }

  std::vector<Candidate> candidates;
  std::string spill;
  for (size_t at = 0; at < previous.size(); ++at) {
    if (consumed.contains(at)) continue;
    const PreviousReading& entry = previous[at];
    std::string_view identity;
    if (!in_group(entry.key, group_key, identity)) continue;
    // The final reading of a session that ended is no live session's, and a reading under a
    // tagged key is the session's of that tag alone (it finds it under its own key).
    if (identity.starts_with("ended#")) continue;
    if (tags_sessions && identity.find('@') != std::string_view::npos) continue;
    const double last_seen = entry.last_seen;
    if (last_seen == 0) continue;
    const double age = now_local - last_seen;
    if (age > FUZZY_MAX_AGE) continue;
    int score = 0;
    if (std::find(preferred_vals.begin(), preferred_vals.end(), identity) != preferred_vals.end())
      score += FUZZY_IDENTITY_BONUS;
    if (age < 30)
      score += 30;
    else if (age < 60)
      score += 20;
    else if (age < 120)
      score += 10;
    std::string_view old_server_id = clean_view(entry.server_id, spill);
    if (!old_server_id.empty() && !server_id.empty() && old_server_id == server_id)
      score += FUZZY_SERVER_BONUS;
    candidates.push_back({at, score, last_seen});
  }
  if (candidates.empty()) return PreviousReadings::npos;
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) {
                     if (a.score != b.score) return a.score > b.score;
                     return a.last_seen > b.last_seen;
                   });
  if (candidates.size() == 1 || candidates[0].score >= candidates[1].score + FUZZY_MARGIN)
    return candidates[0].at;
  return PreviousReadings::npos;
}

ProtocolDelta compute_protocol_delta(std::string_view proto, int64_t current_rx, int64_t current_tx,
                                     int64_t prev_rx, int64_t prev_tx) {
  const bool rx_reset = current_rx < prev_rx;
  const bool tx_reset = current_tx < prev_tx;
  ProtocolDelta out{rx_reset ? 0 : growth(current_rx, prev_rx),
                    tx_reset ? 0 : growth(current_tx, prev_tx)};
  // A WireGuard peer's counters go down only when the peer is made again (taken off and added
  // back, its interface restarted): both started at zero since and count whole.
  if (proto == "wg" && (rx_reset || tx_reset)) out = {current_rx, current_tx};
  if (proto == "l2tp" && (rx_reset || tx_reset)) out = {};
  out.delta_rx = std::max<int64_t>(out.delta_rx, 0);
  out.delta_tx = std::max<int64_t>(out.delta_tx, 0);
  return out;
}

}  // namespace tarvo::traffic
