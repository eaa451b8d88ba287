#pragma once
// The rotation of the main server's sing-box access log: a logrotate rule carrying its version
// marker and an hourly root cron entry that runs logrotate on that one rule. A rule without the
// current marker, or a crontab without the entry, is offered for refresh; nodes are not
// concerned.
#include <optional>
#include <string>
#include <string_view>

namespace tarvo::singbox {

inline constexpr int SINGBOX_LOGROTATE_VERSION = 2;
inline constexpr std::string_view SINGBOX_LOGROTATE_MARKER = "# tarvo-singbox-logrotate-version=2";
// logrotate's folder of rules, made (0755) when a host has none.
inline constexpr const char* LOGROTATE_RULES_DIR = "/etc/logrotate.d";
inline constexpr const char* SINGBOX_LOGROTATE_PATH = "/etc/logrotate.d/tarvo-singbox";
inline constexpr std::string_view SINGBOX_LOGROTATE_CONTENT =
    "# tarvo-singbox-logrotate-version=2\n"
    "/var/log/tarvo-singbox/access.log {\n"
    "    size 100M\n"
    "    rotate 5\n"
    "    missingok\n"
    "    notifempty\n"
    "    compress\n"
    "    copytruncate\n"
    "}\n";
inline constexpr std::string_view SINGBOX_LOGROTATE_CRON_LINE =
    "15 * * * * /usr/sbin/logrotate /etc/logrotate.d/tarvo-singbox";
// What marks the entry as present in root's crontab (in a comment or another schedule too).
inline constexpr std::string_view SINGBOX_LOGROTATE_CRON_MARK =
    "logrotate /etc/logrotate.d/tarvo-singbox";
inline constexpr const char* SINGBOX_ACCESS_LOG = "/var/log/tarvo-singbox/access.log";
inline constexpr long long SINGBOX_ACCESS_LOG_OVERSIZE = 104857600;  // bytes; emptied above
inline constexpr double CRONTAB_TIMEOUT = 10;  // seconds for `crontab -l` and `crontab -`

// Root's crontab as `crontab -l` prints it (the exit status is not looked at; no crontab
// prints nothing). Throws std::runtime_error with the reason when the command cannot be run to
// its end or its output is not text.
std::string read_root_crontab();

// False without the sing-box executable; true when the rule file is missing or lacks the
// marker, or root's crontab lacks the entry; false on any failure. Never throws.
bool singbox_logrotate_is_outdated();

}  // namespace tarvo::singbox
