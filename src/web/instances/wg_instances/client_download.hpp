#pragma once
// What the WireGuard client downloads behind a user's token share: the user admitted by the
// token of the path, the endpoint ids of their paths read, and the client file sent as an
// attachment.
#include <cstdint>
#include <optional>
#include <string>

#include "base/pyjson.hpp"
#include "core/model/users.hpp"
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "web/subpage/context.hpp"

namespace tarvo::web {

// The first steps of a download: the file-name mode of the query (?emoji absent or "1": names
// as written; any other value: ASCII), then the path's user name (a name that is no safe name
// or names no user: the not-found page) and token (wrong: 403 "Invalid URL", counted as on
// /sub/). Either `user` or `refusal` is set.
struct WgDownloadAdmission {
  bool use_emoji = true;
  std::optional<core::User> user;
  std::optional<http::Response> refusal;
};
WgDownloadAdmission admit_wg_download(http::Request& request, const SubpageServices& services,
                                      db::UnitOfWork& uow);

// The first object of the settings' tunnel_profiles whose id, written as text (a missing or
// null id as "None"), equals `endpoint_id`; null when there is none.
pyjson::Json wg_main_tunnel_entry(const pyjson::Json& settings, const std::string& endpoint_id);

// The row id an endpoint id names (Python int() of the text); std::invalid_argument otherwise,
// which ends the request with the generic 500.
int64_t wg_endpoint_row_id(const std::string& endpoint_id);

// The refusal of an endpoint that cannot be used: 500 "Invalid host" for an empty host, else
// 500 "Server WireGuard public key not available" for a missing or empty server key.
std::optional<http::Response> wg_endpoint_refusal(const std::string& host,
                                                  const std::optional<std::string>& server_key);

// Status 200, the text as an application/octet-stream body, and Content-Disposition
// `attachment; filename="<name>"; filename*=UTF-8''<name percent-encoded>`, both with the one
// name that wg-quick takes as an interface name (wg1_interface_file_name of `file_name`: ASCII
// letters, digits, "_", "-" and ".", at most 15 characters before ".conf"), whichever of the two
// the client reads. `file_name` itself stays the name the panel stores the file under.
http::Response wg_conf_attachment(const std::string& text, const std::string& file_name);

}  // namespace tarvo::web
