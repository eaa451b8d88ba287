#pragma once
// The main admin's view of the main server: the statistics snapshot and its two-hour history,
// the systemd state of the VPN daemons and of the panel's unit with the refreshes on offer, and
// starting, stopping and restarting them. All behind main_admin_required, at fixed paths.
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// Service keys and their units, in the order of the status table.
inline constexpr const char* WG1_UNIT = "wg-quick@wg1.service";
inline constexpr const char* OPENVPN_MAIN_UNIT = "openvpn-server@server.service";
// Time limits: a status query, the ordinary control command, the strongSwan restart before an
// L2TP restart.
inline constexpr double SERVICE_STATUS_TIMEOUT = 10;
inline constexpr double SERVICE_CONTROL_TIMEOUT = 30;
inline constexpr double SERVICE_RESTART_TIMEOUT = 120;

// GET /system_stats: the snapshot as it stands. GET /system_stats_history: the four series.
http::Response system_stats(http::Request& request);
http::Response system_stats_history(http::Request& request);

// GET /service_status: 200 {success: true, statuses: {key: `systemctl is-active` text, or
// "unknown" when the query could not run (logged "Error checking status for <unit>: ...")},
// updates_available: {l2tp: true and/or singbox: true, only when on offer}}. The rows: openvpn
// and panel always, cisco, l2tp, wireguard and singbox when installed.
http::Response get_service_status(http::Request& request);

// POST /service_control/<service_name>/<action>: start, stop or restart one of the six keys.
// 400 "Invalid service or action." for anything else; wireguard is handed to systemctl without
// waiting ("Service 'wireguard' <action> requested."); a panel stop or restart runs 3 s after
// the reply ("Panel service will <action> in a moment."); otherwise "Service '<key>'
// <action>ed successfully." or 500 with the command's failure.
http::Response service_control(http::Request& request);

}  // namespace tarvo::web
