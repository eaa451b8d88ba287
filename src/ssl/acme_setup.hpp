#pragma once
// What certificate issuance needs on the main server before it starts: the ACME client acme.sh
// with the four tools it relies on, and TCP port 80 open in the host firewall for the
// certificate authority's challenge while acme.sh answers it.
#include <functional>
#include <string>

namespace tarvo::ssl {

// The published acme.sh installer: its address and the SHA-256 digest (hex) it must have, from
// install.json (acme_installer_url, acme_installer_sha256); without both nothing is downloaded.
struct AcmeInstallerSource {
  std::string url;
  std::string sha256;
};
// Set once at start-up.
void set_acme_installer_source(AcmeInstallerSource source);
AcmeInstallerSource acme_installer_source();

// Time limits of the commands, in seconds.
inline constexpr double ACME_COMMAND_TIMEOUT = 300;
inline constexpr double APT_COMMAND_TIMEOUT = 900;
inline constexpr double SSL_COMMAND_TIMEOUT = 60;

// Makes sure socat, curl, cron and openssl answer to `which` (apt-get installs the missing ones)
// and that ACME_SH_PATH exists (the installer is fetched under the outside-download rule to a
// private file, its digest checked, and run as `sh <file> --install-online -m <email>` with
// HOME=/root). Each step is logged at INFO and handed to `report` when given. True when all is
// in place; false after any failure, logged as "Failed to install SSL dependencies: <why>".
// Only an exception of the first report reaches the caller.
bool install_acme_sh(const std::string& email,
                     const std::function<void(const std::string&)>& report = {});

// "open": inserts "INPUT -p tcp --dport 80 -j ACCEPT" unless the rule is there already;
// "close": deletes the one copy an earlier "open" of this process inserted (a rule the operator
// had before stays). Every action that did not fail then runs `netfilter-persistent save`.
// Failures are logged as "Firewall management error (<action> port 80): <why>"; never throws.
void manage_firewall_port_80(const std::string& action);

}  // namespace tarvo::ssl
