#pragma once
// The stored readings of each session (the entries of the traffic state, user name -> state
// key -> entry) and how a session of this tick finds the entry it continues: by its own key, by
// one of its aliases, or (all families but WireGuard) by the clearly best-scored entry of the
// same group seen within the last 300 s; and the delta rule between two readings.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/traffic_state_map.hpp"
#include "users/traffic/session_record.hpp"

namespace tarvo::traffic {

// One session's counters as a tick last saw them, from the server's side of the tunnel.
struct TrafficStateEntry {
  int64_t rx = 0;         // what the server received: the user's upload
  int64_t tx = 0;         // what the server sent: the user's download
  double last_seen = 0;   // epoch seconds of that tick; 0: never seen
  std::string server_id;  // normalised server id, may be empty

  // {"rx", "tx", "last_seen", "server_id"}, as the state file holds it.
  Json to_json() const;
};

// The entry of any stored value: a value that is not an object gives the zero entry; otherwise
// rx and tx through safe_int, server_id through clean_value, and last_seen as a number (empty
// values 0, true 1, a numeric text its value). A last_seen that cannot be read as a number (a
// word, a list) also gives 0, so such an entry ages out instead of stopping every tick. Other
// members are dropped.
TrafficStateEntry ensure_state_schema(const Json& item);

// The same of a typed stored reading.
TrafficStateEntry ensure_state_schema(const core::StoredReading& stored);

// One stored reading as the matching sees it: its key and its values normalised as
// ensure_state_schema() gives them, the texts viewed where the reading is kept (or in `spill`).
struct PreviousReading {
  std::string_view key;
  int64_t rx = 0;
  int64_t tx = 0;
  double last_seen = 0;
  std::string_view server_id;
  std::string spill;  // the server id when it is no view of the stored one
};

// A user's readings as the tick's turn found them, in stored order, viewed in the entry (or the
// map) they were read from: valid while that is not changed, except that a reading written in
// place leaves its view stale (the turn has consumed it by then, and never reads it again).
class PreviousReadings {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);
  PreviousReadings() = default;
  PreviousReadings(const PreviousReadings&) = delete;
  PreviousReadings& operator=(const PreviousReadings&) = delete;

  void assign(const core::UserReadings& user);
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const PreviousReading& operator[](size_t at) const { return items_[at]; }
  size_t index_of(std::string_view key) const;

 private:
  // Up to this many readings are searched in order; a user with more has an index.
  static constexpr size_t kLinearLimit = 8;
  void index();

  std::vector<PreviousReading> items_;
  // Built for a user with more readings than are searched in order.
  std::unordered_map<std::string_view, size_t> index_;
};

// Positions among a user's readings: the first 64 held in one word, without an allocation.
class PositionSet {
 public:
  bool contains(size_t at) const {
    if (at < kWord) return (low_ >> at) & 1U;
    return at - kWord < high_.size() && high_[at - kWord];
  }
  void insert(size_t at) {
    if (at < kWord) {
      low_ |= uint64_t{1} << at;
      return;
    }
    if (high_.size() <= at - kWord) high_.resize(at - kWord + 1);
    high_[at - kWord] = true;
  }
  void clear() {
    low_ = 0;
    high_.clear();
  }

 private:
  static constexpr size_t kWord = 64;
  uint64_t low_ = 0;
  std::vector<bool> high_;
};

// The fields of a state key: user, server, family, identity. The text is split at its first
// three "|" only, so the identity keeps any further ones (a WireGuard key "u|main|wg1|wg|P"
// gives "u", "main", "wg1", "wg|P").
struct StateKeyParts {
  std::string user;
  std::string server;
  std::string family;
  std::string identity;
  bool operator==(const StateKeyParts&) const = default;
};
// Nothing when the text form of `key` holds fewer than three "|" (an empty value too).
std::optional<StateKeyParts> split_state_key(const Json& key);
std::optional<StateKeyParts> split_state_key_text(std::string_view key);

inline constexpr double FUZZY_MAX_AGE = 300;      // older entries are no candidates
inline constexpr int FUZZY_IDENTITY_BONUS = 100;  // identity field is one of the session's
inline constexpr int FUZZY_SERVER_BONUS = 20;     // same non-empty server id
inline constexpr int FUZZY_MARGIN = 20;           // best must beat the second by this much

// The scored search among the unconsumed readings (by position among `previous`) whose key has
// `group_key` as its first three fields and that were seen at most 300 s ago (by the process
// clock, read once), but the final readings of ended sessions and, for OpenVPN and Cisco, the
// readings under tagged keys (each a session's of its own); the place of the one chosen, npos
// for none. Score: 100 when the key's identity is one of the session's identifiers, 30/20/10 for
// an age below 30/60/120 s, 20 for an equal non-empty server id. The only candidate is returned
// whatever its score; of several, the best only when it scores at least 20 more than the second.
// `sess` null: the session has no identifiers (only the age counts).
size_t fuzzy_previous_at(const PreviousReadings& previous, std::string_view group_key,
                         const PositionSet& consumed, const SessionRecord* sess = nullptr);

struct ProtocolDelta {
  int64_t delta_rx = 0;
  int64_t delta_tx = 0;
};
// The growth of the counters, never below 0. A counter below its previous reading is a reset
// and adds nothing; for "l2tp" a reset of either counter makes both deltas 0, for "wg" (a peer
// made again, whose counters started at zero) both deltas the current counters, for every other
// family each direction stands alone.
ProtocolDelta compute_protocol_delta(std::string_view proto, int64_t current_rx, int64_t current_tx,
                                     int64_t prev_rx, int64_t prev_tx);

}  // namespace tarvo::traffic
