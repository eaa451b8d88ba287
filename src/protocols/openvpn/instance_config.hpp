#pragma once
// The server configuration text of one extra OpenVPN instance (a port_protocol row), built from
// the template.conf of the panel's working folder, or from a minimal configuration when that
// cannot be read.
#include <string>

#include "core/model/servers.hpp"

namespace tarvo::openvpn {

// Opened by this relative name: looked up in the process's working folder.
inline constexpr const char* INSTANCE_TEMPLATE = "template.conf";

// The instance's subnet number: (management_port mod 254) + 1, from 1 to 254.
int instance_subnet_number(const core::PortProtocol& instance);

// The template with {PUBLIC_PORT}, {PROTOCOL}, {SUBNET} and {SUBNET_IPV6} filled in, every
// "management ..." line replaced by one "management 127.0.0.1 <management_port>" at the end,
// and, for UDP, "explicit-exit-notify" added when no line mentions it. Lines joined by "\n",
// none after the last. An unreadable template is logged ("CRITICAL: 'template.conf' not
// found. ...") and the minimal configuration is used instead. A protocol that would break its
// line is refused (line_text::FieldRefused) before the template is read.
std::string generate_instance_config(const core::PortProtocol& instance);

}  // namespace tarvo::openvpn
