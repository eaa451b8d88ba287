#pragma once
// Suggested names of a user's wg1 client files, one per endpoint, so that a client app holding
// several of them tells them apart: "<user>-<server>.conf" and the like. Letters of every
// script, digits, spaces, emoji and joining marks stay; control characters and path separators
// go, white space is tidied, and each part keeps at most 60 characters (code points).
//
// Two families: the file list of the REST API (wg1_safe_part, build_wg1_filename) and the
// user connection information (the strict part, build_wg1_filename_from_server, which also
// drops double quotes and semicolons and reads a whole server-list entry). Pure functions.
#include <optional>
#include <string>

#include "base/pyjson.hpp"

namespace tarvo::wireguard {

inline constexpr size_t WG1_NAME_PART_MAX = 60;

// A value as a name part: the fallback for null; else its text with the control characters
// U+0000-U+001F and U+007F removed, "/", "\" and ":" made "-", runs of white space made one
// space and trimmed; the fallback as it is when nothing is left; at most 60 characters (cut,
// then trailing white space removed).
std::string wg1_safe_part(const std::optional<std::string>& value,
                          const std::string& fallback = "");
// The same, also removing every '"' and ';'.
std::string wg1_strict_safe_part(const std::optional<std::string>& value,
                                 const std::string& fallback = "");

// The text of a JSON value as the names read it: null stays null, a string its text, anything
// else Python's str() of it.
std::optional<std::string> wg1_name_text(const pyjson::Json& value);

// The file-list name: "main"/"node": user-server; tunnels: user-left-right (the display name
// split at its first " - ", else the display name and the endpoint id); any other type:
// user-server-endpoint. ".conf" at the end.
std::string build_wg1_filename(const std::optional<std::string>& username,
                               const std::optional<std::string>& server_type,
                               const std::optional<std::string>& display_name,
                               const std::optional<std::string>& endpoint_id);

// The connection-information name of an entry (its server_type, name and endpoint_id read,
// each may be missing): as above with the strict part, other types user-name (fallback
// "wg"), and "-" plus
// the suffix (as it is) before ".conf" when the suffix is not empty.
std::string build_wg1_filename_from_server(const std::optional<std::string>& username,
                                           const pyjson::Json& server,
                                           const std::string& suffix = "");

// The name a wg1 download is sent under, from the user name and the endpoint's labels. Each
// part: null gives the fallback as it is; in Unicode mode the control characters are removed,
// in ASCII mode spaces become "-" and everything but ASCII letters, digits, "-", "_" and "." goes;
// then "/", "\" and ":" become "-", '"' and ';' go, runs of "-" become one and "-" is trimmed at
// both ends; nothing left gives the fallback; at most 60 characters (cut, trailing "-" removed).
std::string wg1_download_part(const std::optional<std::string>& value, const std::string& fallback,
                              bool allow_utf8);
// The user ("user"), the server label ("server") when not empty and the node label ("node")
// when not empty, a part equal to the one before it (letter case aside) dropped, joined by "-",
// cut to 180 characters (Unicode mode) or 15 (ASCII mode) with trailing "-" and spaces removed,
// then ".conf".
std::string wg1_download_filename(const std::string& username, const std::string& main_name,
                                  const std::string& node_name, bool allow_utf8);
// The plain form of a file name for Content-Disposition's filename: ASCII letters, digits, "_",
// "-" and "." kept; "wireguard.conf" when nothing or only ".conf" is left.
std::string wg1_ascii_file_name(const std::string& name);
// The plain form that wg-quick also takes as an interface name: leading "-" and "." removed,
// then a name before ".conf" longer than the 15 characters it allows is cut to 15, trailing "-"
// removed; "wireguard.conf" when nothing is left.
std::string wg1_interface_file_name(const std::string& name);

}  // namespace tarvo::wireguard
