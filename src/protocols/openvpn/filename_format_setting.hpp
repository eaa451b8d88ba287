#pragma once
// The stored file-name format of OpenVPN downloads (settings ovpn_filename_format): its default,
// the tags an operator may use in it, the start-up step that stores the default once, and the
// test a new format passes before it is stored.
#include <array>
#include <optional>
#include <string>

#include "base/pyjson.hpp"

namespace tarvo::openvpn {

struct FilenameTag {
  const char* value;  // the key of the download's values
  const char* label;  // what the operator sees
};

// The tags, in the order the editor offers them.
inline constexpr std::array<FilenameTag, 5> FILENAME_TAGS = {
    {{"username", "Username"},
     {"server_name", "Server Name"},
     {"port", "Port"},
     {"protocol", "Protocol"},
     {"port_display_name", "Port Display Name"}}};

// A fresh copy of the default: tag username, static "_", tag server_name.
pyjson::Json default_filename_format();

// Stores the default when the settings document lacks the key (an empty list stays), printing
// "Migration: Adding 'ovpn_filename_format' to settings.json". Failures are logged
// ("Error in ensure_filename_format_exists: ...") and swallowed.
void ensure_filename_format_exists();

// The value of the first part of type "tag" that names no tag, as the refusal shows it (text
// as it is, other JSON as Python's str()); nothing when every tag is known. Parts of other
// types are not looked at. `format` is a list; a part that is not an object throws
// std::runtime_error.
std::optional<std::string> first_unknown_tag(const pyjson::Json& format);

}  // namespace tarvo::openvpn
