#pragma once
// The OpenVPN management consoles of the main server: the main instance on 7505 and every extra
// instance (port_protocol row) assigned to "main", whatever its is_active says.
#include <set>

#include "db/database.hpp"

namespace tarvo::openvpn {

inline constexpr int MAIN_MANAGEMENT_PORT = 7505;

// The management ports of the extra instances assigned to "main" (a null or 0 port left out).
// A database error reaches the caller.
std::set<int> main_extra_management_ports(db::Database& db);

// 7505 and the extra ports; a database error leaves the ports gathered so far (at least 7505).
std::set<int> main_management_ports(db::Database& db);

}  // namespace tarvo::openvpn
