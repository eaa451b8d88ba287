#pragma once
// Backups and failure alerts sent to the panel's Telegram chat through the Bot API. The API's
// base address is https://api.telegram.org unless the environment names another in
// TARVO_TELEGRAM_API_BASE (under the outside-download rule: plain http only to loopback).
// Every Bot API call goes through telegram_call(): the token is checked before anything is sent
// and masked as "***" in every error text, and the proxy of the `telegram` record is given to
// that one request only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/httpclient.hpp"
#include "base/pyjson.hpp"
#include "db/database.hpp"

namespace tarvo::backup {

inline constexpr const char* TELEGRAM_API_BASE = "https://api.telegram.org";
inline constexpr std::uint64_t TELEGRAM_MAX_DOCUMENT_BYTES = 51380224;  // 49 MiB
inline constexpr double TELEGRAM_ALERT_TIMEOUT = 20;
inline constexpr double TELEGRAM_DOCUMENT_TIMEOUT = 180;
inline constexpr double TELEGRAM_NOTICE_TIMEOUT = 30;
inline constexpr std::size_t TELEGRAM_ALERT_ERROR_CHARS = 500;
// The merge page of split backups, at the panel's root.
inline constexpr const char* MERGE_PAGE_PATH = "/margebacktel";

// The Bot API base address in use (no trailing slash).
std::string telegram_api_base();

// The settings' `telegram` record; an empty object when it is missing or not an object.
pyjson::Json telegram_record(const pyjson::Json& settings);

// The proxy rule over a record's proxy_enabled and proxy_url: the trimmed URL when the switch
// is on and the URL is not blank; nothing for a direct connection.
std::optional<std::string> telegram_proxy_of(const pyjson::Json& record);

// The proxy of one Telegram request, from the settings read afresh now.
std::optional<std::string> telegram_request_proxies();

// `text` with every whole occurrence of a non-empty token replaced by "***": one that no letter,
// digit, "_", ":" or "-" touches on either side, or that follows the "bot" of a Bot API path
// ("/bot<token>/sendMessage"). The token's text inside a longer word is left as it is.
std::string mask_telegram_token(std::string text, const std::string& token);

// A chat id or token of the record as text ("" for a missing or null value).
std::string telegram_text(const pyjson::Json& value);

// One Bot API request to <base>/bot<token>/<method>: `request` carries the method, body or
// form; its address, time limits (connect, inactivity and whole call) and proxy are set here.
// Throws std::runtime_error, with the token masked, when the token holds "/", "?", "#", "%",
// white space or control characters (nothing is sent), when no reply arrives, and, with
// `check_reply`, when the reply is not 2xx or its JSON `ok` is not true (with Telegram's
// `description` when it gives one).
httpclient::Response telegram_call(const std::string& token, const std::string& method,
                                   httpclient::Request request, double timeout,
                                   const std::optional<std::string>& proxy, bool check_reply);

// Tells the chat that an unattended backup failed: "⚠️ <context> failed on <domain>:\n<the
// error's first 500 characters>", when the `telegram` record holds a token and a chat id
// (whatever `enabled` says). Never throws; every failure is swallowed.
void alert_backup_failure(const std::string& context, const std::string& error);

// Where the closing notice of a split upload sends the admin: scheme (https when the panel
// serves TLS at its next start), host (the first main_panel SSL domain of `db`, else the
// panel certificate's common name, else this server's outbound address), port (PANEL_PORT,
// else core::effective_panel_port) and MERGE_PAGE_PATH. Throws when a part cannot be found.
std::string build_merge_url(db::Database* db);
// The address the outbound-address lookup aims at (install.json server_ip_probe_address).
void set_merge_url_probe_address(std::string address);

// Sends a file (a real path) to the chat as a document named `base_name`; a file over 49 MiB
// goes as nearly equal parts named <base_name>.part<N>, each written to a private folder,
// uploaded from there and deleted before the next, followed by a notice with the merge link
// (`merge_url_override`, or build_merge_url(db); without one the notice says where to look).
// The number of parts sent. Throws (the part files and their folder removed first) on a
// failure to read or write, on a request that fails or passes its limit, and on a reply of
// Telegram that reports an error.
int send_split_files_to_telegram(const std::string& file_path, const std::string& token,
                                 const std::string& chat_id, const std::string& base_name,
                                 const std::function<void(int, int)>& progress_cb = {},
                                 const std::string& merge_url_override = "",
                                 db::Database* db = nullptr);

}  // namespace tarvo::backup
