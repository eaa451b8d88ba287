#pragma once
// Session records for the users of shared inbounds (inbounds that list several users), made
// from the movement of their per-user traffic counters: a user counts as active while the
// counters moved within the last 90 s. In activity mode the record stands for the user's
// presence and bytes; in usage-only mode it carries only the bytes (presence comes from the
// user's connection records).
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/pyjson.hpp"

namespace tarvo::singbox {

using Json = pyjson::Json;

// Seconds after the last movement of the counters during which a user still counts as active.
inline constexpr double SINGBOX_SHARED_ACTIVE_WINDOW = 90;

// User name -> the tag of the first shared inbound that lists the user, in the order the users
// were first found in the configuration.
class SharedUsers {
 public:
  // Adds the user unless already present.
  void add(const std::string& name, const std::string& tag);
  void erase(const std::string& name);
  bool contains(const std::string& name) const { return index_.count(name) != 0; }
  const std::string* tag_of(const std::string& name) const;
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

// Inbound tag -> the source addresses seen on its connections.
using IpsByTag = std::map<std::string, std::set<std::string>>;

// The users of inbounds with a non-empty tag and more than one user entry, minus every user
// that an inbound with a non-empty tag and exactly one entry lists. A null `cfg` gives none.
// Throws for a document of another shape ("inbounds" not a list, an inbound or user entry that
// is not an object).
SharedUsers singbox_shared_inbound_users(const Json* cfg);

// A byte counter of the connection list or the statistics reply as an integer: missing, null,
// false, 0 and "" are 0; numbers are truncated; text is read as Python's int() reads it. Throws
// std::runtime_error for anything else.
int64_t singbox_counter_value(const Json& value);

// A session record of the main server's sing-box server, as the traffic engine reads it.
Json singbox_session_record(const std::string& username, const std::string& ip,
                            int64_t bytes_received, int64_t bytes_sent, double connected_at,
                            const std::string& session_id, const Json& inbound_tag);

// The records of the shared users whose counters (stats_users: name -> {"uplink","downlink"})
// moved within the last 90 s (in usage-only mode also those in live_users), in the order of
// shared_users. Updates the activity state; the first call that sees a user only records its
// baseline. Returns at once, touching nothing, when shared_users or stats_users is empty.
// Throws for counters of another shape (the states already updated keep their new values).
std::vector<Json> singbox_shared_activity_sessions(const SharedUsers& shared_users,
                                                   const Json& stats_users,
                                                   const std::set<std::string>& live_users,
                                                   const IpsByTag& ips_by_tag, bool usage_only);

// Tests: forget every user's activity state.
void reset_singbox_shared_state();

}  // namespace tarvo::singbox
