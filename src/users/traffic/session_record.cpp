#include "users/traffic/session_record.hpp"

#include <array>
#include <cmath>
#include <initializer_list>
#include <limits>

#include "base/pytext.hpp"

namespace tarvo::traffic {

namespace {

const Json& null_json() {
  static const Json null = nullptr;
  return null;
}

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

const Json& SessionRecord::get(const char* key) const {
  if (!raw.is_object()) return null_json();
  const auto& members = raw.get_ref<const Json::object_t&>();
  auto it = members.find(std::string_view(key));
  return it == members.end() ? null_json() : it->second;
}

Json SessionRecord::to_json() const {
  Json out = raw;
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
    out["aliases"] = aliases;
    out["group_key"] = group_key;
  }
  if (is_ghost) out["is_ghost"] = *is_ghost;
  return out;
}

std::optional<SessionRecord> normalize_session(const Json& sess) {
  if (!sess.is_object()) return std::nullopt;
  return normalize_session(Json(sess));
}

std::optional<SessionRecord> normalize_session(Json&& sess) {
  if (!sess.is_object()) return std::nullopt;
  SessionRecord ns;
  ns.raw = std::move(sess);
  // The raw keys the record reads, found in one walk over the members (the first of a repeated
  // key, as a lookup finds it).
  enum Key {
    kUsername,
    kServerId,
    kProtocol,
    kSessionId,
    kVip,
    kIp,
    kRealIp,
    kInterface,
    kPeerKey,
    kPublicKey,
    kManagementPort,
    kMgmtPort,
    kBytesReceived,
    kBytesSent,
    kSource,
    kIsActive,
    kUsageOnly,
    kUsageExempt,
    kConnectedAt,
    kKeys
  };
  static constexpr std::array<std::string_view, kKeys> kNames = {
      "username",       "server_id",    "protocol",        "session_id",
      "v_ip",           "ip",           "real_ip",         "interface",
      "peer_key",       "public_key",   "management_port", "mgmt_port",
      "bytes_received", "bytes_sent",   "source",          "is_active",
      "usage_only",     "usage_exempt", "connected_at"};
  std::array<const Json*, kKeys> found{};
  for (const auto& [key, value] : ns.raw.get_ref<const Json::object_t&>()) {
    for (size_t k = 0; k < kKeys; ++k) {
      if (key.size() == kNames[k].size() && !found[k] && key == kNames[k]) {
        found[k] = &value;
        break;
      }
    }
  }
  auto field = [&](Key key) -> const Json& { return found[key] ? *found[key] : null_json(); };
  ns.username = clean_value(field(kUsername));
  ns.server_id = clean_value(field(kServerId));
  ns.protocol = protocol_family(field(kProtocol));
  ns.session_id = clean_value(field(kSessionId));
  ns.v_ip = clean_value(field(kVip));
  ns.ip = clean_value(field(kIp));
  ns.real_ip = clean_value(field(kRealIp));
  ns.interface = clean_value(field(kInterface));
  ns.peer_key = clean_value(field(kPeerKey));
  ns.public_key = clean_value(field(kPublicKey));
  const Json& port = field(kManagementPort);
  ns.management_port = clean_value(pytext::truthy(port) ? port : field(kMgmtPort));
  ns.bytes_received = safe_int(field(kBytesReceived));
  ns.bytes_sent = safe_int(field(kBytesSent));
  ns.download_bytes = ns.bytes_sent;
  ns.upload_bytes = ns.bytes_received;
  if (found[kIsActive]) ns.active = pytext::truthy(*found[kIsActive]);
  ns.usage_only_flag = pytext::truthy(field(kUsageOnly));
  ns.usage_exempt_flag = pytext::truthy(field(kUsageExempt));
  const Json& connected_at = field(kConnectedAt);
  if (connected_at.is_number()) {
    ns.connected_at = connected_at.get<double>();
  } else if (connected_at.is_string()) {
    ns.connected_at = pytext::to_float(connected_at.get_ref<const std::string&>());
  }
  const Json& source = field(kSource);
  if (pytext::truthy(source))
    ns.source = text_of(source);
  else
    ns.source = ns.server_id.starts_with("node_") ? "node" : "local";
  return ns;
}

bool should_ignore_session(const SessionRecord& sess) {
  if (clean_text(sess.username).empty()) return true;
  return sess.bytes_received < 0 || sess.bytes_sent < 0;
}

}  // namespace tarvo::traffic
