#pragma once
// Building and applying the router's configuration, one apply at a time. Everything that changes
// what the router's rules take in calls routing_apply_and_reload afterwards: among others the
// sub-admins' own panel and subscription ports, which the router sends out directly like the
// panel's own port (sub-admin creation, edit and deletion call it when such a port was set,
// changed or removed).
//
// The build itself (routing_config_apply.hpp) is wired in at start-up with
// set_routing_apply_body; until then an apply does nothing under the lock and answers (true,
// nothing).
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "db/database.hpp"

namespace tarvo::router {

// ok, and the reason when not ok.
using RoutingApplyResult = std::pair<bool, std::optional<std::string>>;

// ROUTING_APPLY_LOCK: re-entrant; two builds, checks, saves and reloads of the router
// configuration never interleave.
std::recursive_mutex& routing_apply_lock();

// Rebuilds the router configuration from the database and applies it, holding
// routing_apply_lock() while the body runs; then, when the body answered ok and a reload is
// set, reloads with the lock released. `force_reload` reloads the router even when the
// configuration came out unchanged. Failures other than a refused check or reload (database,
// files) are thrown to the caller.
RoutingApplyResult routing_apply_and_reload(db::Database& db, bool force_reload = false);

// What an apply runs under the lock, and the reload that follows an ok answer outside it (true
// when it succeeded; false answers (false, "sing-box reload failed")). An empty body restores
// the default, which answers (true, nothing). The router's start-up sets the real build; tests
// set a recording one.
using RoutingApplyBody = std::function<RoutingApplyResult(db::Database& db, bool force_reload)>;
using RoutingApplyReload = std::function<bool(bool force_reload)>;
void set_routing_apply_body(RoutingApplyBody body, RoutingApplyReload reload = {});

}  // namespace tarvo::router
