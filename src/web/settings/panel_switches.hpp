#pragma once
// The main admin's panel-wide switches and addresses, each a small JSON view that changes one
// or two members of the settings document: the subscription page's default language, dynamic
// ZIP and sing-box box switches, the main admin's calendar, the subscription domain and
// protocol, the login session lifetime, and the main admin's Telegram contact.
#include "http/request.hpp"
#include "http/response.hpp"
#include "web/request/panel.hpp"

namespace tarvo::web {

// The longest login session lifetime the panel accepts, in hours (one year).
inline constexpr int64_t MAX_SESSION_TIMEOUT_HOURS = 8760;

// JSON lang "en" or "fa" (exactly) -> subscription_default_lang; else 400 "Invalid language
// selected.". A refused body is left to the HTTP layer.
http::Response save_subscription_lang(http::Request& request);
// JSON enabled (default false), stored as sent -> enable_dynamic_zip. Failures: 500.
http::Response save_dynamic_zip_setting(http::Request& request);
// JSON system "gregorian" (default) or "jalali" -> calendar_system; else 400 "Invalid calendar
// system.". Failures, a refused body included: 500 with their text.
http::Response save_calendar_system(http::Request& request);
// JSON enabled (default true), stored as sent -> singbox_simplified_subscription_box.
http::Response save_singbox_subscription_display_setting(http::Request& request);

// Form new_domain, trimmed -> subscription_domain.
http::Response update_subscription_domain(http::Request& request);
// JSON domain (default "") and protocol (default "https"), both trimmed; protocol "http" or
// "https" (exactly) else 400 "Invalid protocol.". A non-text member fails with the HTTP
// layer's generic reply, nothing stored.
http::Response update_subscription_settings(http::Request& request);

// Form hours (default 24), a whole number from 1 to MAX_SESSION_TIMEOUT_HOURS ->
// session_timeout_hours, then the running lifetime of permanent sessions.
http::Response save_session_timeout(http::Request& request, const Panel& panel);

// JSON telegram_id (default ""), trimmed -> admin_telegram_id.
http::Response update_admin_telegram_id(http::Request& request);

}  // namespace tarvo::web
