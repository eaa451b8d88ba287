#pragma once
// The OpenVPN client of one VPN user on the main server: the client script that issues and
// revokes the user's certificate and profile, run one at a time in the process, and the files
// the panel keeps for the client. The user name reaches a path or the script's command line
// only through OpenvpnClientFiles, which refuses a name that is not a safe user name.
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/proc.hpp"
#include "protocols/openvpn/paths.hpp"

namespace tarvo::users {

using openvpn::CCD_DIR;
using openvpn::OVPN_FILES_DIR;
// The system's OpenVPN client script.
inline constexpr const char* OPENVPN_SCRIPT_PATH = "/root/openvpn.sh";
// Where the client script leaves a new profile.
inline constexpr const char* OPENVPN_SCRIPT_PROFILE_DIR = "/root";
// Time limits of the script's runs, in seconds.
inline constexpr double OPENVPN_ADD_CLIENT_TIMEOUT = 120;
inline constexpr double OPENVPN_REVOKE_CLIENT_TIMEOUT = 120;

// PROVISION_LOCK: held around every run of the client script that changes the server's one PKI
// (the signing of a new client, revocation, certificate reissue). Held across the script's run by
// design. The making of a new client's key and request changes nothing shared and runs without
// it, for several clients at once.
std::mutex& provision_lock();

class UnsafeUsername : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The files and script command lines of one user's OpenVPN client.
struct OpenvpnClientFiles {
  std::string username{};
  std::string script_profile{};                  // "/root/<username>.ovpn", written by the script
  std::string stored_profile{};                  // "<OVPN_FILES_DIR>/<username>.ovpn"
  std::string ccd_file{};                        // "<CCD_DIR>/<username>"
  std::vector<std::string> add_command() const;  // script --addclient <username>
  std::vector<std::string> request_command() const;  // script --newrequest <username>
  std::vector<std::string> sign_command() const;     // script --signclient <username>
  std::vector<std::string> revoke_command() const;   // script --revokeclient <username> -y
};

// Throws UnsafeUsername for a name that core::is_safe_username refuses.
OpenvpnClientFiles openvpn_client_files(const std::string& username);

// Runs one command of the client script under PROVISION_LOCK, directly (no shell), with the
// panel's environment (and its TARVO_ROOT), output captured.
proc::Result run_openvpn_client_script(const std::vector<std::string>& argv, double timeout);

// Runs one command of the client script as above but without PROVISION_LOCK: for the steps that
// change nothing shared.
proc::Result run_openvpn_client_script_unlocked(const std::vector<std::string>& argv,
                                                double timeout);

// The client's certificate and "/root/<username>.ovpn": the key and request without the lock,
// then the signing and the profile under it (each run limited to OPENVPN_ADD_CLIENT_TIMEOUT).
// The result of the first run that fails, else of the signing.
proc::Result add_openvpn_client(const OpenvpnClientFiles& client);
// Revokes the client's certificate without asking (limit OPENVPN_REVOKE_CLIENT_TIMEOUT).
proc::Result revoke_openvpn_client(const OpenvpnClientFiles& client);

// "exit status 3: <stderr>", "command timed out after 120s"...: why a run failed.
std::string script_failure_text(const proc::Result& result);

}  // namespace tarvo::users
