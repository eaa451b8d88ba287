#pragma once
// The identity of a live session across ticks and restarts: the session state key under which
// its counters are stored in the traffic state file, the group key of the user's sessions on one
// server and protocol family, and the aliases (every other key an earlier tick may have stored
// it under). The texts are stored, so their form is fixed to the byte:
//   state key  "<user>|<server>|<family>|<strong>" ("...|<strong>@<tag>" with a tag)
//   group key  "<user>|<server>|<family>" ("...|<session id>" for sing-box)
//   alias      "<user>|<server>|<family>|<value>"
// where <server> is the normalised server id ("main", "node_12"; for WireGuard with the
// instance: "main|wg1", "node_12|wg3"). The tag tells a session apart from the user's next one on
// the same address, which the daemons give again at once: for Cisco the daemon's own session ID,
// for OpenVPN on the main server the start (whole epoch seconds), as both the live readers and
// the disconnect hooks give them; other families have none, nor a session whose strong identity
// is the tag itself. A key stored without the tag (by an earlier version) is an alias of the
// session's. Every function here is pure and never throws.
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

#include "users/traffic/alias_list.hpp"
#include "users/traffic/session_record.hpp"

namespace tarvo::traffic {

// The first 12 lower-case hex digits of the SHA-1 of the text; "000000000000" for a text that
// is not UTF-8.
std::string short_hash(std::string_view text);

// The cleaned server id, "main" when empty; for the family "wg" followed by "|" and the text
// form of `instance_name` as it is (not cleaned), "wg1" when that is empty.
std::string normalize_server_id(const Json& server_id, std::string_view proto,
                                const Json& instance_name = nullptr);

// The identity of a session. `strong` and `medium` are never empty: each is the first
// non-empty of its family's candidates, `strong` falling back to a hash of the session's other
// fields and `medium` to `strong`. `v_ip` is empty when the reader gave "10.10.x.x".
struct IdentityParts {
  std::string uname;
  std::string server_id;  // normalised
  std::string proto;      // family
  std::string sid;
  std::string v_ip;
  std::string ip;
  std::string strong;
  std::string medium;
  std::string tag;  // empty: none
};
IdentityParts build_identity_parts(const SessionRecord& sess);

std::string session_group_key(const SessionRecord& sess);
std::string stable_session_key(const SessionRecord& sess);
// Never holds a key whose last field is empty; always holds the state key.
AliasList build_aliases(const SessionRecord& sess);

// The three of one record from one identity, and the parts they share.
struct SessionKeys {
  std::string state_key;
  std::string group_key;
  AliasList aliases;
  std::string uname;      // cleaned
  std::string server_id;  // normalised
  std::string proto;      // family
};
SessionKeys session_keys(const SessionRecord& sess);
// The same with `aliases` left empty, for a caller that builds them when they are read.
SessionKeys session_keys_without_aliases(const SessionRecord& sess);
// The same for the merging step: the state key made in `key_room` (the record's), the group key
// in `room`.
struct MergeKeys {
  std::pmr::string state_key;
  std::pmr::string group_key;
  std::string uname;      // cleaned
  std::string server_id;  // normalised
  std::string proto;      // family
};
// The key under which the final reading of an ended session is stored once it is counted:
// "<group key>|ended#<end id>". No live session has such a key, and none takes it by likeness.
std::string session_end_key(std::string_view group_key, std::string_view end_id);
// Whether a state key is such a key.
bool is_session_end_key(std::string_view key);

MergeKeys session_merge_keys(const SessionRecord& sess, std::pmr::memory_resource* room,
                             std::pmr::memory_resource* key_room);

}  // namespace tarvo::traffic
