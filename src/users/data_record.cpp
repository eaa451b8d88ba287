/*
 * Turns one user row and the live connection count into the JSON object that describes the user.
 * The derived values are worked out first, the time-based ones against a single reading of the
 * clock, and then written together with the stored columns. Dates that cannot be formatted and
 * lists that cannot be parsed get a substitute value instead of failing the whole record.
 */
#include "users/data_record.hpp"

#include <exception>

#include "base/pyjson_optional.hpp"
#include "base/timeutil.hpp"
#include "core/model/stored_json.hpp"
#include "users/status.hpp"

namespace tarvo::users {
namespace {

using pyjson::Json;

// A null from here can mean either no date or one that could not be formatted.
Json iso_or_null(const std::optional<timeutil::DateTime>& value) {
  if (!value) return nullptr;
  try {
    return timeutil::isoformat(*value);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The text "Unlimited" is also the marker by which get_user_data_dict decides that expiry_date is
// null, so the two must change together.
std::string expiry_text(const std::optional<timeutil::DateTime>& expiry) {
  if (!expiry) return "Unlimited";
  try {
    return timeutil::strftime(*expiry, timeutil::FMT_DATE);
  } catch (const std::exception&) {
    return "Error";
  }
}

// A list column as stored: [] for no text and for text that is no JSON (named in the log once).
Json parsed_list(const core::User& user, const char* column,
                 const std::optional<std::string>& text) {
  return core::stored_json({"user", user.id, user.username, column}, text).value_or(Json::array());
}

}  // namespace

Json get_user_data_dict(const core::User& user,
                        const std::map<std::string, UserLiveStatus>* status_cache_snapshot) {
  // Declared outside the block because the pointer may be set to it and is used after the block. A
  // caller with many users can pass one snapshot and spare a copy for each.
  std::map<std::string, UserLiveStatus> own_copy;
  if (!status_cache_snapshot) {
    own_copy = user_status_snapshot();
    status_cache_snapshot = &own_copy;
  }
  auto entry = status_cache_snapshot->find(user.username);
  // A user absent from the snapshot has 0 connections.
  int64_t active_count = entry == status_cache_snapshot->end() ? 0 : entry->second.active;

  timeutil::DateTime now = timeutil::now_local();
  // The edges differ: an expiry equal to now is already expired, while a disabled_until equal to
  // now no longer disables.
  bool is_expired = user.expiry_date && *user.expiry_date <= now;
  bool is_data_limited = is_data_limit_reached(user);
  bool is_manually_disabled = user.disabled_until && *user.disabled_until > now;
  // One of the three is enough to make the user inactive. A manual disable has no flag of its own
  // in the record and shows only through this value.
  bool is_active = !(is_expired || is_data_limited || is_manually_disabled);

  std::string expiry_date_str = expiry_text(user.expiry_date);
  Json first_connection_iso = iso_or_null(user.first_connection_at);
  Json last_connection_iso = iso_or_null(user.last_connection_at);
  int64_t dl_bytes = user.download_bytes.value_or(0);
  int64_t ul_bytes = user.upload_bytes.value_or(0);
  int64_t total_trf = dl_bytes + ul_bytes;
  const auto& wg_instances = user.allowed_wg_instances;
  // The column is compared as stored text: with wg1 off, null, "" and "[]" give false and "[2]"
  // gives true.
  bool enable_wireguard =
      user.enable_wg1 || (wg_instances && !wg_instances->empty() && *wg_instances != "[]");

  Json record = Json::object();
  // Room for every member and the two the user lists add: the members are a vector whose
  // growth copies what it holds.
  record.get_ref<Json::object_t&>().reserve(48);
  record["username"] = user.username;
  record["sub_admin_id"] = pyjson::stored(user.sub_admin_id);
  // Several values go out under two names; both are set from one variable, so a change has to keep
  // the pair equal.
  record["active"] = active_count;
  record["active_connections"] = active_count;
  record["max_clients"] = pyjson::stored(user.max_clients);
  record["download_bytes"] = dl_bytes;
  record["bytes_received"] = dl_bytes;
  record["upload_bytes"] = ul_bytes;
  record["bytes_sent"] = ul_bytes;
  record["total_traffic"] = total_trf;
  record["total_traffic_bytes"] = total_trf;
  record["data_limit"] = pyjson::stored(user.data_limit);
  record["data_limit_unit"] = pyjson::stored(user.data_limit_unit);
  record["activation_type"] = pyjson::stored(user.activation_type);
  record["first_connection_at"] = first_connection_iso;
  record["first_connection_at_iso"] = first_connection_iso;
  record["last_connection_at"] = last_connection_iso;
  record["last_connection_at_iso"] = last_connection_iso;
  // A date that failed to format puts "Error" in both members; only "Unlimited" becomes null here.
  record["expiry_date"] = expiry_date_str == "Unlimited" ? Json() : Json(expiry_date_str);
  record["expiry_date_display"] = expiry_date_str;
  record["pending_activation_days"] = pyjson::stored(user.pending_activation_days);
  record["is_active"] = is_active;
  record["is_expired"] = is_expired;
  record["is_data_limited"] = is_data_limited;
  // Missing notes become an empty string, not null.
  record["notes"] = user.notes.value_or("");
  record["disable_reason"] = pyjson::stored(user.disable_reason);
  record["token_salt"] = pyjson::stored(user.token_salt);
  record["enable_openvpn"] = user.enable_openvpn;
  record["enable_l2tp"] = user.enable_l2tp;
  record["l2tp_password"] = pyjson::stored(user.l2tp_password);
  record["enable_cisco"] = user.enable_cisco;
  record["cisco_password"] = pyjson::stored(user.cisco_password);
  record["enable_wg1"] = user.enable_wg1;
  record["enable_wireguard"] = enable_wireguard;
  record["wg1_ip"] = pyjson::stored(user.wg1_ip);
  record["wg1_public_key"] = pyjson::stored(user.wg1_public_key);
  record["allowed_wg_instances"] =
      parsed_list(user, "allowed_wg_instances", user.allowed_wg_instances);
  record["enable_singbox"] = user.enable_singbox;
  record["singbox_uuid"] = pyjson::stored(user.singbox_uuid);
  record["singbox_password"] = pyjson::stored(user.singbox_password);
  record["allowed_singbox_inbounds"] =
      parsed_list(user, "allowed_singbox_inbounds", user.allowed_singbox_inbounds);
  return record;
}

}  // namespace tarvo::users
