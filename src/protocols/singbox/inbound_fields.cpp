#include "protocols/singbox/inbound_fields.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "base/pytext.hpp"

namespace tarvo::singbox {
namespace {

using F = SingboxTypeFields;
using R = core::SingboxInbound;

// Every member with its key and its row column, in the stored order.
template <typename Visit>
void visit_fields(Visit&& visit) {
  visit("transport", &F::transport, &R::transport);
  visit("transport_path", &F::transport_path, &R::transport_path);
  visit("security", &F::security, &R::security);
  visit("tls_cert_path", &F::tls_cert_path, &R::tls_cert_path);
  visit("tls_key_path", &F::tls_key_path, &R::tls_key_path);
  visit("reality_private_key", &F::reality_private_key, &R::reality_private_key);
  visit("reality_public_key", &F::reality_public_key, &R::reality_public_key);
  visit("reality_short_ids", &F::reality_short_ids, &R::reality_short_ids);
  visit("reality_server_name", &F::reality_server_name, &R::reality_server_name);
  visit("reality_dest", &F::reality_dest, &R::reality_dest);
  visit("flow", &F::flow, &R::flow);
  visit("hy2_up_mbps", &F::hy2_up_mbps, &R::hy2_up_mbps);
  visit("hy2_down_mbps", &F::hy2_down_mbps, &R::hy2_down_mbps);
  visit("hy2_obfs_password", &F::hy2_obfs_password, &R::hy2_obfs_password);
  visit("hy2_masquerade_url", &F::hy2_masquerade_url, &R::hy2_masquerade_url);
}

template <typename T>
Json json_of(const T& value) {
  return Json(value);
}

template <typename T>
Json json_of(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The body's value of a key, or null when it is absent (or the body is not an object).
const Json& value_of(const Json& data, const char* key) {
  static const Json none;
  if (!data.is_object()) return none;
  auto it = data.find(key);
  return it == data.end() ? none : *it;
}

std::string clean_text(const Json& data, const char* key) {
  const Json& value = value_of(data, key);
  if (!pytext::truthy(value)) return "";
  return pytext::strip(pytext::str(value));
}

std::optional<std::string> stored_text(const Json& data, const char* key) {
  std::string text = clean_text(data, key);
  if (text.empty()) return std::nullopt;
  return text;
}

// One bandwidth: null when absent, null or ""; false when the value is not a whole number
// from 0 to INT_MAX.
bool parse_mbps(const Json& data, const char* key, std::optional<int>& out) {
  const Json& raw = value_of(data, key);
  out.reset();
  if (raw.is_null() || (raw.is_string() && raw.get_ref<const std::string&>().empty())) return true;
  std::optional<int64_t> number = pytext::int_of(raw);
  if (!number || *number < 0 || *number > INT_MAX) return false;
  out = static_cast<int>(*number);
  return true;
}

void apply_tls(const Json& data, F& fields) {
  fields.tls_cert_path = stored_text(data, "tls_cert_path");
  fields.tls_key_path = stored_text(data, "tls_key_path");
}

void apply_reality(const Json& data, F& fields) {
  fields.reality_private_key = stored_text(data, "reality_private_key");
  fields.reality_public_key = stored_text(data, "reality_public_key");
  fields.reality_short_ids = stored_text(data, "reality_short_ids");
  fields.reality_server_name = stored_text(data, "reality_server_name");
  fields.reality_dest = stored_text(data, "reality_dest");
}

void apply_transport(const Json& data, const std::string& transport, F& fields) {
  bool known = transport == "tcp" || transport == "ws" || transport == "grpc";
  fields.transport = known ? transport : "tcp";
  fields.transport_path = stored_text(data, "transport_path");
}

SingboxTypeFieldsResult refuse(std::string message) {
  return {std::nullopt, std::move(message)};
}

}  // namespace

bool singbox_inbound_type_known(std::string_view type) {
  return rules::singbox_type_known(type);
}

bool singbox_inbound_tag_valid(std::string_view tag) {
  return rules::singbox_tag_valid(tag);
}

SingboxTypeFieldsResult singbox_normalize_type_fields(std::string_view itype, const Json& data) {
  const std::string transport = pytext::lower(clean_text(data, "transport"));
  std::string security = pytext::lower(clean_text(data, "security"));
  if (security != "tls" && security != "reality") security = "none";

  F fields;
  if (itype == "vless" || itype == "vmess") {
    apply_transport(data, transport, fields);
    if (itype == "vmess" && security == "reality") security = "tls";
    fields.security = security;
    if (security == "tls") apply_tls(data, fields);
    if (security == "reality") apply_reality(data, fields);
    if (itype == "vless" && fields.transport == "tcp" && security != "none") {
      std::string flow = clean_text(data, "flow");
      if (std::find(SINGBOX_VALID_FLOWS.begin(), SINGBOX_VALID_FLOWS.end(), flow) ==
          SINGBOX_VALID_FLOWS.end()) {
        return refuse("Invalid flow value: " + flow);
      }
      if (!flow.empty()) fields.flow = flow;
    }
  } else if (itype == "trojan") {
    apply_transport(data, transport, fields);
    if (security == "none") {
      return refuse(
          "Trojan requires TLS or REALITY security (plaintext Trojan defeats its own purpose)");
    }
    fields.security = security;
    if (security == "tls") {
      apply_tls(data, fields);
      if (!fields.tls_cert_path || !fields.tls_key_path) {
        return refuse("Trojan with TLS requires both certificate and key paths");
      }
    } else {
      apply_reality(data, fields);
    }
  } else if (itype == "hysteria2") {
    fields.security = "tls";
    apply_tls(data, fields);
    if (!fields.tls_cert_path || !fields.tls_key_path) {
      return refuse(
          "Hysteria2 requires both certificate and key paths (TLS is mandatory for this "
          "protocol)");
    }
    for (auto [key, member] : {std::pair{"hy2_up_mbps", &F::hy2_up_mbps},
                               std::pair{"hy2_down_mbps", &F::hy2_down_mbps}}) {
      if (!parse_mbps(data, key, fields.*member)) return refuse(std::string("Invalid ") + key);
    }
    fields.hy2_obfs_password = stored_text(data, "hy2_obfs_password");
    fields.hy2_masquerade_url = stored_text(data, "hy2_masquerade_url");
  } else if (itype != "shadowsocks") {
    return refuse("Invalid inbound type");
  }
  return {std::move(fields), std::nullopt};
}

Json singbox_type_fields_json(const SingboxTypeFields& fields) {
  Json out = Json::object();
  visit_fields([&](const char* key, auto member, auto) { out[key] = json_of(fields.*member); });
  return out;
}

SingboxTypeFields singbox_type_fields_of(const core::SingboxInbound& inbound) {
  SingboxTypeFields fields;
  visit_fields([&](const char*, auto member, auto column) { fields.*member = inbound.*column; });
  return fields;
}

void apply_singbox_type_fields(const SingboxTypeFields& fields, core::SingboxInbound& inbound) {
  visit_fields([&](const char*, auto member, auto column) { inbound.*column = fields.*member; });
}

}  // namespace tarvo::singbox
