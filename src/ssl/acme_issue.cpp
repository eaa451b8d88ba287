#include "ssl/acme_issue.hpp"

#include <sys/stat.h>

#include <map>
#include <stdexcept>
#include <vector>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/proc.hpp"
#include "base/timeutil.hpp"
#include "ssl/acme_setup.hpp"
#include "ssl/domain_names.hpp"
#include "ssl/domain_routes.hpp"

namespace tarvo::ssl {
namespace {

constexpr double kPortSettleSeconds = 1.5;

bool usable_pair(const std::string& cert_path, const std::string& key_path) {
  struct stat cert {
  }, key{};
  return ::stat(paths::real(cert_path).c_str(), &cert) == 0 &&
         ::stat(paths::real(key_path).c_str(), &key) == 0 && cert.st_size > 0;
}

// acme.sh's output when it failed: standard error, or the runner's reason when it never ended.
std::string failure_text(const proc::Result& r) {
  if (r.timed_out && r.err.empty()) return r.error;
  return r.err;
}

}  // namespace

std::pair<bool, std::string> issue_individual_cert(const core::SSLDomain& domain_obj) {
  const std::string& domain = domain_obj.domain;
  if (!is_valid_ssl_domain(domain)) return {false, "Invalid domain name: " + domain};
  const std::string dir = ssl_domain_cert_dir(domain);
  files::ensure_dir(dir);
  const std::string cert_path = dir + "/cert.pem";
  const std::string key_path = dir + "/key.pem";
  if (usable_pair(cert_path, key_path)) return {true, "Exists"};

  const std::map<std::string, std::string> env = {{"HOME", paths::real("/root")}};
  (void)proc::run({"fuser", "-k", "80/tcp"}, {.env = env, .timeout = SSL_COMMAND_TIMEOUT});
  timeutil::pause(kPortSettleSeconds);

  const std::string acme = paths::real(ACME_SH_PATH);
  proc::Result issued = proc::run({acme, "--issue", "--standalone", "--listen-v4", "-d", domain,
                                   "--keylength", "ec-256", "--force", "--server", "letsencrypt"},
                                  {.env = env, .timeout = ACME_COMMAND_TIMEOUT});
  if (!issued.started) throw std::runtime_error(issued.error);
  if (!issued.ok()) {
    const std::string why = failure_text(issued);
    log::error("Failed to issue for {}: {}", log::shown(domain), why);
    return {false, why};
  }
  proc::Result installed =
      proc::run({acme, "--install-cert", "-d", domain, "--ecc", "--fullchain-file",
                 paths::real(cert_path), "--key-file", paths::real(key_path)},
                {.env = env, .timeout = ACME_COMMAND_TIMEOUT});
  if (!installed.started) throw std::runtime_error(installed.error);
  if (installed.ok()) return {true, "Issued"};
  log::error("Failed to install cert files for {}: {}", log::shown(domain),
             failure_text(installed));
  return {false, INSTALL_FAILED_MESSAGE};
}

}  // namespace tarvo::ssl
