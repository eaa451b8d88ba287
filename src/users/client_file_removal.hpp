#pragma once
// Removing the stored OpenVPN client files of many users with one command: the paths go to
// `xargs -0 rm -f` on its standard input, NUL-separated, so that their number is not bounded by
// a command line and no file name can be split or read as an option. Every path comes from
// openvpn_client_files, which refuses a name that is not a safe user name.
#include <string>
#include <vector>

namespace tarvo::users {

// Time limit of the removal command, in seconds.
inline constexpr double CLIENT_FILES_REMOVAL_TIMEOUT = 120;

enum class ClientFiles {
  profile,          // OVPN_FILES_DIR/<name>.ovpn
  profile_and_ccd,  // that, then CCD_DIR/<name>
};

// The real paths of the names' files, name by name in order. A name that is not a safe user
// name gets none: it is logged ("Skipping the client profile of unsafe user name <repr>") and
// skipped.
std::vector<std::string> client_file_paths(const std::vector<std::string>& usernames,
                                           ClientFiles which);

// Runs `xargs -0 rm -f` with the paths (nothing at all for none), within
// CLIENT_FILES_REMOVAL_TIMEOUT; its output and exit status are not looked at, so a missing file
// is no error. Throws std::runtime_error when the command cannot be started.
void remove_files_with_xargs(const std::vector<std::string>& real_paths);

}  // namespace tarvo::users
