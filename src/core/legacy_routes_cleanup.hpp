#pragma once
// Retires the route file and unit of earlier releases: configurations that still name the file
// are switched to a kept copy, then the unit is stopped, disabled and reset and the file
// deleted.
namespace tarvo::core {

inline constexpr const char* LEGACY_IRAN_ROUTES_PATH = "/etc/openvpn/iran_routes_for_server.conf";
inline constexpr const char* LEGACY_IRAN_ROUTES_KEPT_PATH =
    "/etc/openvpn/iran_routes_for_server.routes";
inline constexpr const char* LEGACY_IRAN_ROUTES_UNIT = "openvpn@iran_routes_for_server.service";
inline constexpr const char* LEGACY_IRAN_ROUTES_CONFIG_GLOBS[] = {"/etc/openvpn/*.conf",
                                                                  "/etc/openvpn/server/*.conf"};

// True when it retired the unit and the file; false when there was nothing to do or a step
// failed (logged). Never throws.
bool legacy_iran_routes_cleanup();

}  // namespace tarvo::core
