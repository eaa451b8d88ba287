#pragma once
// The application-wide lifetime of permanent panel sessions, from the settings'
// session_timeout_hours: set by every login, at start-up, and taken again from the settings
// file while cookies are read, so that a changed setting applies without a login.
#include "http/session.hpp"
#include "web/request/panel.hpp"

namespace tarvo::web {

// How often (seconds) reading a cookie takes the lifetime from the settings file again.
inline constexpr double SESSION_TIMEOUT_REFRESH_SECONDS = 30;

// The settings' session_timeout_hours in seconds (24 hours when absent or not a number).
double session_timeout_seconds();

// Sets the lifetime of permanent sessions from the settings now.
void apply_session_timeout(const Panel& panel);

// Sets it now and lets the session facility take it again every
// SESSION_TIMEOUT_REFRESH_SECONDS while cookies are read. Call at start-up.
void follow_session_timeout(http::Sessions& sessions);

}  // namespace tarvo::web
