#pragma once
// What the WireGuard client downloads behind a user's token share: the endpoint ids of their
// paths read, and the client file sent as an attachment.
#include <cstdint>
#include <string>

#include "base/pyjson.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// The first object of the settings' tunnel_profiles whose id, written as text (a missing or
// null id as "None"), equals `endpoint_id`; null when there is none.
pyjson::Json wg_main_tunnel_entry(const pyjson::Json& settings, const std::string& endpoint_id);

// The row id an endpoint id names (Python int() of the text); std::invalid_argument otherwise,
// which ends the request with the generic 500.
int64_t wg_endpoint_row_id(const std::string& endpoint_id);

// Status 200, the text as an application/octet-stream body, and Content-Disposition
// `attachment; filename="<ASCII name>"; filename*=UTF-8''<percent-encoded name>` (the ASCII
// name keeps ASCII letters, digits, "_", "-" and "."; the encoded one leaves those and "~").
http::Response wg_conf_attachment(const std::string& text, const std::string& file_name);

}  // namespace tarvo::web
