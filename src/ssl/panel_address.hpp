#pragma once
// The pieces of the panel's own address that the certificate routes send the browser to after
// the restart that follows them.
#include <string>

#include "base/pyjson.hpp"

namespace tarvo::ssl {

// The panel's port as text: PANEL_PORT as it is when set (not empty), else the port of the
// panel's unit file (core::effective_panel_port, whose core::PanelPortError is passed on).
std::string panel_port_text();

// "/" + custom_admin_path without its outer "/" while custom_admin_path_enabled is on and the
// path is not empty; "" otherwise.
std::string admin_url_suffix(const pyjson::Json& settings);

// "https" when the HTTPS server would find a certificate pair at its next start (the root pair
// or a complete folder of "live"), else "http".
std::string panel_scheme();

}  // namespace tarvo::ssl
