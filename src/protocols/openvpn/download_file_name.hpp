#pragma once
// The file names under which OpenVPN client profiles are offered: the admin's format (settings
// ovpn_filename_format, an ordered list of parts) applied to the values of one download.
#include <string>

#include "base/pyjson.hpp"

namespace tarvo::openvpn {

inline constexpr const char* FILENAME_FORMAT_KEY = "ovpn_filename_format";
// The name used when a format yields nothing usable and there is no user name.
inline constexpr const char* FALLBACK_FILE_NAME = "config";
inline constexpr const char* PROFILE_EXTENSION = ".ovpn";

// The stored format of a settings document as it is; an empty list when the key is absent.
pyjson::Json filename_format(const pyjson::Json& settings);

// The name of one profile download. `format` is a list of parts {type, value}: a "tag" part adds
// the text of values[value] (nothing when values lacks it), a "static" part its own value as
// text, any other part nothing. When the parts give nothing the name is values["username"]
// ("config" without one); the characters \ / * : ? " < > | are then removed, "config" stands
// in when nothing is left, and ".ovpn" is appended. A format that cannot be walked (not a list,
// a part that is not an object, a tag that is a list or an object) is logged and gives
// values["username"] (else "config") + ".ovpn" as it is. Never throws.
std::string generate_dynamic_filename(const pyjson::Json& format, const pyjson::Json& values);

}  // namespace tarvo::openvpn
