#pragma once
// The refreshes of two generated daemon files that the service status offers when their
// version marker is out of date: the main server's strongSwan configuration and the sing-box
// log rotation. Both behind main_admin_required, at fixed paths; each replaces its file
// atomically (owner and mode kept), never emptying it first.
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

inline constexpr double STRONGSWAN_RESTART_TIMEOUT = 30;
inline constexpr double CRON_RESTART_TIMEOUT = 15;

// POST /update_l2tp_config: 400 without /etc/ipsec.conf; 200 {already_updated: true} when the
// marker is there; otherwise the file is copied to /etc/ipsec.conf.bak.<seconds> (mode and
// times kept), replaced by the template, strongSwan restarted, and the reply says whether it
// came up ("active") or 500 {config_written: true} naming the backup and the state. A failure
// on the way is logged "Error updating L2TP config: ..." and answers 500 with its text.
http::Response update_l2tp_config(http::Request& request);

// POST /update_singbox_logrotate: 400 without the sing-box executable; a current rule file
// answers {already_updated: true} (after adding a missing cron entry); otherwise the rule is
// written (its folder made 0755 when missing), the cron entry added when root's crontab names the
// rule nowhere (cron restarted), and an access log above 100 MiB emptied in place (the reply says
// so). A crontab that cannot be read fails before it is touched. Failures are logged "Error
// updating sing-box logrotate: ..." and answer 500 with their text.
http::Response update_singbox_logrotate(http::Request& request);

}  // namespace tarvo::web
