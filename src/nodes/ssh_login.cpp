#include "nodes/ssh_login.hpp"

#include <exception>
#include <vector>

namespace tarvo::nodes {
namespace {

// sshpass's own exit statuses for a login that did not get through.
constexpr int kSshpassWrongPassword = 5;
constexpr int kSshpassHostKeyUnknown = 6;

std::string failure_text(const proc::Result& r) {
  if (!r.started) return r.error;
  if (r.timed_out) return "timed out";
  if (std::string detail = ssh_text(r.err); !detail.empty()) return detail;
  if (r.exit_code == kSshpassWrongPassword) return "Authentication failed.";
  if (r.exit_code == kSshpassHostKeyUnknown) return "Host key verification failed.";
  return "ssh ended with exit status " + std::to_string(r.exit_code);
}

}  // namespace

SshResult ssh_login_test(const std::string& ip, const std::string& password, int connect_timeout) {
  SshResult out;
  try {
    std::vector<std::string> options = ssh_host_key_options();
    options.insert(options.end(),
                   {"-o", "ConnectTimeout=" + std::to_string(connect_timeout), "-o",
                    "NumberOfPasswordPrompts=1", "-o", "LogLevel=ERROR", "-p", "22"});
    const double limit = connect_timeout + SSH_LOGIN_BANNER_TIMEOUT;
    proc::Result r = run_sshpass(sshpass_argv(options, "root@" + ip, "true"), password, limit);
    out.success = r.ok();
    if (!out.success) out.error = failure_text(r);
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

}  // namespace tarvo::nodes
