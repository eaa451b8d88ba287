#pragma once
// A ZIP bundle of one client profile: the bundle's file name, and the archive itself, a single
// Deflate member under the profile's own download name.
#include <string>
#include <string_view>

namespace tarvo::web {

// The file name of the bundle of a profile offered as `download_name`: every ".ovpn" becomes
// ".zip", then the text is reduced to ASCII (NFKD), "/" becomes a blank, runs of white space
// become one "_" (none at either end), everything but letters, digits, "_", "." and "-" goes,
// and "." and "_" are stripped at both ends ("Ali Main Server.ovpn" -> "Ali_Main_Server.zip").
std::string zip_bundle_name(std::string_view download_name);

// A ZIP archive with one member `member_name` (stored as ASCII, or as UTF-8 with flag bit 11
// when it holds other characters) holding `data` deflated at level 6, dated `mtime` (epoch
// seconds, stored as the process's local time), made by Unix with mode 0600; no comment.
std::string single_member_zip(const std::string& member_name, std::string_view data, double mtime);

// Writes the bundle of a profile to `path` (a system path): the archive of the profile's text
// behind a UTF-8 byte-order mark, written to a temporary file beside the path (mode 0600) and
// renamed over it, so a reader sees the old bundle or the new one, never part of one. Returns
// the SHA-256 (hex) of the bytes written.
std::string write_profile_bundle(const std::string& path, const std::string& download_name,
                                 std::string_view profile_text);

}  // namespace tarvo::web
