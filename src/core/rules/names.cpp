/*
 * Decides which names, paths, types and statuses the panel may store. Most rules give std::nullopt
 * or a refusal that names the field, while username() returns fixed messages; the bool helpers
 * give the bare answer that wireguard_instance_name(), singbox_type() and singbox_tag() build on.
 * Closed sets of words go through one_of().
 */
#include "core/rules/names.hpp"

#include <algorithm>

#include "base/pytext.hpp"
#include "core/panel_paths.hpp"

namespace tarvo::rules {
namespace {

bool name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool all_name_characters(std::string_view text) {
  return std::all_of(text.begin(), text.end(), name_character);
}

// Characters (code points) of a text, an ill-formed byte sequence counting as one.
std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  // Counts the bytes that don't continue a UTF-8 character: "é" is C3 A9, of which only C3 counts,
  // so the length is 1.
  for (unsigned char c : pytext::decode_replace(text)) count += (c & 0xC0) != 0x80;
  return count;
}

}  // namespace

Refusal username(std::optional<std::string_view> name) {
  // Length is tested first, so a name that is too long and has bad characters gets the length
  // message. A missing name falls through to the characters message.
  if (name && code_points(*name) > USERNAME_MAX_LENGTH) return USERNAME_LENGTH_MESSAGE;
  if (!name || name->empty() || !all_name_characters(*name)) return USERNAME_CHARACTERS_MESSAGE;
  // front() needs a name that isn't empty, which the line above has made sure of.
  if (name->front() == '-') return USERNAME_HYPHEN_MESSAGE;
  return std::nullopt;
}

Refusal sub_admin_name(std::string_view field, std::string_view name) {
  if (name.empty() || pytext::strip(name) != name || pytext::length(name) > SUB_ADMIN_NAME_LENGTH) {
    return std::string(field) + " must be a name of 1 to 80 characters (" + shown(name) + ")";
  }
  return one_line(field, name);
}

Refusal sub_admin_panel_path(std::string_view field, std::string_view path) {
  try {
    // The path must already be in its normal form: one that normalizing would change is refused,
    // not corrected.
    if (core::normalize_sub_admin_panel_path(path) == std::optional<std::string>(path)) {
      return std::nullopt;
    }
  } catch (const core::PanelPathError& e) {
    // The final full stops go, because the quoted value is added after the words.
    std::string words = e.what();
    while (!words.empty() && words.back() == '.') words.pop_back();
    return words + " (" + shown(path) + ")";
  }
  return std::string(field) + " must be one lower-case path segment (" + shown(path) + ")";
}

bool extra_wireguard_instance_name(std::string_view name) {
  // 15 characters is the longest name Linux gives a network interface, which leaves 13 digits
  // after "wg".
  if (name.size() < 3 || name.size() > 15 || !name.starts_with("wg")) return false;
  const std::string_view number = name.substr(2);
  // A leading zero is refused, so "wg02" can't stand beside "wg2" as a second spelling.
  if (!pytext::is_ascii_digits(number) || number.front() == '0') return false;
  // wg1 is not an extra instance; wireguard_instance_name() accepts it by itself.
  return number != "1";
}

Refusal wireguard_instance_name(std::string_view field, std::string_view name) {
  if (name == "wg1" || extra_wireguard_instance_name(name)) return std::nullopt;
  return std::string(field) + " must be wg1, wg2, wg3, ... (" + shown(name) + ")";
}

bool singbox_type_known(std::string_view type) {
  return std::find(SINGBOX_INBOUND_TYPES.begin(), SINGBOX_INBOUND_TYPES.end(), type) !=
         SINGBOX_INBOUND_TYPES.end();
}

bool singbox_tag_valid(std::string_view tag) {
  return tag.size() >= 2 && tag.size() <= 50 && all_name_characters(tag);
}

Refusal singbox_type(std::string_view field, std::string_view type) {
  // The known types decide; one_of() is then reached for its wording. Keep its list in step with
  // SINGBOX_INBOUND_TYPES, since a type found only in the list below would pass.
  if (singbox_type_known(type)) return std::nullopt;
  return one_of(field, type, {"vless", "vmess", "trojan", "shadowsocks", "hysteria2"});
}

Refusal singbox_tag(std::string_view field, std::string_view tag) {
  if (singbox_tag_valid(tag)) return std::nullopt;
  return std::string(field) + " must be 2-50 chars, letters/numbers/-/_ only (" + shown(tag) + ")";
}

Refusal plain_name(std::string_view field, std::string_view name, std::size_t longest) {
  // Blanks inside a name pass this test; only those around it are refused.
  if (name.empty() || pytext::strip(name) != name || pytext::length(name) > longest) {
    return std::string(field) + " must be a name of 1 to " + std::to_string(longest) +
           " characters without blanks around it (" + shown(name) + ")";
  }
  return one_line(field, name);
}

Refusal disable_reason(std::string_view field, std::string_view reason) {
  // The empty text is not in the list; the registry's rule for user.disable_reason lets it through
  // before calling this.
  return one_of(
      field, reason,
      {"MANUAL_DISABLE", "MANUAL", "GENERAL_DISABLE", "EXPIRED", "DATA_LIMIT_EXCEEDED",
       "CONNECTION_LIMIT", "CONNECTION_LIMIT_PENALTY", "SUB_ADMIN_QUOTA", "SUB_ADMIN_NO_BALANCE",
       "SUB_ADMIN_EXPIRED", "SUB_ADMIN_DISABLED", "SUB_ADMIN_LIMIT"});
}

Refusal node_status(std::string_view field, std::string_view status) {
  return one_of(field, status,
                {"online", "offline", "error", "adding", "installing", "copying", "configuring",
                 "deleting", "stopping_svc", "cleaning_files", "uninstalling", "installing_l2tp",
                 "installing_cisco", "installing_agent", "installing_wg1", "installing_singbox"});
}

}  // namespace tarvo::rules
