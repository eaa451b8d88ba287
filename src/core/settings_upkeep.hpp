#pragma once
// Upkeep of the settings document at start-up and on first use: the settings file check, the
// first values of the backup members, the move of a logo uploaded by old versions into the
// persistent data folder, and the installation's own default L2TP pre-shared key.
#include <string>
#include <string_view>

namespace tarvo::core {

// The uploaded panel logo, in the persistent data folder; served at /panel_logo_asset.
inline constexpr const char* CUSTOM_LOGO_PATH = "/root/instance/custom_logo.png";
// Where old versions kept it, below the folder of static files.
inline constexpr const char* LEGACY_LOGO_RELATIVE_PATH = "img/custom_logo.png";
inline constexpr const char* LEGACY_LOGO_URL = "/static/img/custom_logo.png";
inline constexpr const char* PANEL_LOGO_ASSET_URL = "/panel_logo_asset?v=";

// Prints "--- Checking and ensuring critical file permissions ---", creates the settings file
// holding "{\n}\n" when it is missing (with the two messages) and gives it mode 0600. An error
// is printed as "⚠️ [CRITICAL WARNING] Could not create or set permissions for <path>:
// <error>"; never throws.
void ensure_file_permissions();

// Adds each backup member the document lacks (local_backup_enabled true,
// local_backup_retention_days 7, auto_backup_enabled true, auto_backup_hour 4,
// auto_backup_minute 0, auto_backup_timezone "Asia/Tehran", telegram_split_size_mb 49) and
// saves only when it added one. Errors of loading and saving reach the caller.
void ensure_backup_settings();

// Copies <static_folder>/img/custom_logo.png to CUSTOM_LOGO_PATH unless a logo is there
// already, then points a panel_logo_url that still names the old static file at
// "/panel_logo_asset?v=<now>". `static_folder` is the real folder of the web's static files (not
// mapped under the root). Errors are logged ("Legacy panel logo migration failed: ...") and
// swallowed.
void _migrate_legacy_panel_logo(std::string_view static_folder);

// The stored l2tp_default_psk; when it is absent or empty, a new one (24 characters of the
// URL-safe Base64 alphabet from 18 random bytes) is stored and returned. Errors of loading and
// saving reach the caller.
std::string get_default_l2tp_psk();

}  // namespace tarvo::core
