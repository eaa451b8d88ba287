#pragma once
// The main admin's setting that moves the admin panel under a custom first path segment: the
// JSON endpoint that stores it and restarts the panel, and the values of its page control.
#include "base/pyjson.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

inline constexpr const char* ADMIN_PATH_REFUSED_MESSAGE =
    "Path may only contain letters, numbers, hyphens and underscores (1-50 characters) -- "
    "anything else can crash the panel's own URL routing on restart.";

// POST /update_admin_path, JSON {path, enabled}: the path stripped and without any "/", the
// switch as sent. Switch on and a path outside [a-zA-Z0-9_-]{1,50}: 400 with the message above.
// Otherwise stores custom_admin_path and custom_admin_path_enabled, starts
// `systemctl restart tarvocore` without waiting (a failure to start it is ignored) and answers
// {success: true, path}.
http::Response update_admin_path(http::Request& request);

// What the control settings/_admin_path_setting.html shows, for a page's context member
// `admin_path_setting`: {path: the stored path or "", enabled: its switch's truth value}.
pyjson::Json admin_path_setting_context(const pyjson::Json& settings);

}  // namespace tarvo::web
