#pragma once
// The panel's own title and logo: storing the title with an uploaded logo, removing the logo,
// and handing the stored logo to browsers (the login page shows it, so without a login).
#include <cstddef>

#include "http/request.hpp"
#include "http/response.hpp"
#include "web/request/panel.hpp"

namespace tarvo::web {

// Largest logo upload, in bytes.
inline constexpr std::size_t PANEL_LOGO_MAX_BYTES = 5242880;

// POST /save_panel_branding (main admin): form panel_title, optional file logo_file (a .png
// name; a PNG or JPEG image of at most PANEL_LOGO_MAX_BYTES and 4096 x 4096, stored as an
// RGBA PNG at CUSTOM_LOGO_PATH, panel_logo_url "/panel_logo_asset?v=<seconds>"). A refused
// logo stores nothing, the title included.
http::Response save_panel_branding(http::Request& request);

// POST /reset_panel_logo (main admin): panel_logo_url null, the stored and the legacy logo
// files removed. `static_folder` is the real folder of the static files.
http::Response reset_panel_logo(const std::string& static_folder);

// GET /panel_logo_asset: the stored logo as image/png, else the not-found page.
http::Response serve_panel_logo_asset(http::Request& request, const Panel& panel);

}  // namespace tarvo::web
