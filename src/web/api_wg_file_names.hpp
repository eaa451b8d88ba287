#pragma once
// The suggested file names of a user's WireGuard client configurations in the REST API's
// connection information: the user's name and the endpoint's display name, each part cleaned
// of control characters, path separators, quotes and semicolons, white space tidied, at most 60
// characters a part. Letters of every script, emoji and joiners stay. Pure functions.
#include <string>

#include "base/pyjson.hpp"

namespace tarvo::web {

// One name part: control characters U+0000-U+001F and U+007F removed, "/", "\" and ":" made
// "-", double quotes and semicolons removed, runs of white space made one blank and both ends
// trimmed; an empty result gives `fallback` as it is. Longer than 60 characters: the first 60,
// trailing white space removed. A null value starts from the fallback, other values from their
// text form.
std::string api_wg_safe_part(const pyjson::Json& value, const std::string& fallback = "");

// "<user>-<server><tag>.conf" for the types main and node (and any other, then with fallback
// "wg"), "<user>-<left>-<right><tag>.conf" for main_tunnel and node_tunnel, the entry's name
// split at its first " - " (else right is the endpoint_id, or "tunnel"). The name is the entry's
// name, else its server_type, else "wg". The tag is "-<suffix>" (not cleaned) when the suffix is
// not empty. Only server_type, name and endpoint_id of the entry are read.
std::string api_wg_filename_from_server(const std::string& username, const pyjson::Json& server,
                                        const std::string& suffix = "");

}  // namespace tarvo::web
