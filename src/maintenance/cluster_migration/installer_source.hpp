#pragma once
// The protocol installer scripts of the cluster migration: "<base>/<file name>" under the base
// address install.json names ("installer_scripts_base_url", INSTALLER_SCRIPTS_BASE_URL), each
// accepted only with the SHA-256 digest pinned for its file name there ("installer_sha256").
// Downloads go under the outside-download rule; an installer without a pinned digest is never
// downloaded.
#include <functional>
#include <map>
#include <string>

namespace tarvo::cluster_migration {

inline constexpr int INSTALLER_DOWNLOAD_ATTEMPTS = 3;
inline constexpr double INSTALLER_RETRY_PAUSE = 2;
inline constexpr double INSTALLER_DOWNLOAD_TIMEOUT = 60;

struct InstallerSources {
  std::string base_url{};                       // "" when the installation names none
  std::map<std::string, std::string> sha256{};  // file name -> hex digest
};

// Set once at start-up; tests point them at loopback.
void set_installer_sources(InstallerSources sources);
InstallerSources installer_sources();
// INSTALLER_SCRIPTS_BASE_URL: the base address without trailing slashes.
std::string installer_scripts_base_url();
// "<base>/<file name>"; "" without a base.
std::string installer_url(const std::string& file_name);
// The pinned digest of a file name, lower case; "" when none is pinned.
std::string installer_sha256(const std::string& file_name);
// The last path segment of an address ("install_cisco.sh" of ".../install_cisco.sh?x").
std::string installer_file_name(const std::string& url);

// Up to three GETs of `url`, 2 s apart, each within 60 s; the body is kept only with status 2xx
// and the digest `sha256`, and then takes the place of `script_path` (a system path) with mode
// 0755 by one rename, so an older file stays until a checked one replaces it. Throws
// std::runtime_error with the last reason otherwise ("no pinned SHA-256 digest for <file>"
// without a digest, nothing fetched).
void download_installer(const std::string& url, const std::string& sha256,
                        const std::string& script_path);

// The pause between download attempts (tests make it instant).
void set_installer_pause_for_tests(std::function<void(double)> pause);

}  // namespace tarvo::cluster_migration
