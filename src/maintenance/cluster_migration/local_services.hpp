#pragma once
// The main server's own protocol services in the cluster migration: a service found by `which`
// is left alone; a missing one gets its installer from the installer repository (a verified
// download, installer_source.hpp), run as `bash <script>` within 600 s.
#include <string>
#include <utility>

namespace tarvo::cluster_migration {

inline constexpr double LOCAL_INSTALLER_TIMEOUT = 600;
inline constexpr double LOCAL_PROBE_TIMEOUT = 10;
inline constexpr const char* CISCO_INSTALLER = "install_cisco.sh";
inline constexpr const char* L2TP_INSTALLER = "install_l2tp.sh";
inline constexpr const char* WIREGUARD_INSTALLER = "install_wireguard.sh";
inline constexpr const char* SINGBOX_INSTALLER = "install_singbox.sh";
inline constexpr const char* CISCO_INSTALLER_PATH = "/root/install_cisco.sh";
inline constexpr const char* L2TP_INSTALLER_PATH = "/root/install_l2tp.sh";
inline constexpr const char* WIREGUARD_INSTALLER_PATH = "/root/install_wireguard.sh";
inline constexpr const char* SINGBOX_INSTALLER_PATH = "/root/install_singbox.sh";

// (true, "<display name> Service Detected (Skipping Install).") when `which <service_name>`
// succeeds; else the download of `url` (its digest pinned for the address's file name) to
// `script_path`, its run, and (true, "<display name> Installed Successfully."); any failure:
// (false, its text). An L2TP installer (a path holding "l2tp") first gets /etc/ppp/ip-up.d and
// /etc/ppp/ip-down.d. Never throws.
std::pair<bool, std::string> install_local_service_step(const std::string& url,
                                                        const std::string& script_path,
                                                        const std::string& service_name,
                                                        const std::string& display_name);

}  // namespace tarvo::cluster_migration
