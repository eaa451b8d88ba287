#pragma once
// The installation settings file install.json beside the program: built-in default passwords
// and keys of an installation, kept out of the code.
#include <map>
#include <string>

#include "router/sources.hpp"

namespace tarvo::app {

inline constexpr const char* DEFAULT_SERVER_IP_PROBE_ADDRESS = "8.8.8.8";

struct InstallSettings {
  // The password of the PostgreSQL role that the migration creates, and the default db_pass.
  std::string db_migrate_pass{};
  // The main admin's password when ADMIN_PASSWORD is not set.
  std::string admin_password{};
  // The public IPv4 address that the outbound-address lookup aims a UDP socket at (no packet is
  // sent); a public DNS resolver's address.
  std::string server_ip_probe_address = DEFAULT_SERVER_IP_PROBE_ADDRESS;
  // A PEM file of CA certificates that downloads from outside addresses trust besides the
  // system's store; "" for none.
  std::string extra_ca_file{};
  // Where the node agent is downloaded from when no local copy exists, and the SHA-256 digest
  // (hex) the download must have; without both there is no download.
  std::string status_script_url{};
  std::string status_script_sha256{};
  // The base address of the update and asset server (the new-node installer is
  // "<update_server_url>/openvpn.sh"), and the SHA-256 digest (hex) that installer must have;
  // without both the local copy is used.
  std::string update_server_url{};
  std::string openvpn_installer_sha256{};
  // The base address under which the protocol installer scripts lie by file name
  // ("<installer_scripts_base_url>/install_cisco.sh"), and the SHA-256 digest (hex) each must
  // have, by file name; an installer without a digest is never downloaded.
  std::string installer_scripts_base_url{};
  std::map<std::string, std::string> installer_sha256{};
  // Where the acme.sh installer is downloaded from when acme.sh is missing, and the SHA-256
  // digest (hex) it must have; without both no certificate can be issued on a host without it.
  std::string acme_installer_url{};
  std::string acme_installer_sha256{};
  // The router's outside addresses (see router/sources.hpp): the mirror of the category
  // rule sets ("{slug}" marks the category), the connectivity-check URL, the domestic resolvers
  // (empty: the built-in list) and the port their probe asks.
  router::RouterSources router{};
  // The base address of the local sing-box's Clash-compatible API (delay tests, connections,
  // its external_controller); "" keeps the built-in http://127.0.0.1:9190.
  std::string singbox_clash_api_base{};
};

// The folder of the running executable, which holds install.json, templates/ and static/.
std::string program_dir();

// The path of install.json beside the running executable (TARVO_INSTALL_FILE overrides it).
std::string install_settings_path();

// Reads the file; a missing file gives empty values (and the default probe address). A file that
// exists but cannot be read or parsed throws std::runtime_error.
InstallSettings load_install_settings(const std::string& path = install_settings_path());

}  // namespace tarvo::app
