#pragma once
// The checks an inbound's fields pass before they are stored: the tag rule and the inbound
// types, and the normalisation of the type-dependent fields (transport, security, TLS, REALITY,
// flow, Hysteria2) that creation and update store. Creation hands it the request body, update
// the stored type and the stored fields overlaid with the request's.
//
// Reading the body: a key counts as not given when it is absent or null, false, 0 or empty
// (text, list or object). The clean text of a key is "" when not given, else the value as text
// (Python str(): a number in its decimal form) trimmed of white space; a clean text is stored
// as null when it is empty. The two Hysteria2 bandwidths are read as whole numbers instead.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/pyjson.hpp"
#include "core/model/servers.hpp"
#include "core/rules/names.hpp"

namespace tarvo::singbox {

using Json = pyjson::Json;

// The inbound types the panel serves.
inline constexpr const auto& SINGBOX_INBOUND_TYPES = rules::SINGBOX_INBOUND_TYPES;
// The flow values a vless inbound may store ("" stores null).
inline constexpr std::array<std::string_view, 2> SINGBOX_VALID_FLOWS = {"", "xtls-rprx-vision"};

// One of SINGBOX_INBOUND_TYPES, exactly.
bool singbox_inbound_type_known(std::string_view type);
// The tag rule: 2 to 50 characters, ASCII letters, digits, "_" and "-" only.
bool singbox_inbound_tag_valid(std::string_view tag);

// The fifteen type-dependent columns of an inbound row, as they are stored; a member that the
// type or its security does not use keeps its default, so storing all fifteen clears values
// that no longer apply.
struct SingboxTypeFields {
  std::optional<std::string> transport{};       // "tcp", "ws", "grpc": vless, vmess, trojan
  std::optional<std::string> transport_path{};  // ws path or grpc service name
  std::string security = "none";                // "none", "tls", "reality"
  std::optional<std::string> tls_cert_path{};
  std::optional<std::string> tls_key_path{};
  std::optional<std::string> reality_private_key{};
  std::optional<std::string> reality_public_key{};
  std::optional<std::string> reality_short_ids{};  // comma-separated
  std::optional<std::string> reality_server_name{};
  std::optional<std::string> reality_dest{};  // host:port
  std::optional<std::string> flow{};          // "xtls-rprx-vision": vless over tcp, TLS or REALITY
  std::optional<int> hy2_up_mbps{};           // hysteria2 only, 0 or more
  std::optional<int> hy2_down_mbps{};
  std::optional<std::string> hy2_obfs_password{};
  std::optional<std::string> hy2_masquerade_url{};

  bool operator==(const SingboxTypeFields&) const = default;
};

// Either the fields to store or the refusal's message (answered 400 by the routes).
struct SingboxTypeFieldsResult {
  std::optional<SingboxTypeFields> fields{};
  std::optional<std::string> error{};
};

// The fields to store for an inbound of type `itype` (lower case) from `data` (a JSON object;
// anything else counts as holding no keys). The first refusal ends the work:
//   vless, vmess - transport "tcp" unless "ws" or "grpc"; security "tls" stores the TLS paths,
//       "reality" the five REALITY values ("reality" becomes "tls" on vmess); any other
//       security is "none". Only vless over tcp with TLS or REALITY stores a flow:
//       "Invalid flow value: <flow>" for one outside SINGBOX_VALID_FLOWS.
//   trojan - as vless, without flow: "Trojan requires TLS or REALITY security (plaintext Trojan
//       defeats its own purpose)"; with TLS "Trojan with TLS requires both certificate and key
//       paths".
//   shadowsocks - the defaults, whatever the body holds.
//   hysteria2 - security "tls" always, "Hysteria2 requires both certificate and key paths (TLS
//       is mandatory for this protocol)"; bandwidths (absent, null or "" give null; a whole
//       number, a number cut toward zero, true/false or a text of an optionally signed whole
//       number; at least 0 and at most INT_MAX): "Invalid hy2_up_mbps", then
//       "Invalid hy2_down_mbps"; obfuscation password and masquerade as clean texts.
//   any other type - "Invalid inbound type".
// Writes nothing.
SingboxTypeFieldsResult singbox_normalize_type_fields(std::string_view itype, const Json& data);

// The fifteen members as a JSON object in the order above (null for an empty member).
Json singbox_type_fields_json(const SingboxTypeFields& fields);
// The row's stored fields, and the fields copied into a row.
SingboxTypeFields singbox_type_fields_of(const core::SingboxInbound& inbound);
void apply_singbox_type_fields(const SingboxTypeFields& fields, core::SingboxInbound& inbound);

}  // namespace tarvo::singbox
