#pragma once
// The start-up repair of the stored client profiles: every "<name>.ovpn" in OVPN_FILES_DIR ends
// with the profile marker comment and a FRIENDLY_NAME line carrying the file's name.
#include <cstddef>
#include <string>
#include <string_view>

namespace tarvo::openvpn {

inline constexpr const char* PROFILE_MARKER = "# OVPN_ACCESS_SERVER_PROFILE=";
inline constexpr const char* FRIENDLY_NAME_SETTING = "setenv FRIENDLY_NAME";

// The entry name without its last extension (Python's os.path.splitext): leading full stops do
// not begin one, so "team.a.ovpn" gives "team.a" and ".ovpn" stays ".ovpn".
std::string profile_display_name(std::string_view entry_name);

// The profile with every line holding "setenv FRIENDLY_NAME" dropped, a line end added to its
// last line when it lacks one, the marker line appended unless some line holds the marker text,
// and `setenv FRIENDLY_NAME "<display name>"` appended. Line ends are read as a file read in
// text mode gives them and written as "\n".
std::string repaired_profile(std::string_view text, std::string_view display_name);

// Threads that rewrite profiles at the same time.
inline constexpr std::size_t PROFILE_REPAIR_THREADS = 8;

// Once per start: repairs every entry of OVPN_FILES_DIR whose name ends with ".ovpn" (letter
// case counts; subfolders are not searched), rewriting the file in place so it keeps its owner
// and mode. A missing folder does nothing. An entry that is not a regular file, is not UTF-8
// text or cannot be rewritten is logged (warning) and skipped; the others are still repaired.
void batch_fix_existing_ovpn_files();

}  // namespace tarvo::openvpn
