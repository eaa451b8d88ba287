#pragma once
// The daily clean-up of old logs on the main server: the system journal is vacuumed to 7 days,
// and "*.log" files directly in /var/log and /var/log/openvpn untouched for more than 7 days are
// emptied (paths holding "openvpn" or "status") or deleted.
namespace tarvo::maintenance {

inline constexpr const char* CLEANUP_OLD_LOGS_JOB_ID = "daily_log_cleanup";
inline constexpr const char* CLEANUP_OLD_LOGS_JOB_KEY = "cleanup_old_logs_task";
inline constexpr double CLEANUP_OLD_LOGS_INTERVAL = 24 * 3600;

// Reports through the application log only; never throws.
void cleanup_old_logs_task();

}  // namespace tarvo::maintenance
