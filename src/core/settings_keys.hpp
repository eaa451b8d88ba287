#pragma once
// Names and fallbacks of the settings members, so that every reader takes an absent member the
// same way. The ten members that load_settings() fills are always present and have no
// fallback here; the others read as their fallback when absent.
#include <optional>
#include <string>
#include <string_view>

#include "base/pyjson.hpp"

namespace tarvo::core {

// The member that holds the router's default target for Iranian destinations.
inline constexpr const char* ROUTING_IRAN_DEFAULT_TARGET_KEY = "routing_iran_default_target";

// What an absent member stands for.
namespace settings_fallback {
inline constexpr const char* CUSTOM_ADMIN_PATH = "";
// What the settings page offers while no custom admin path is stored.
inline constexpr const char* CUSTOM_ADMIN_PATH_OFFERED = "admin-panel";
inline constexpr bool CUSTOM_ADMIN_PATH_ENABLED = false;
inline constexpr int WG1_DEFAULT_PORT = 51821;
inline constexpr const char* WG1_DNS = "1.1.1.1";
inline constexpr const char* WG1_MTU = "";  // no MTU line
inline constexpr const char* WG1_KEEPALIVE = "25";
inline constexpr const char* WG1_ALLOWED_IPS = "0.0.0.0/0, ::/0";
inline constexpr const char* WG1_SUBNET = "10.201.0.0/16";
inline constexpr const char* WG1_DISPLAY_NAME = "";
// What the settings page shows, and its writer stores, for an empty wg1 display name.
inline constexpr const char* WG1_DISPLAY_NAME_SHOWN = "WireGuard Default";
inline constexpr const char* SUBSCRIPTION_DEFAULT_LANG = "en";
inline constexpr int SESSION_TIMEOUT_HOURS = 24;
inline constexpr bool SINGBOX_SIMPLIFIED_SUBSCRIPTION_BOX = true;
// The static file shown while panel_logo_url is absent or null.
inline constexpr const char* PANEL_LOGO_STATIC_FILE = "img/logo.png";
inline constexpr bool SHOW_MASTER_OVPN = true;
inline constexpr bool LOCAL_BACKUP_ENABLED = true;
inline constexpr int LOCAL_BACKUP_RETENTION_DAYS = 7;
inline constexpr bool AUTO_BACKUP_ENABLED = true;
inline constexpr int AUTO_BACKUP_HOUR = 4;
inline constexpr int AUTO_BACKUP_MINUTE = 0;
inline constexpr const char* AUTO_BACKUP_TIMEZONE = "Asia/Tehran";
inline constexpr int TELEGRAM_SPLIT_SIZE_MB = 49;
inline constexpr int TELEGRAM_INTERVAL_HOURS = 6;
inline constexpr const char* ROUTING_IRAN_DEFAULT_TARGET = "direct";
inline constexpr bool DEDUPE_SAVED_IPTABLES_RULES = true;
inline constexpr const char* DB_USER = "tarvo_user";
inline constexpr const char* DB_NAME = "tarvo_panel";
// The main server's name in wg1 client file names when no name member holds one.
inline constexpr const char* WG1_MAIN_NAME = "main";
}  // namespace settings_fallback

// settings[member], or `fallback` when the member is absent (a stored null stays null).
pyjson::Json setting(const pyjson::Json& settings, std::string_view member, pyjson::Json fallback);

// The members that may be cleared to null: the value, or nullopt when absent or null.
std::optional<pyjson::Json> optional_setting(const pyjson::Json& settings, std::string_view member);

// The main server's name in wg1 client file names: the first of wg1_main_name,
// mother_ovpn_name, main_name, server_name and wg1_name that is not empty once trimmed (trimmed),
// else "main".
std::string wg1_main_server_name(const pyjson::Json& settings);

// The hours between scheduled Telegram backups: telegram.interval_hours as an integer, 6 when
// it is absent or not a number.
int telegram_interval_hours(const pyjson::Json& settings);

}  // namespace tarvo::core
