#pragma once
// ZIP bundles of a user's OpenVPN profiles: made on request in OVPN_FILES_DIR and fetched by a
// signed link.
#include <string>

#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

inline constexpr const char* ZIP_REFUSED_MESSAGE = "User not found or permission denied";

struct ConfigZipServices {
  db::Database& db;
  std::string secret_key;
};

// POST /create_zip_for_config/<username>/<server_type>/<endpoint_id>/<port>/<protocol>, for a
// signed-in main admin, the user's own sub-admin or a caller with the user's ?token= (others,
// and names that are no safe user name: 404 {"success": false, "message": "User not found or
// permission denied"}). "multi_server" bundles the multi-server profile (endpoint and port
// unread), any other type the profile of that endpoint. The bundle replaces the file of its
// name; the reply is {"success": true, "download_url": <signed link>}. Every failure, a
// builder's refusal included ("404 Not Found: Base OVPN file not found."), is logged and
// answered 500 {"success": false, "message": <its text>}.
http::Response create_zip_for_config(http::Request& request, const ConfigZipServices& services);

// GET /ovpnfiles/<filename>?exp=&sig=: the bundle as an application/zip attachment. A name not
// ending in ".zip" is refused 403, one holding ".." 404 (both logged as warnings); a name with
// NUL, a missing, wrong or passed signature, and a name that is no file get the not-found page.
http::Response download_zip_file(http::Request& request, const std::string& secret_key);

}  // namespace tarvo::web
