#pragma once
// The main admin's editor of the OpenVPN download file-name format: GET
// /api/v1/get_filename_format and POST /api/v1/save_filename_format (both behind
// main_admin_required).
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// {"success": true, "current_format": <ovpn_filename_format as stored, [] when absent>,
// "available_tags": [{"name", "value"} of each tag]}.
http::Response get_filename_format(http::Request& request);

// Stores the body's "format" ([] when absent) unchanged: 200 "Filename format saved!"; 400
// "Invalid format data." when it is not a list; 400 "Invalid tag: <value>" for the first tag
// part naming no tag (nothing stored); 500 with the error's text for anything else (a body that
// is no JSON object, a part that is no object, settings that cannot be read or written).
http::Response save_filename_format(http::Request& request);

}  // namespace tarvo::web
