#pragma once
// A live VPN session as the traffic accounting sees it, and the value rules that every stage of
// the accounting applies to session fields and stored state.
//
// The session readers of the main server and the node agents give each connection as a loose
// JSON object (the raw session): keys may be missing, placeholders such as "N/A" stand for
// missing values, numbers may come as text. normalize_session turns one into a SessionRecord
// with cleaned identifiers, a protocol family and integer counters, read once; the raw session
// is kept as it came. All functions here are pure and never throw.
#include <array>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/pyjson.hpp"
#include "users/traffic/alias_list.hpp"
#include "users/traffic/raw_session.hpp"

namespace tarvo::traffic {

using Json = pyjson::Json;

// The seven texts readers write where they have no value (case-sensitive): "N/A", "n/a",
// "None", "null", "Remote", "localhost", "0.0.0.0".
bool is_placeholder(std::string_view text);

// An identifier as text: null gives ""; any other value its text form (Python str(): a text as
// it is, 42 -> "42", true -> "True", 1194.0 -> "1194.0"), stripped of surrounding white space;
// a placeholder gives "".
std::string clean_value(const Json& v);
// The same for a value that is text already.
std::string clean_text(std::string_view text);
// clean_text without a copy: a view into `text` when only a placeholder test is needed (no
// surrounding white space), else into `spill`, which then holds the cleaned text.
std::string_view clean_view(std::string_view text, std::string& spill);

// A counter as an integer. An empty value (null, false, 0, "", [] or {}) gives 0; true 1; an
// integer itself; a fractional number cut toward zero; a text as Python's int() reads it
// (surrounding white space, a sign, underscores between digits). Anything else (12.5 as text,
// 0x10, letters, blanks only, a non-finite number, a non-empty list or object, a value beyond
// 64 bits) gives `default_value`.
int64_t safe_int(const Json& v, int64_t default_value = 0);

// The protocol family of a reader's label, lower-cased and trimmed, first rule wins: "wg" for
// labels containing "wireguard" or beginning with "wg"; "l2tp" for "l2tp" or "ppp"; "cisco"
// for "cisco", "ocserv" or "anyconnect"; "openvpn" for "ovpn" or "openvpn"; "singbox" for
// "singbox"; else the label itself, "unknown" when it is empty. A family gives itself.
std::string protocol_family(const Json& proto);
std::string protocol_family_text(std::string_view proto);

struct SessionRecord;

// The group key of a record (see session_keys.hpp), built from the record when first read, as
// few readings need it; a copy builds it first.
class RecordGroupKey {
 public:
  RecordGroupKey() = default;
  RecordGroupKey(const RecordGroupKey& other) : text_(other.get()) {}
  RecordGroupKey& operator=(const RecordGroupKey& other) {
    if (this != &other) *this = other.get();
    return *this;
  }
  RecordGroupKey& operator=(std::string text) {
    text_ = std::move(text);
    owner_ = nullptr;
    return *this;
  }
  // The group key of `owner`, the record that holds this.
  void build_from(const SessionRecord& owner) {
    text_.clear();
    owner_ = &owner;
  }

  const std::string& get() const;
  operator const std::string&() const { return get(); }
  friend bool operator==(const RecordGroupKey& key, std::string_view text) {
    return key.get() == text;
  }

 private:
  mutable std::string text_;
  mutable const SessionRecord* owner_ = nullptr;
};

// One normalised session. The named members replace the raw session's keys of the same name;
// `raw` holds the raw session as it came, and every other key (inbound_tag, ...) is read from
// it; those the tick reads (mgmt_port, instance, connected_at, listed_at, is_active, usage_only,
// usage_exempt) are read into members of their own at once.
struct SessionRecord {
  // The long texts a reader gives (the WireGuard keys) and the state key, in the room of the
  // record's arena when it is made in one (make_record_in), so that they go with it at once; a
  // copy takes the heap's.
  using Text = std::pmr::string;

  SessionRecord() = default;
  explicit SessionRecord(std::pmr::memory_resource* room)
      : session_id(room), peer_key(room), public_key(room), unique_id(room) {}
  SessionRecord(const SessionRecord&) = default;
  SessionRecord(SessionRecord&&) = default;
  SessionRecord& operator=(const SessionRecord&) = default;
  SessionRecord& operator=(SessionRecord&&) = default;

  // Written by the merging step into every record with a user name, and built from the members
  // below when first read: they come first, so that a copy or a move of the record builds them
  // before those members move.
  SharedAliases aliases;  // the alias keys, shared with the usage bucket
  RecordGroupKey group_key;

  std::string username;   // empty: the session cannot be attributed
  std::string server_id;  // "main", "node_<id>", or empty
  std::string protocol;   // the protocol family
  Text session_id;
  std::string v_ip;  // "10.10.x.x" stays here; only the identity rules read it as empty
  std::string ip;
  std::string real_ip;
  std::string interface;
  Text peer_key;
  Text public_key;
  std::string management_port;  // cleaned management_port, or mgmt_port when that is empty
  int64_t bytes_received = 0;   // as the reader gave it: what the server received
  int64_t bytes_sent = 0;       // what the server sent
  // The counters as the user sees them, which the accounting adds to the user's download and
  // upload. Every reader and node agent reports the server's side of the tunnel, so what the
  // user downloads is what the server sent.
  int64_t download_bytes = 0;  // = bytes_sent
  int64_t upload_bytes = 0;    // = bytes_received
  std::string source;          // "local" (main server) or "node", unless the reader set another
  // The reader's flags by truth (is_active missing: true) and its connected_at as a number (a
  // number, or a text that reads as one), read once from the raw session.
  bool active = true;
  bool usage_only_flag = false;
  bool usage_exempt_flag = false;
  // A session that ended: its daemon's final figures at the disconnect (session end records),
  // counted once as its last reading and never listed as live. `end_id` names the record.
  bool ended = false;
  std::string end_id;
  double ended_at = 0;  // when it ended (epoch seconds), as its record says
  std::optional<double> connected_at;
  // When the reader took the listing that gives the session (epoch seconds, the listing's own
  // clock), where it says: a listing held for a while (a cached one) is older than the tick.
  std::optional<double> listed_at;
  // The raw instance's text when it is truthy (a text as it is, else its str()), else "".
  std::string instance;
  // The cleaned raw mgmt_port.
  std::string mgmt_port;
  RawSession raw;

  // Written by the merging step into every record with a user name.
  Text unique_id;  // the session state key
  // Written by the per-user activity test into every active record.
  std::optional<bool> is_ghost;

  // The raw session's value of `key`, null when it has none.
  Json get(std::string_view key) const { return raw[key]; }
  // The reader's is_active; a missing one counts as true.
  bool is_active() const { return active; }
  // The sing-box counting flags, read by truth.
  bool usage_only() const { return usage_only_flag; }
  bool usage_exempt() const { return usage_exempt_flag; }

  // The record as one JSON object: the raw session with the named members written over its
  // keys (new keys after the raw ones), then unique_id, aliases and group_key once set, then
  // is_ghost once set. What the session kill and the connection views take.
  Json to_json() const;
};

// Records of one tick are shared by the per-user lists and the usage buckets, as one object.
using SessionPtr = std::shared_ptr<SessionRecord>;

// The record of a raw session, or nothing when `sess` is not a JSON object. `source` is kept
// when non-empty, else "node" for a server id beginning with "node_" and "local" otherwise.
std::optional<SessionRecord> normalize_session(const Json& sess);
// The same, taking over the raw session instead of copying it.
std::optional<SessionRecord> normalize_session(Json&& sess);

// The raw keys a record reads, and the value of each as a reader gave it, for a reader that
// reads its own raw sessions (such as an agent's reply) straight into records: a text, or any
// other value (none: the key is missing or null).
enum RecordKey : unsigned {
  kUsernameKey,
  kServerIdKey,
  kProtocolKey,
  kSessionIdKey,
  kVipKey,
  kIpKey,
  kRealIpKey,
  kInterfaceKey,
  kPeerKeyKey,
  kPublicKeyKey,
  kManagementPortKey,
  kMgmtPortKey,
  kBytesReceivedKey,
  kBytesSentKey,
  kSourceKey,
  kIsActiveKey,
  kUsageOnlyKey,
  kUsageExemptKey,
  kConnectedAtKey,
  kInstanceKey,
  kListedAtKey,
  kRecordKeys
};
// The key's place, kRecordKeys for a key the record does not read.
RecordKey record_key(std::string_view key);
struct RecordField {
  bool present = false;
  bool is_text = false;
  std::string_view text;        // when is_text
  const Json* value = nullptr;  // otherwise (never null when present)
};
using RecordFields = std::array<RecordField, kRecordKeys>;
// The record of those values, holding `raw` as its raw session.
SessionRecord record_of_fields(const RecordFields& fields, RawSession raw);
// The same written into `out`, a record as default-constructed, in place.
void fill_record(const RecordFields& fields, RawSession raw, SessionRecord& out);

// True for a session that is dropped: no user name, or a negative counter.
bool should_ignore_session(const SessionRecord& sess);

}  // namespace tarvo::traffic
