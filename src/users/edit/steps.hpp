#pragma once
// The steps of a user edit, in the order the procedure runs them. A step that can end the edit
// early returns the operator's message; nothing means go on. Field steps only stage on the row
// and add to the change record; the status step stores the row.
#include <optional>
#include <string>

#include "users/edit/run.hpp"

namespace tarvo::users {

// ---- Limits, notes and activation reset (user_edit_limits.cpp) ----

// max_clients, data_limit_unit, data_limit, notes and reset_activation.
std::optional<std::string> edit_limits_and_notes(EditRun& run);
// After the edit is stored: removes the user's traffic-state entry when the reset asked for it,
// and saves the traffic state.
void apply_staged_traffic_reset(const EditRun& run);

// ---- Activation and expiry rules (user_edit_activation.cpp) ----

std::optional<std::string> edit_activation(EditRun& run);

// ---- Node selection (user_edit_nodes.cpp) ----

void edit_allowed_nodes(EditRun& run);

// ---- Protocol access (user_edit_protocols.cpp) ----

// L2TP switch and password; Cisco switch and password.
std::optional<std::string> edit_l2tp(EditRun& run);
std::optional<std::string> edit_cisco(EditRun& run);
// wg1 switch and credentials; the WireGuard instance selection, applied on the servers at once.
std::optional<std::string> edit_wg1(EditRun& run);
void edit_wg_instances(EditRun& run);
// sing-box switch, credentials and inbounds, applied on the servers at once.
void edit_singbox(EditRun& run);
// OpenVPN switch; switching it off withdraws the access at once.
void edit_openvpn(EditRun& run);

// ---- Status and disable reasons (user_edit_status.cpp) ----

// The manual switch and the automatic reasons; then stores the row and decides
// is_user_enabled_now.
void edit_status_and_store(EditRun& run);

// ---- After the edit is stored (user_edit_servers.cpp) ----

// The user on the main server as the edit left it.
std::optional<std::string> apply_locally(EditRun& run);
// Sessions and memberships the user no longer has, on the main server and beyond.
void remove_locally(EditRun& run);
// The new state on the nodes the user may use, and off the nodes taken away.
void propagate_to_nodes(EditRun& run);

}  // namespace tarvo::users
