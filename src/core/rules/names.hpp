#pragma once
// The rules of the names the panel gives its objects and that name files, paths, commands and
// configuration entries: a VPN user's name, a sub-admin's name and panel path, a WireGuard
// instance's interface name, a sing-box inbound's tag and type, and the status words its rows
// keep.
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "core/rules/text.hpp"

namespace tarvo::rules {

// A VPN user's name: the add-user form's rule. At most 64 characters, only English letters,
// digits, "_" and "-", no leading hyphen.
inline constexpr std::size_t USERNAME_MAX_LENGTH = 64;
inline constexpr const char* USERNAME_LENGTH_MESSAGE = "Username must be at most 64 characters.";
inline constexpr const char* USERNAME_CHARACTERS_MESSAGE =
    "Username must contain only English letters, numbers, underscore and hyphen.";
inline constexpr const char* USERNAME_HYPHEN_MESSAGE = "Username must not start with a hyphen.";
// The length message for a name of more than 64 characters (whatever they are), the characters
// message for a missing or empty name or one with any other character (a trailing line break
// included), the hyphen message for one that starts with "-".
Refusal username(std::optional<std::string_view> name);

// A sub-admin's name as the forms and the API keep it: not blank, no blanks around it, one line,
// at most 80 characters.
inline constexpr std::size_t SUB_ADMIN_NAME_LENGTH = 80;
Refusal sub_admin_name(std::string_view field, std::string_view name);
// A sub-admin's panel path as it is stored (core::normalize_sub_admin_panel_path of itself).
Refusal sub_admin_panel_path(std::string_view field, std::string_view path);

// A WireGuard instance's interface name: "wg1" (the default instance) or "wg2", "wg3", ...
Refusal wireguard_instance_name(std::string_view field, std::string_view name);
// Whether a name is one of the extra instances' ("wg2", "wg3", ...; at most 15 characters).
bool extra_wireguard_instance_name(std::string_view name);

// The inbound types the panel serves, and a sing-box inbound's tag: 2 to 50 ASCII letters,
// digits, "_" and "-".
inline constexpr std::array<std::string_view, 5> SINGBOX_INBOUND_TYPES = {
    "vless", "vmess", "trojan", "shadowsocks", "hysteria2"};
bool singbox_type_known(std::string_view type);
bool singbox_tag_valid(std::string_view tag);
Refusal singbox_type(std::string_view field, std::string_view type);
Refusal singbox_tag(std::string_view field, std::string_view tag);

// A router outbound's tag or load balancer's name, a target: 1 to 50 characters of one line
// without blanks around them.
Refusal plain_name(std::string_view field, std::string_view name, std::size_t longest);

// The disable reasons the panel writes into a user's row.
Refusal disable_reason(std::string_view field, std::string_view reason);
// The statuses of a node: "online", "offline", "error" and the work states of its long
// operations.
Refusal node_status(std::string_view field, std::string_view status);

}  // namespace tarvo::rules
