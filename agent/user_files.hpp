#pragma once
// The per-user files of the node and the fields of the user commands. A user name from the panel
// reaches a path or a command only after user_field() has checked it (core::is_safe_username),
// and every per-user path is built by user_file_path().
#include <optional>
#include <string>
#include <string_view>

#include "base/pyjson.hpp"
#include "protocols/openvpn/paths.hpp"

namespace tarvo::agent {

// The users' OpenVPN client profiles ("<name>.ovpn") and client configuration files ("<name>").
using openvpn::CCD_DIR;
using openvpn::OVPN_FILES_DIR;

// The command's "username": text that passes the safe-name rule; otherwise the command fails
// ("Invalid username").
std::string user_field(const pyjson::Json& command);

// The command's text field `name`; fails when it is missing or not text.
std::string text_field_of(const pyjson::Json& command, const char* name);

// A text field that may be missing or null (nothing then); fails when it is something else.
std::optional<std::string> optional_text_field(const pyjson::Json& command, const char* name);

// "<dir>/<username><suffix>"; throws std::invalid_argument for a name that is not safe.
std::string user_file_path(std::string_view dir, const std::string& username,
                           std::string_view suffix = "");

std::string ovpn_profile_path(const std::string& username);
std::string ccd_path(const std::string& username);

// Whether a symbolic link stands at a system path (it is never followed).
bool is_symlink(std::string_view path);

// Removes the file (or symbolic link) at a system path; false when there was none.
bool remove_user_file(std::string_view path);

}  // namespace tarvo::agent
