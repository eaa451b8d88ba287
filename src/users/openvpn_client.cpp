#include "users/openvpn_client.hpp"

#include "base/paths.hpp"
#include "base/pytext.hpp"
#include "core/safe_names.hpp"

namespace tarvo::users {

std::mutex& provision_lock() {
  static std::mutex lock;
  return lock;
}

OpenvpnClientFiles openvpn_client_files(const std::string& username) {
  if (!core::is_safe_username(username)) {
    throw UnsafeUsername("unsafe user name for an OpenVPN client");
  }
  OpenvpnClientFiles files;
  files.username = username;
  files.script_profile = std::string(OPENVPN_SCRIPT_PROFILE_DIR) + "/" + username + ".ovpn";
  files.stored_profile = std::string(OVPN_FILES_DIR) + "/" + username + ".ovpn";
  files.ccd_file = std::string(CCD_DIR) + "/" + username;
  return files;
}

std::vector<std::string> OpenvpnClientFiles::add_command() const {
  return {paths::real(OPENVPN_SCRIPT_PATH), "--addclient", username};
}

std::vector<std::string> OpenvpnClientFiles::request_command() const {
  return {paths::real(OPENVPN_SCRIPT_PATH), "--newrequest", username};
}

std::vector<std::string> OpenvpnClientFiles::sign_command() const {
  return {paths::real(OPENVPN_SCRIPT_PATH), "--signclient", username};
}

std::vector<std::string> OpenvpnClientFiles::revoke_command() const {
  return {paths::real(OPENVPN_SCRIPT_PATH), "--revokeclient", username, "-y"};
}

proc::Result run_openvpn_client_script_unlocked(const std::vector<std::string>& argv,
                                                double timeout) {
  proc::Options options{.timeout = timeout};
  // The script maps its paths the way the panel does.
  if (std::string root = paths::root(); !root.empty()) options.env["TARVO_ROOT"] = root;
  return proc::run(argv, options);
}

proc::Result run_openvpn_client_script(const std::vector<std::string>& argv, double timeout) {
  std::lock_guard lock(provision_lock());
  return run_openvpn_client_script_unlocked(argv, timeout);
}

proc::Result add_openvpn_client(const OpenvpnClientFiles& client) {
  proc::Result request =
      run_openvpn_client_script_unlocked(client.request_command(), OPENVPN_ADD_CLIENT_TIMEOUT);
  if (!request.ok()) return request;
  return run_openvpn_client_script(client.sign_command(), OPENVPN_ADD_CLIENT_TIMEOUT);
}

proc::Result revoke_openvpn_client(const OpenvpnClientFiles& client) {
  return run_openvpn_client_script(client.revoke_command(), OPENVPN_REVOKE_CLIENT_TIMEOUT);
}

std::string script_failure_text(const proc::Result& result) {
  if (!result.error.empty()) return result.error;
  std::string text = "exit status " + std::to_string(result.exit_code);
  std::string err = pytext::strip(result.err);
  if (!err.empty()) text += ": " + err;
  return text;
}

}  // namespace tarvo::users
