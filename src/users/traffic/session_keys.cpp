#include "users/traffic/session_keys.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <optional>

#include "base/crypto.hpp"
#include "base/pytext.hpp"

namespace tarvo::traffic {

namespace {

// The cleaned identifiers of a record that the identity is chosen from, as views into the
// record where its texts are clean already (the usual case), else into `spill`. Neither copied
// nor moved, so that the views stay valid.
struct Fields {
  std::string_view uname;
  std::string_view server_id;  // normalised
  std::string_view proto;      // family
  std::string_view sid;
  std::string_view v_ip;
  std::string_view ip;
  std::string_view real_ip;
  std::string_view interface;
  std::string_view peer_key;
  std::string_view public_key;
  std::string_view management_port;
  // What tells the session apart from the user's next one on the same address (the tag of
  // session_keys.hpp).
  std::string_view tag;
  std::array<std::string, 13> spill;

  Fields() = default;
  Fields(const Fields&) = delete;
  Fields& operator=(const Fields&) = delete;
};

// The families that are their own family.
constexpr std::array<std::string_view, 5> kFamilies = {"wg", "l2tp", "cisco", "openvpn", "singbox"};

std::string_view family_of(std::string_view protocol, std::string& spill) {
  for (std::string_view family : kFamilies)
    if (protocol == family) return family;
  spill = protocol_family_text(protocol);
  return spill;
}

// The normalised server id: the cleaned id, "main" when empty; for WireGuard followed by "|"
// and the instance's text ("" when the instance is not truthy), "wg1" when that is empty.
std::string_view server_of_text(std::string_view cleaned_id, std::string_view proto,
                                std::string_view instance, std::string& spill) {
  if (cleaned_id.empty()) cleaned_id = "main";
  if (proto != "wg") return cleaned_id;
  std::string_view name = instance.empty() ? std::string_view("wg1") : instance;
  std::string out;
  out.reserve(cleaned_id.size() + 1 + name.size());
  out.append(cleaned_id).append(1, '|').append(name);
  spill = std::move(out);
  return spill;
}

// The same with the instance as a reader gave it.
std::string_view server_of(std::string_view cleaned_id, std::string_view proto,
                           const Json& instance, std::string& spill) {
  std::string instance_text;
  if (pytext::truthy(instance))
    instance_text = instance.is_string() ? instance.get<std::string>() : pytext::str(instance);
  return server_of_text(cleaned_id, proto, instance_text, spill);
}

void fill_fields(const SessionRecord& sess, Fields& f) {
  enum Slot {
    kUname,
    kServer,
    kServerId,
    kProto,
    kSid,
    kVip,
    kIp,
    kRealIp,
    kIface,
    kPeer,
    kPub,
    kPort,
    kTag
  };
  std::array<std::string, 13>& s = f.spill;
  f.uname = clean_view(sess.username, s[kUname]);
  f.proto = family_of(sess.protocol, s[kProto]);
  f.server_id =
      server_of_text(clean_view(sess.server_id, s[kServerId]), f.proto, sess.instance, s[kServer]);
  f.sid = clean_view(sess.session_id, s[kSid]);
  f.v_ip = clean_view(sess.v_ip, s[kVip]);
  if (f.v_ip == "10.10.x.x") f.v_ip = {};
  f.ip = clean_view(sess.ip, s[kIp]);
  f.real_ip = clean_view(sess.real_ip, s[kRealIp]);
  f.interface = clean_view(sess.interface, s[kIface]);
  f.peer_key = clean_view(sess.peer_key, s[kPeer]);
  f.public_key = clean_view(sess.public_key, s[kPub]);
  std::string& port_spill = s[kPort];
  if (!sess.management_port.empty()) {
    f.management_port = clean_view(sess.management_port, port_spill);
  } else {
    f.management_port = clean_view(sess.mgmt_port, port_spill);
  }
  if (f.proto == "cisco") {
    f.tag = f.sid;
  } else if (f.proto == "openvpn" && f.server_id == "main") {
    // The main server's own reader gives the daemon's start, a whole second, or its "now" for a
    // start it does not know, with its fraction; a node's agent may be of another version.
    const std::optional<double>& at = sess.connected_at;
    if (at && *at > 0 && *at < 1e12 && std::floor(*at) == *at)
      f.tag = s[kTag] = std::to_string(static_cast<int64_t>(*at));
  }
}

std::string_view first_non_empty(std::initializer_list<std::string_view> candidates) {
  for (std::string_view c : candidates)
    if (!c.empty()) return c;
  return {};
}

// The strong and medium identity of the fields; `hashed` holds the strong one when it is a
// hash of the other fields.
struct Identity {
  std::string_view strong;
  std::string_view medium;
  std::string hashed;
};

void identity_of(const Fields& f, Identity& id) {
  std::string_view p = f.proto;
  if (p == "openvpn") {
    id.strong = first_non_empty({f.v_ip, f.sid, f.real_ip, f.ip, f.management_port});
    id.medium = first_non_empty({f.sid, f.real_ip, f.ip, f.v_ip, f.management_port});
  } else if (p == "l2tp") {
    id.strong = first_non_empty({f.v_ip, f.ip, f.interface, f.sid});
    id.medium = first_non_empty({f.ip, f.interface, f.sid, f.v_ip});
  } else if (p == "cisco") {
    id.strong = first_non_empty({f.v_ip, f.sid, f.ip});
    id.medium = first_non_empty({f.sid, f.ip, f.v_ip});
  } else if (p == "wg") {
    id.strong = first_non_empty({f.peer_key, f.public_key, f.sid, f.v_ip, f.ip});
    id.medium = first_non_empty({f.sid, f.v_ip, f.ip, f.peer_key, f.public_key});
  } else if (p == "singbox") {
    id.strong = first_non_empty({f.sid, f.ip, f.v_ip});
    id.medium = first_non_empty({f.sid, f.ip, f.v_ip});
  } else {
    id.strong = first_non_empty({f.sid, f.v_ip, f.ip});
    id.medium = first_non_empty({f.v_ip, f.ip, f.sid});
  }
  if (id.strong.empty()) {
    std::string joined;
    bool first = true;
    for (std::string_view part :
         {f.uname, f.server_id, f.proto, f.interface, f.management_port, f.real_ip, f.ip}) {
      if (!first) joined += '|';
      joined += part;
      first = false;
    }
    id.hashed = short_hash(joined);
    id.strong = id.hashed;
  }
  if (id.medium.empty()) id.medium = id.strong;
}

// "<user>|<server>|<family>" followed by "|<last>" when `last` is given, and then by "@<tag>"
// when `tag` is not empty, in one allocation (from the room `out` was made with).
template <class Text = std::string>
Text key_text(const Fields& f, const std::string_view* last, Text out = {},
              std::string_view tag = {}) {
  out.reserve(f.uname.size() + f.server_id.size() + f.proto.size() + 2 +
              (last ? last->size() + 1 : 0) + (tag.empty() ? 0 : tag.size() + 1));
  out.append(f.uname).append(1, '|').append(f.server_id).append(1, '|').append(f.proto);
  if (last) out.append(1, '|').append(*last);
  if (!tag.empty()) out.append(1, '@').append(tag);
  return out;
}

// The session's tag, none where the strong identity is the tag itself.
std::string_view tag_of(const Fields& f, const Identity& id) {
  return f.tag == id.strong ? std::string_view() : f.tag;
}

// The state key: "<user>|<server>|<family>|<strong>", followed by "@<tag>" when the session has
// a tag.
template <class Text = std::string>
Text state_key_of(const Fields& f, const Identity& id, Text out = {}) {
  return key_text(f, &id.strong, std::move(out), tag_of(f, id));
}

template <class Text = std::string>
Text group_key_of(const Fields& f, Text out = {}) {
  return f.proto == "singbox" ? key_text(f, &f.sid, std::move(out))
                              : key_text(f, nullptr, std::move(out));
}

// The aliases share their prefix, so they sort as their last fields do: those are sorted and
// made unique first, and each alias text is built once.
AliasList aliases_of(const Fields& f, const Identity& id) {
  std::array<std::string_view, 11> values;
  size_t n = 0;
  // The state key's last field, its tag included.
  std::string tagged;
  if (std::string_view tag = tag_of(f, id); !tag.empty())
    tagged.append(id.strong).append(1, '@').append(tag);
  for (std::string_view value :
       {f.sid, f.v_ip, f.ip, id.strong, id.medium, f.interface, f.real_ip, f.peer_key, f.public_key,
        f.management_port, std::string_view(tagged)})
    if (!value.empty()) values[n++] = value;
  std::sort(values.begin(), values.begin() + n);
  auto last = std::unique(values.begin(), values.begin() + n);
  AliasList out;
  out.reserve(static_cast<size_t>(last - values.begin()));
  for (auto it = values.begin(); it != last; ++it) out.push_back(key_text(f, &*it));
  return out;
}

}  // namespace

std::string short_hash(std::string_view text) {
  static const std::string kZeros = "000000000000";
  if (!pytext::is_utf8(text)) return kZeros;
  try {
    return crypto::sha1_hex(text).substr(0, 12);
  } catch (const std::exception&) {
    return kZeros;
  }
}

std::string normalize_server_id(const Json& server_id, std::string_view proto,
                                const Json& instance_name) {
  std::string cleaned = clean_value(server_id);
  std::string spill;
  return std::string(server_of(cleaned, proto, instance_name, spill));
}

IdentityParts build_identity_parts(const SessionRecord& sess) {
  Fields f;
  fill_fields(sess, f);
  Identity id;
  identity_of(f, id);
  return {std::string(f.uname),   std::string(f.server_id), std::string(f.proto),
          std::string(f.sid),     std::string(f.v_ip),      std::string(f.ip),
          std::string(id.strong), std::string(id.medium),   std::string(tag_of(f, id))};
}

const std::string& RecordGroupKey::get() const {
  if (owner_) {
    text_ = session_group_key(*owner_);
    owner_ = nullptr;
  }
  return text_;
}

std::string session_group_key(const SessionRecord& sess) {
  Fields f;
  fill_fields(sess, f);
  return group_key_of(f);
}

std::string stable_session_key(const SessionRecord& sess) {
  Fields f;
  fill_fields(sess, f);
  Identity id;
  identity_of(f, id);
  return state_key_of(f, id);
}

AliasList build_aliases(const SessionRecord& sess) {
  Fields f;
  fill_fields(sess, f);
  Identity id;
  identity_of(f, id);
  return aliases_of(f, id);
}

SessionKeys session_keys(const SessionRecord& sess) {
  Fields f;
  fill_fields(sess, f);
  Identity id;
  identity_of(f, id);
  return {state_key_of(f, id),  group_key_of(f),          aliases_of(f, id),
          std::string(f.uname), std::string(f.server_id), std::string(f.proto)};
}

SessionKeys session_keys_without_aliases(const SessionRecord& sess) {
  Fields f;
  fill_fields(sess, f);
  Identity id;
  identity_of(f, id);
  return {state_key_of(f, id),  group_key_of(f),          {},
          std::string(f.uname), std::string(f.server_id), std::string(f.proto)};
}

std::string session_end_key(std::string_view group_key, std::string_view end_id) {
  std::string key;
  key.reserve(group_key.size() + end_id.size() + 7);
  key.append(group_key).append("|ended#").append(end_id);
  return key;
}

bool is_session_end_key(std::string_view key) {
  const size_t mark = key.rfind("|ended#");
  // The mark stands after the user, server and family fields.
  return mark != std::string_view::npos &&
         std::count(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(mark), '|') >= 2;
}

MergeKeys session_merge_keys(const SessionRecord& sess, std::pmr::memory_resource* room,
                             std::pmr::memory_resource* key_room) {
  Fields f;
  fill_fields(sess, f);
  Identity id;
  identity_of(f, id);
  return {state_key_of(f, id, std::pmr::string(key_room)), group_key_of(f, std::pmr::string(room)),
          std::string(f.uname), std::string(f.server_id), std::string(f.proto)};
}

}  // namespace tarvo::traffic
