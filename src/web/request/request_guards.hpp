#pragma once
// Before-request hooks that hide the admin panel: the bare root while a custom admin path is in
// force, and everything but the end users' paths on a subscription port. Both refuse with the
// panel's ordinary 404.
#include <array>
#include <optional>

#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

inline constexpr std::array<const char*, 13> SUBSCRIPTION_PORT_PATHS = {
    "/sub/",
    "/static/",
    "/ovpnfiles/",
    "/download_",
    "/get_user_data/",
    "/get_user_connections/",
    "/create_zip_for_config",
    "/get_show_master_ovpn",
    "/get_subpage_download_data/",
    "/socket.io/",
    "/api/",
    "/favicon.ico",
    "/margebacktel"};

// Raises the 404 for the path "/" while custom_admin_path_enabled is on.
std::optional<http::Response> enforce_custom_path_protection(http::Request& request);

// Raises the 404 (with the "Stealth Block" warning) for a path outside SUBSCRIPTION_PORT_PATHS
// that arrived on the main or a sub-admin's subscription port, unless that port is also the
// panel's port or a sub-admin's panel port. Any failure of its own lets the request pass.
std::optional<http::Response> restrict_access_on_subscription_port(http::Request& request,
                                                                   db::Database& db);
// True when restrict_access_on_subscription_port looks at the sub-admins in the database for
// this request: it arrived on a port other than the panel's.
bool subscription_port_check_may_block(const http::Request& request);

// The port a request arrived on, as text: its arrival port when a port-forwarding rule brought
// it from a port other than the listening one, else the text after the last ':' of the Host
// header (nothing when there is no ':'), as a proxy on this host passes it on.
std::optional<std::string> request_port_text(const http::Request& request);

}  // namespace tarvo::web
