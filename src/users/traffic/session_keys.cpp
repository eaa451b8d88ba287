#include "users/traffic/session_keys.hpp"

#include <algorithm>
#include <initializer_list>

#include "base/crypto.hpp"
#include "base/pytext.hpp"

namespace tarvo::traffic {

namespace {

// The cleaned identifiers of a record that the identity is chosen from.
struct Fields {
  std::string uname;
  std::string server_id;
  std::string proto;
  std::string sid;
  std::string v_ip;
  std::string ip;
  std::string real_ip;
  std::string interface;
  std::string peer_key;
  std::string public_key;
  std::string management_port;
};

Fields fields_of(const SessionRecord& sess) {
  Fields f;
  f.uname = clean_text(sess.username);
  f.proto = protocol_family_text(sess.protocol);
  f.server_id =
      normalize_server_id(Json(clean_text(sess.server_id)), f.proto, sess.get("instance"));
  f.sid = clean_text(sess.session_id);
  f.v_ip = clean_text(sess.v_ip);
  if (f.v_ip == "10.10.x.x") f.v_ip.clear();
  f.ip = clean_text(sess.ip);
  f.real_ip = clean_text(sess.real_ip);
  f.interface = clean_text(sess.interface);
  f.peer_key = clean_text(sess.peer_key);
  f.public_key = clean_text(sess.public_key);
  f.management_port = sess.management_port.empty() ? clean_value(sess.get("mgmt_port"))
                                                   : clean_text(sess.management_port);
  return f;
}

const std::string& first_non_empty(std::initializer_list<const std::string*> candidates) {
  static const std::string none;
  for (const std::string* c : candidates)
    if (!c->empty()) return *c;
  return none;
}

std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) out += '|';
    out += p;
    first = false;
  }
  return out;
}

IdentityParts identity_of(const Fields& f) {
  IdentityParts parts{f.uname, f.server_id, f.proto, f.sid, f.v_ip, f.ip, {}, {}};
  const std::string& p = f.proto;
  if (p == "openvpn") {
    parts.strong = first_non_empty({&f.v_ip, &f.sid, &f.real_ip, &f.ip, &f.management_port});
    parts.medium = first_non_empty({&f.sid, &f.real_ip, &f.ip, &f.v_ip, &f.management_port});
  } else if (p == "l2tp") {
    parts.strong = first_non_empty({&f.v_ip, &f.ip, &f.interface, &f.sid});
    parts.medium = first_non_empty({&f.ip, &f.interface, &f.sid, &f.v_ip});
  } else if (p == "cisco") {
    parts.strong = first_non_empty({&f.v_ip, &f.sid, &f.ip});
    parts.medium = first_non_empty({&f.sid, &f.ip, &f.v_ip});
  } else if (p == "wg") {
    parts.strong = first_non_empty({&f.peer_key, &f.public_key, &f.sid, &f.v_ip, &f.ip});
    parts.medium = first_non_empty({&f.sid, &f.v_ip, &f.ip, &f.peer_key, &f.public_key});
  } else if (p == "singbox") {
    parts.strong = first_non_empty({&f.sid, &f.ip, &f.v_ip});
    parts.medium = first_non_empty({&f.sid, &f.ip, &f.v_ip});
  } else {
    parts.strong = first_non_empty({&f.sid, &f.v_ip, &f.ip});
    parts.medium = first_non_empty({&f.v_ip, &f.ip, &f.sid});
  }
  if (parts.strong.empty())
    parts.strong = short_hash(
        join({f.uname, f.server_id, f.proto, f.interface, f.management_port, f.real_ip, f.ip}));
  if (parts.medium.empty()) parts.medium = parts.strong;
  return parts;
}

std::string prefix_of(const IdentityParts& parts) {
  return parts.uname + '|' + parts.server_id + '|' + parts.proto;
}

std::string group_key_of(const IdentityParts& parts) {
  std::string key = prefix_of(parts);
  if (parts.proto == "singbox") key += '|' + parts.sid;
  return key;
}

AliasList aliases_of(const Fields& f, const IdentityParts& parts) {
  const std::string prefix = prefix_of(parts) + '|';
  AliasList out;
  out.reserve(10);
  for (const std::string* value :
       {&parts.sid, &parts.v_ip, &parts.ip, &parts.strong, &parts.medium, &f.interface, &f.real_ip,
        &f.peer_key, &f.public_key, &f.management_port})
    if (!value->empty()) out.push_back(prefix + *value);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

void add_aliases(AliasList& into, const AliasList& more) {
  for (const std::string& key : more) {
    auto at = std::lower_bound(into.begin(), into.end(), key);
    if (at == into.end() || *at != key) into.insert(at, key);
  }
}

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
  std::string sid = clean_value(server_id);
  if (sid.empty()) sid = "main";
  if (proto != "wg") return sid;
  std::string instance = pytext::truthy(instance_name)
                             ? (instance_name.is_string() ? instance_name.get<std::string>()
                                                          : pytext::str(instance_name))
                             : "wg1";
  return sid + '|' + instance;
}

IdentityParts build_identity_parts(const SessionRecord& sess) {
  return identity_of(fields_of(sess));
}

std::string session_group_key(const SessionRecord& sess) {
  return group_key_of(build_identity_parts(sess));
}

std::string stable_session_key(const SessionRecord& sess) {
  IdentityParts parts = build_identity_parts(sess);
  return prefix_of(parts) + '|' + parts.strong;
}

AliasList build_aliases(const SessionRecord& sess) {
  Fields f = fields_of(sess);
  return aliases_of(f, identity_of(f));
}

SessionKeys session_keys(const SessionRecord& sess) {
  Fields f = fields_of(sess);
  IdentityParts parts = identity_of(f);
  return {prefix_of(parts) + '|' + parts.strong, group_key_of(parts), aliases_of(f, parts)};
}

}  // namespace tarvo::traffic
