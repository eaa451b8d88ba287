#pragma once
// Backups and failure alerts sent to the panel's Telegram chat through the Bot API. The API's
// base address is https://api.telegram.org unless the environment names another in
// TARVO_TELEGRAM_API_BASE (under the outside-download rule: plain http only to loopback).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/pyjson.hpp"

namespace tarvo::backup {

inline constexpr const char* TELEGRAM_API_BASE = "https://api.telegram.org";
inline constexpr std::uint64_t TELEGRAM_MAX_DOCUMENT_BYTES = 51380224;  // 49 MiB
inline constexpr double TELEGRAM_ALERT_TIMEOUT = 20;
inline constexpr double TELEGRAM_DOCUMENT_TIMEOUT = 180;
inline constexpr double TELEGRAM_NOTICE_TIMEOUT = 30;
inline constexpr std::size_t TELEGRAM_ALERT_ERROR_CHARS = 500;

// The Bot API base address in use (no trailing slash).
std::string telegram_api_base();

// The proxy of Telegram requests: the `telegram` record's proxy_url when proxy_enabled is set
// and the URL is not blank; "" for a direct connection.
std::string telegram_proxy(const pyjson::Json& settings);

// Tells the chat that an unattended backup failed: "⚠️ <context> failed on <domain>:\n<the
// error's first 500 characters>", when the `telegram` record holds a token and a chat id
// (whatever `enabled` says). Never throws; every failure is swallowed.
void alert_backup_failure(const std::string& context, const std::string& error);

// Sends a file (a real path) to the chat as a document named `base_name`; a file over 49 MiB
// goes as nearly equal parts /tmp/<base_name>.part<N>, each deleted after its upload, followed
// by a notice. The number of parts sent. Throws on a request that fails or passes its limit
// (the part files written are removed first). The replies are not examined.
int send_split_files_to_telegram(const std::string& file_path, const std::string& token,
                                 const std::string& chat_id, const std::string& base_name,
                                 const std::function<void(int, int)>& progress_cb = {},
                                 const std::string& merge_url_override = "");

}  // namespace tarvo::backup
