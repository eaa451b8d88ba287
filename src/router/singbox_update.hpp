#pragma once
// The update run of the sing-box executable and its statistics client, and its progress record
// SINGBOX_SYNC_STATUS, which the settings page polls.
//
// A run fetches the manifest (three attempts, 2 and 4 s apart), then for each file whose digest
// differs downloads it verified, tests it at "<path>.tmp<pid>" and renames it into place:
//  - the executable only when one is installed; the previous one is copied to ".bak" first, the
//    candidate must pass singbox_binary_validate_candidate with the statistics API, and after
//    the swap the statistics-support answer is forgotten and "systemctl restart tarvo-singbox"
//    runs (20 s);
//  - the statistics client also when it is missing, after one trial run of the candidate
//    ("-addr 127.0.0.1:1 -timeout 1s", 5 s, its exit status not looked at).
// A failed download or test keeps what is installed; the temporary file goes on every way out.
// Only a replaced executable counts as a change ("Update complete."); a run that replaced only
// the client ends "Already up to date.".
//
// Without an update server nothing is fetched and nothing changes: the record goes back to "idle"
// with SINGBOX_NO_UPDATE_SERVER, and the first such run of the process tells it once at INFO.
//
// One run at a time in the process, whoever starts it (the sync endpoint, the router's start-up
// bootstrap): the two would share the temporary file names. An error that escapes a run leaves
// the record at "error", "Internal error during update.", never at "processing".
#include <string>

namespace tarvo::router {

inline constexpr int SINGBOX_MANIFEST_ATTEMPTS = 3;
inline constexpr double SINGBOX_STATS_SMOKE_TIMEOUT = 5;
inline constexpr double SINGBOX_RESTART_TIMEOUT = 20;
// What the record and the check say when the installation names no update server.
inline constexpr const char* SINGBOX_NO_UPDATE_SERVER =
    "No update server is set, so sing-box is not checked for updates; the installed sing-box is "
    "kept. Set update_server_url in install.json to turn updates on.";

// SINGBOX_SYNC_STATUS: status "idle" (until the first run, and after a run without an update
// server), "processing", "success" or "error",
// and the operator's line of the step or the outcome. Both fields change together.
struct SingboxSyncRecord {
  std::string status = "idle";
  std::string message;
};
SingboxSyncRecord singbox_sync_status();
// Tests: back to "idle" with no message, and the missing update server not told yet.
void reset_singbox_sync_status();

// One run on the calling thread, after any run in progress has ended (the router's start-up
// bootstrap calls it before its first apply). True when the executable was replaced. An unexpected
// error (a manifest of the wrong shape, a failed rename) is thrown to the caller once the record
// says so.
bool singbox_binary_ensure_updated();

// The sync endpoint's start: false, starting nothing, while a run is in progress; else true,
// with a run started on a thread of its own and the record already at its first step
// ("processing", "Fetching update manifest..."), so that a poll right after the start never sees
// the last run's outcome. An error escaping that run is logged as "sing-box sync apply task
// crashed: <error>".
bool start_singbox_binary_update_in_background();
// Background runs started and not yet ended (tests wait for none).
int singbox_background_updates_in_flight();

}  // namespace tarvo::router
