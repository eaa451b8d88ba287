#include "ssl/acme_setup.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "base/checked_download.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "ssl/domain_routes.hpp"

namespace tarvo::ssl {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kInstallerDownloadTimeout{60};
constexpr std::size_t kInstallerMaxBytes = 8 * 1024 * 1024;

// The command each dependency is looked for by, and the package that gives it.
const std::vector<std::pair<std::string, std::string>>& dependencies() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"socat", "socat"}, {"curl", "curl"}, {"cron", "cron"}, {"openssl", "openssl"}};
  return table;
}

std::mutex source_mutex;
AcmeInstallerSource configured_source;

// Whether the rule that "open" inserted is still there to be taken out by "close".
std::mutex firewall_mutex;
bool port80_rule_inserted = false;

std::string joined(const std::vector<std::string>& items, const char* separator) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

// A command that could not start, ran out of time or ended with a failing status, named the
// way a failed command names itself.
[[noreturn]] void command_failed(const std::vector<std::string>& argv, const proc::Result& r) {
  if (!r.started) throw std::runtime_error(r.error);
  const std::string command = "Command '" + pytext::repr_list(argv) + "'";
  if (r.timed_out) throw std::runtime_error(command + " " + r.error);
  throw std::runtime_error(command + " returned non-zero exit status " +
                           std::to_string(r.exit_code) + ".");
}

void check_run(const std::vector<std::string>& argv, const proc::Options& options) {
  proc::Result r = proc::run(argv, options);
  if (!r.ok()) command_failed(argv, r);
}

bool answers_which(const std::string& command) {
  proc::Result r = proc::run({"which", command}, {.timeout = SSL_COMMAND_TIMEOUT});
  if (!r.started) throw std::runtime_error(r.error);
  return r.ok();
}

// The published installer, checked against its digest, in a new private file; its real path.
std::string fetch_installer() {
  const AcmeInstallerSource source = acme_installer_source();
  if (source.url.empty() || source.sha256.empty()) {
    throw std::runtime_error(
        "no acme.sh installer address and digest are set (install.json acme_installer_url and "
        "acme_installer_sha256)");
  }
  const std::string body = httpclient::download_checked(
      source.url, source.sha256, kInstallerDownloadTimeout, "acme.sh installer",
      "acme_installer_sha256", kInstallerMaxBytes);
  return files::make_private_temp_file("acme-installer-", ".sh", body);
}

void run_installer(const std::string& email) {
  const std::string script = fetch_installer();
  const std::vector<std::string> argv = {"sh", script, "--install-online", "-m", email};
  proc::Result r =
      proc::run(argv, {.env = {{"HOME", paths::real("/root")}}, .timeout = ACME_COMMAND_TIMEOUT});
  std::error_code ec;
  fs::remove(script, ec);
  if (!r.ok()) command_failed(argv, r);
}

bool acme_sh_present() {
  std::error_code ec;
  return fs::exists(paths::real(ACME_SH_PATH), ec);
}

const std::vector<std::string> kPort80Rule = {"INPUT", "-p", "tcp",   "--dport",
                                              "80",    "-j", "ACCEPT"};

std::vector<std::string> iptables(const char* verb) {
  std::vector<std::string> argv = {"iptables", verb};
  argv.insert(argv.end(), kPort80Rule.begin(), kPort80Rule.end());
  return argv;
}

}  // namespace

void set_acme_installer_source(AcmeInstallerSource source) {
  std::lock_guard lock(source_mutex);
  configured_source = std::move(source);
}

AcmeInstallerSource acme_installer_source() {
  std::lock_guard lock(source_mutex);
  return configured_source;
}

bool install_acme_sh(const std::string& email,
                     const std::function<void(const std::string&)>& report) {
  auto tell = [&report](const std::string& message) {
    log::info("{}", message);
    if (report) report(message);
  };
  tell("Checking system dependencies (socat, curl, cron, openssl)...");
  try {
    std::vector<std::string> missing, packages;
    for (const auto& [command, package] : dependencies()) {
      if (!answers_which(command)) {
        missing.push_back(command);
        packages.push_back(package);
      }
    }
    if (missing.empty()) {
      tell("All system dependencies are already installed.");
    } else {
      tell("Installing missing dependencies: " + joined(missing, ", ") + "...");
      (void)proc::run({"apt-get", "update"}, {.timeout = APT_COMMAND_TIMEOUT});
      std::vector<std::string> install = {"apt-get", "install", "-y"};
      install.insert(install.end(), packages.begin(), packages.end());
      check_run(install, {.timeout = APT_COMMAND_TIMEOUT});
      tell("Verifying dependency installation...");
      std::vector<std::string> still;
      for (const std::string& command : missing) {
        if (!answers_which(command)) still.push_back(command);
      }
      if (!still.empty()) {
        throw std::runtime_error("Dependencies still missing after install attempt: " +
                                 joined(still, ", "));
      }
      tell("Dependencies installed.");
    }
    if (acme_sh_present()) {
      tell("acme.sh is already installed.");
      return true;
    }
    tell("Downloading and installing acme.sh...");
    run_installer(email);
    if (!acme_sh_present()) {
      throw std::runtime_error(
          "acme.sh install command finished but the script still isn't present at the expected "
          "path.");
    }
    tell("acme.sh installed successfully.");
    return true;
  } catch (const std::exception& error) {
    log::error("Failed to install SSL dependencies: {}", error.what());
    return false;
  }
}

void manage_firewall_port_80(const std::string& action) {
  std::lock_guard lock(firewall_mutex);
  try {
    if (action == "open") {
      const std::vector<std::string> check = iptables("-C");
      proc::Result present = proc::run(check, {.timeout = SSL_COMMAND_TIMEOUT});
      if (!present.started) command_failed(check, present);
      if (present.ok()) {
        log::info("Firewall: Port 80 was already open.");
      } else {
        const std::vector<std::string> insert = iptables("-I");
        check_run(insert, {.timeout = SSL_COMMAND_TIMEOUT});
        port80_rule_inserted = true;
        log::info("🔥 Firewall: Port 80 opened successfully.");
      }
    } else if (action == "close") {
      if (port80_rule_inserted) {
        port80_rule_inserted = false;
        const std::vector<std::string> remove = iptables("-D");
        proc::Result r = proc::run(remove, {.timeout = SSL_COMMAND_TIMEOUT});
        if (!r.started) command_failed(remove, r);
      }
      log::info("🔒 Firewall: Port 80 closed/cleaned up.");
    }
    (void)proc::run({"netfilter-persistent", "save"}, {.timeout = SSL_COMMAND_TIMEOUT});
  } catch (const std::exception& error) {
    log::error("Firewall management error ({} port 80): {}", action, error.what());
  }
}

}  // namespace tarvo::ssl
