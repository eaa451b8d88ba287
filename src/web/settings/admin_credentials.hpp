#pragma once
// The main admin's login name and password, held in the environment of the panel's unit: the
// rewrite of their two lines and the two form routes that change them and restart the panel.
#include <optional>
#include <string>

#include "http/request.hpp"
#include "http/response.hpp"
#include "web/request/login.hpp"

namespace tarvo::web {

inline constexpr const char* ADMIN_USERNAME_LINE = "Environment=ADMIN_USERNAME=";
inline constexpr const char* ADMIN_PASSWORD_LINE = "Environment=ADMIN_PASSWORD=";

inline constexpr const char* USERNAME_REFUSED_MESSAGE =
    "New username cannot be empty or contain control characters!";
inline constexpr const char* USERNAME_CHANGED_MESSAGE =
    "Admin username changed! Panel will reload with new credentials.";
inline constexpr const char* PASSWORDS_DIFFER_MESSAGE = "Passwords don't match!";
inline constexpr const char* PASSWORD_REFUSED_MESSAGE =
    "Password cannot be empty or contain control characters!";
inline constexpr const char* PASSWORD_CHANGED_MESSAGE =
    "Password changed! Panel will reload with new credentials.";

// The unit's text (any line ends) with LF line ends, each line that begins exactly with
// ADMIN_USERNAME_LINE or ADMIN_PASSWORD_LINE replaced whole by that prefix and the given value;
// an absent or empty value leaves its line alone. A value whose line the unit lacks is added at
// the end of its (last) [Service] section, so the service manager takes it over any earlier
// assignment. Every other line passes through unchanged and in order.
std::string unit_with_credentials(const std::string& unit,
                                  const std::optional<std::string>& username,
                                  const std::optional<std::string>& password);

// Writes unit_with_credentials() of the panel's unit back (replaced atomically, mode 0600, owner
// kept), also when nothing changed. Reloads and restarts nothing. Errors throw.
void update_systemd_service_env(const std::optional<std::string>& username = std::nullopt,
                                const std::optional<std::string>& password = std::nullopt);

// A login name that reaches the restarted panel as typed: not empty, and no control character,
// blank, quote, backslash or % (the service manager would split or rewrite it).
bool acceptable_admin_username(std::string_view name);

// POST panel routes behind main_admin_required; a missing form field is a 400. Refused input
// flashes its error and redirects to the panel's home; a stored change flashes its success,
// starts the delayed restart and redirects to the login page. Without the unit file both
// refuse (core::PANEL_UNIT_MISSING_MESSAGE) before looking at the fields' values. `running`: the
// credentials the process started with, whose other half is written back unchanged.
// change_username: new_username. change_password: new_password and confirm_password, the line
// getting the SHA-256 hex digest.
http::Response change_username(http::Request& request, const MainAdminCredentials& running);
http::Response change_password(http::Request& request, const MainAdminCredentials& running);

}  // namespace tarvo::web
