#pragma once
// Closing every live sing-box connection of one user on every server that hosts one of the given
// inbounds: on the main server directly, on each hosting node with one "singbox_kill_user"
// command.
#include <optional>
#include <string>

#include "base/httpclient.hpp"
#include "base/pyjson.hpp"
#include "db/database.hpp"

namespace tarvo::singbox {

// {"command": "singbox_kill_user", "username": <username>}
pyjson::Json singbox_kill_user_command(const std::string& username);

// `allowed_singbox_inbounds_json`: JSON text of a list of inbound tags (empty, missing or
// unparsable: nothing is done). The main server is handled first, then each hosting node once,
// whatever its status. Local and sender errors are logged; a database error while a node row is
// read reaches the caller.
void disconnect_singbox_user(db::Database& db, httpclient::Client& client,
                             const std::string& username,
                             const std::optional<std::string>& allowed_singbox_inbounds_json);

}  // namespace tarvo::singbox
