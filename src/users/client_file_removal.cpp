#include "users/client_file_removal.hpp"

#include <stdexcept>
#include <utility>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "users/openvpn_client.hpp"

namespace tarvo::users {

std::vector<std::string> client_file_paths(const std::vector<std::string>& usernames,
                                           ClientFiles which) {
  std::vector<std::string> paths;
  paths.reserve(usernames.size() * (which == ClientFiles::profile ? 1 : 2));
  for (const std::string& username : usernames) {
    OpenvpnClientFiles files;
    try {
      files = openvpn_client_files(username);
    } catch (const UnsafeUsername&) {
      log::warning("Skipping the client profile of unsafe user name {}",
                   pytext::repr_str(username));
      continue;
    }
    paths.push_back(paths::real(files.stored_profile));
    if (which == ClientFiles::profile_and_ccd) paths.push_back(paths::real(files.ccd_file));
  }
  return paths;
}

void remove_files_with_xargs(const std::vector<std::string>& real_paths) {
  if (real_paths.empty()) return;
  std::string input;
  for (std::size_t i = 0; i < real_paths.size(); ++i) {
    if (i > 0) input.push_back('\0');
    input += real_paths[i];
  }
  proc::Result removal =
      proc::run({"xargs", "-0", "rm", "-f"},
                {.input = std::move(input), .timeout = CLIENT_FILES_REMOVAL_TIMEOUT});
  if (!removal.started) throw std::runtime_error(removal.error);
}

}  // namespace tarvo::users
