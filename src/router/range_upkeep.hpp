#pragma once
// Keeping the stored range mappings in step: with the client ranges found now (a mapping
// follows its range by protocol and label when the range's addresses change, and keeps its
// target), and with deleted outbounds and load balancers (every reference to them is cleared).
// Every mapping whose range or state changes here has the traffic figures of its old range
// forgotten, so they start again from zero.
#include <string>

#include "db/database.hpp"

namespace tarvo::router {

// The scheduler job of the periodic reconcile and its queue key.
inline constexpr const char* ROUTING_RECONCILE_RANGES_JOB_ID = "routing_reconcile_ranges";
inline constexpr const char* ROUTING_RECONCILE_RANGES_JOB_KEY = "_routing_reconcile_ranges_job";
inline constexpr int ROUTING_RECONCILE_RANGES_INTERVAL = 600;  // seconds
inline constexpr int ROUTING_RECONCILE_RANGES_JITTER = 75;     // seconds

// Groups the stored mappings by (protocol, label) and, for each group whose pair names a range
// found now, keeps the first row holding that range unchanged (else moves the group's first row,
// by id, onto it) and switches off every other row of the group that is active or has a target.
// A group whose range is held by a mapping of another group of the same protocol is left as it
// is, with a warning. Always commits; true when a row changed. Database failures are thrown.
bool routing_reconcile_range_mappings(db::Database& db);

// Clears the references to a deleted outbound's tag or load balancer's name (exact text): range
// and inbound mappings naming it are switched off with an empty target, rules naming it are
// deleted (one commit for these), and an Iran default naming it becomes "direct". True when
// anything changed.
bool routing_clear_target_references(db::Database& db, const std::string& tag);

// The periodic job: the reconcile and, when it changed a mapping and the sing-box executable is
// installed (singbox_binary_installed), one router apply; a refused apply is logged.
void routing_reconcile_ranges_job(db::Database& db);

}  // namespace tarvo::router
