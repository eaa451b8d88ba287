#pragma once
// The short token that guards a user's subscription page, and the full subscription URL the
// panel hands out. Neither is stored: both are worked out afresh on every call.
#include <cstdint>
#include <optional>
#include <string>

#include "base/pyjson.hpp"
#include "db/database.hpp"

namespace tarvo::users {

// The first 6 lower-case hex digits of SHA-256(username + salt + secret key); an absent or empty
// salt leaves it out. Any change of the three inputs gives another token.
std::string generate_obfuscated_token(const std::string& secret_key, const std::string& username,
                                      const std::optional<std::string>& salt);

// Whether a token that came in a URL is the user's token, compared in constant time.
bool subscription_token_matches(const std::string& secret_key, const std::string& username,
                                const std::optional<std::string>& salt, const std::string& given);

// Gives the user's row a new salt, 16 lower-case hex digits from 8 random bytes, in the
// caller's unit of work (uncommitted): from its commit on, the old token no longer matches.
void renew_token_salt(db::UnitOfWork& uow, int64_t user_id);

// The settings' subscription_port as text, when it names a port other than 0 (a whole number,
// or text that reads as one).
std::optional<std::string> subscription_port_setting(const pyjson::Json& settings);

// "https" when the panel has its own certificate pair, or SSL_DIR/live holds any entry; else
// "http".
std::string subscription_scheme();

// "<scheme>://<host><:port>/sub/<token>/<username>" (the name as it is, not percent-encoded).
// A name without a user row gets a token without a salt. The port is the settings'
// subscription_port, else PANEL_PORT, else the unit file's (the listening port without a unit;
// core::PanelPortError when the unit gives none); ":port" is left out for http on 80 and https on
// 443. The scheme is https when the panel has its own certificate pair or "live" holds a domain
// folder. The host is the request's Host (without a port), else the panel domain; then
// subscription_domain when set; then the certificate domain rows: the owner's reseller_sub,
// main_sub, the owner's reseller_panel, main_panel (a user without an owner: main_sub, main_panel),
// the first that exists. A failed domain-row lookup keeps the host; a failed user lookup throws.
std::string get_subscription_url_for_user(
    db::Database& db, const std::string& secret_key, const std::string& username,
    const std::optional<std::string>& request_host = std::nullopt);

}  // namespace tarvo::users
