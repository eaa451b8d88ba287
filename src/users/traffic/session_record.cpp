#include "users/traffic/session_record.hpp"

#include <array>
#include <cmath>
#include <initializer_list>
#include <limits>

#include "base/pytext.hpp"

namespace tarvo::traffic {

namespace {

// True when the text needs no stripping: its first and last bytes are ASCII and not white
// space (a non-ASCII end may be a white-space character of another script).
bool plainly_unpadded(std::string_view text) {
  auto plain = [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x80 && !pytext::is_space(u);
  };
  return plain(text.front()) && plain(text.back());
}

// The text without surrounding white space (Python's str.strip()).
std::string trimmed(std::string_view text) {
  if (text.empty()) return {};
  return plainly_unpadded(text) ? std::string(text) : pytext::strip(text);
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string text_of(const Json& v) {
  return v.is_string() ? v.get<std::string>() : pytext::str(v);
}

}  // namespace

bool is_placeholder(std::string_view text) {
  static constexpr std::array<std::string_view, 7> kPlaceholders = {
      "N/A", "n/a", "None", "null", "Remote", "localhost", "0.0.0.0"};
  for (std::string_view p : kPlaceholders)
    if (text == p) return true;
  return false;
}

std::string clean_text(std::string_view text) {
  std::string out = trimmed(text);
  if (is_placeholder(out)) out.clear();
  return out;
}

std::string_view clean_view(std::string_view text, std::string& spill) {
  if (text.empty()) return {};
  std::string_view out = text;
  if (!plainly_unpadded(text)) {
    spill = pytext::strip(text);
    out = spill;
  }
  return is_placeholder(out) ? std::string_view{} : out;
}

std::string clean_value(const Json& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return clean_text(v.get_ref<const std::string&>());
  return clean_text(pytext::str(v));
}

int64_t safe_int(const Json& v, int64_t default_value) {
  if (!pytext::truthy(v)) return 0;
  if (v.is_boolean()) return 1;
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? default_value
                                                                          : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Beyond the range of a signed 64-bit integer (2^63) the value cannot be held.
    if (!std::isfinite(d) || std::fabs(d) >= 9223372036854775808.0) return default_value;
    return static_cast<int64_t>(std::trunc(d));
  }
  if (v.is_string()) return pytext::to_int(v.get_ref<const std::string&>()).value_or(default_value);
  return default_value;
}

std::string protocol_family_text(std::string_view proto) {
  // A family gives itself: the later steps of a tick pass the families of their records.
  for (std::string_view family : {"wg", "l2tp", "cisco", "openvpn", "singbox", "unknown"})
    if (proto == family) return std::string(family);
  std::string p = pytext::lower(trimmed(proto));
  if (contains(p, "wireguard") || p.starts_with("wg")) return "wg";
  if (contains(p, "l2tp") || contains(p, "ppp")) return "l2tp";
  if (contains(p, "cisco") || contains(p, "ocserv") || contains(p, "anyconnect")) return "cisco";
  if (contains(p, "ovpn") || contains(p, "openvpn")) return "openvpn";
  if (contains(p, "singbox")) return "singbox";
  return p.empty() ? "unknown" : p;
}

std::string protocol_family(const Json& proto) {
  if (!pytext::truthy(proto)) return "unknown";
  return protocol_family_text(text_of(proto));
}

Json SessionRecord::to_json() const {
  Json out = raw.tree();
  out["username"] = username;
  out["server_id"] = server_id;
  out["protocol"] = protocol;
  out["session_id"] = session_id;
  out["v_ip"] = v_ip;
  out["ip"] = ip;
  out["real_ip"] = real_ip;
  out["interface"] = interface;
  out["peer_key"] = peer_key;
  out["public_key"] = public_key;
  out["management_port"] = management_port;
  out["bytes_received"] = bytes_received;
  out["bytes_sent"] = bytes_sent;
  out["source"] = source;
  if (!unique_id.empty()) {
    out["unique_id"] = unique_id;
    out["aliases"] = aliases.list();
    out["group_key"] = group_key.get();
  }
  if (is_ghost) out["is_ghost"] = *is_ghost;
  return out;
}

std::optional<SessionRecord> normalize_session(const Json& sess) {
  if (!sess.is_object()) return std::nullopt;
  return normalize_session(Json(sess));
}

namespace {

constexpr std::array<std::string_view, kRecordKeys> kRecordKeyNames = {
    "username",       "server_id",    "protocol",        "session_id",
    "v_ip",           "ip",           "real_ip",         "interface",
    "peer_key",       "public_key",   "management_port", "mgmt_port",
    "bytes_received", "bytes_sent",   "source",          "is_active",
    "usage_only",     "usage_exempt", "connected_at",    "instance",
    "listed_at"};

// The value rules over a field as its reader gave it.
bool truthy_field(const RecordField& f) {
  if (!f.present) return false;
  return f.is_text ? !f.text.empty() : pytext::truthy(*f.value);
}

std::string clean_field(const RecordField& f) {
  if (!f.present || (!f.is_text && f.value->is_null())) return {};
  return f.is_text ? clean_text(f.text) : clean_text(pytext::str(*f.value));
}

// clean_field written into `out`, in its own room, without a text between.
template <class Text>
void clean_into(Text& out, const RecordField& f) {
  if (!f.present || (!f.is_text && f.value->is_null())) {
    out.clear();
  } else if (f.is_text) {
    std::string spill;
    out.assign(clean_view(f.text, spill));
  } else {
    out.assign(clean_text(pytext::str(*f.value)));
  }
}

// The text form of a truthy field (a text as it is, else its str()), "" otherwise.
std::string text_of_truthy(const RecordField& f) {
  if (!truthy_field(f)) return {};
  return f.is_text ? std::string(f.text) : text_of(*f.value);
}

// A number, or a text that reads as one; nothing otherwise.
std::optional<double> number_field(const RecordField& f) {
  if (!f.present) return std::nullopt;
  if (f.is_text) return pytext::to_float(f.text);
  if (f.value->is_number()) return f.value->get<double>();
  return std::nullopt;
}

int64_t int_field(const RecordField& f) {
  if (!f.present) return 0;
  if (!f.is_text) return safe_int(*f.value);
  return f.text.empty() ? 0 : pytext::to_int(f.text).value_or(0);
}

}  // namespace

RecordKey record_key(std::string_view key) {
  // Only names of a record key's length and first letter are compared.
  static const auto kByLengthAndLetter = [] {
    std::array<std::array<uint32_t, 26>, 16> masks{};
    for (unsigned k = 0; k < kRecordKeys; ++k) {
      std::string_view name = kRecordKeyNames[k];
      masks[name.size()][name[0] - 'a'] |= 1u << k;
    }
    return masks;
  }();
  if (key.empty() || key.size() >= kByLengthAndLetter.size() || key[0] < 'a' || key[0] > 'z')
    return kRecordKeys;
  for (uint32_t mask = kByLengthAndLetter[key.size()][key[0] - 'a']; mask; mask &= mask - 1) {
    auto k = static_cast<unsigned>(__builtin_ctz(mask));
    if (key == kRecordKeyNames[k]) return static_cast<RecordKey>(k);
  }
  return kRecordKeys;
}

namespace {

// The family of a reader's label, remembered for the last few labels of the thread: a reader
// gives a handful of labels for thousands of sessions.
const std::string& family_of_label(const std::string& label) {
  struct Known {
    std::string label;
    std::string family;
  };
  thread_local std::array<Known, 4> known;
  thread_local size_t next = 0;
  for (const Known& k : known)
    if (!k.family.empty() && k.label == label) return k.family;
  Known& slot = known[next];
  next = (next + 1) % known.size();
  slot.label = label;
  slot.family = protocol_family_text(label);
  return slot.family;
}

}  // namespace

void fill_record(const RecordFields& f, RawSession raw, SessionRecord& ns) {
  ns.raw = std::move(raw);
  ns.username = clean_field(f[kUsernameKey]);
  ns.server_id = clean_field(f[kServerIdKey]);
  const std::string protocol = text_of_truthy(f[kProtocolKey]);
  ns.protocol = protocol.empty() ? std::string("unknown") : family_of_label(protocol);
  clean_into(ns.session_id, f[kSessionIdKey]);
  ns.v_ip = clean_field(f[kVipKey]);
  ns.ip = clean_field(f[kIpKey]);
  ns.real_ip = clean_field(f[kRealIpKey]);
  ns.interface = clean_field(f[kInterfaceKey]);
  clean_into(ns.peer_key, f[kPeerKeyKey]);
  clean_into(ns.public_key, f[kPublicKeyKey]);
  ns.mgmt_port = clean_field(f[kMgmtPortKey]);
  ns.management_port =
      truthy_field(f[kManagementPortKey]) ? clean_field(f[kManagementPortKey]) : ns.mgmt_port;
  ns.bytes_received = int_field(f[kBytesReceivedKey]);
  ns.bytes_sent = int_field(f[kBytesSentKey]);
  ns.download_bytes = ns.bytes_sent;
  ns.upload_bytes = ns.bytes_received;
  if (f[kIsActiveKey].present) ns.active = truthy_field(f[kIsActiveKey]);
  ns.usage_only_flag = truthy_field(f[kUsageOnlyKey]);
  ns.usage_exempt_flag = truthy_field(f[kUsageExemptKey]);
  ns.connected_at = number_field(f[kConnectedAtKey]);
  ns.listed_at = number_field(f[kListedAtKey]);
  ns.instance = text_of_truthy(f[kInstanceKey]);
  ns.source = text_of_truthy(f[kSourceKey]);
  if (ns.source.empty()) ns.source = ns.server_id.starts_with("node_") ? "node" : "local";
}

SessionRecord record_of_fields(const RecordFields& f, RawSession raw) {
  SessionRecord ns;
  fill_record(f, std::move(raw), ns);
  return ns;
}

std::optional<SessionRecord> normalize_session(Json&& sess) {
  if (!sess.is_object()) return std::nullopt;
  // The raw keys the record reads, found in one walk over the members (the first of a repeated
  // key, as a lookup finds it).
  RecordFields fields;
  for (const auto& [key, value] : sess.get_ref<const Json::object_t&>()) {
    RecordKey k = record_key(key);
    if (k == kRecordKeys || fields[k].present) continue;
    RecordField& field = fields[k];
    field.present = true;
    if (value.is_string()) {
      field.is_text = true;
      field.text = value.get_ref<const std::string&>();
    } else {
      field.value = &value;
    }
  }
  // The fields point into the tree's members, which stay in place as the tree moves.
  return record_of_fields(fields, RawSession(std::move(sess)));
}

bool should_ignore_session(const SessionRecord& sess) {
  if (clean_text(sess.username).empty()) return true;
  return sess.bytes_received < 0 || sess.bytes_sent < 0;
}

}  // namespace tarvo::traffic
