#pragma once
// The OpenVPN installer that a new node runs: "<update_server_url>/openvpn.sh" from the update and
// asset server, accepted only with status 200, a body that begins with "#!" and the pinned
// SHA-256 digest; else the main server's own /root/openvpn.sh.
#include <functional>
#include <string>

namespace tarvo::provision {

// install.json "update_server_url" and "openvpn_installer_sha256" (hex); both empty by default.
struct InstallerSource {
  std::string update_server_url{};
  std::string sha256{};
};

inline constexpr const char* LOCAL_OPENVPN_INSTALLER = "/root/openvpn.sh";
inline constexpr int INSTALLER_ATTEMPTS = 3;
inline constexpr double INSTALLER_ATTEMPT_TIMEOUT = 30;
inline constexpr double INSTALLER_RETRY_PAUSE = 3;

// A pause of so many seconds (tests replace it).
using Sleeper = std::function<void(double seconds)>;

// The installer's address: the base address without its trailing slashes, then "/openvpn.sh".
std::string openvpn_installer_url(const std::string& update_server_url);

// The installer's bytes: the first of up to three downloads (each within 30 s, a pause of 3 s
// after every failed one) that has status 200, begins with "#!" and has the digest; without a
// base address nothing is downloaded. Else the local /root/openvpn.sh when it begins with "#!",
// with the warning naming the address (or saying that none is set). Throws std::runtime_error
// ("could not download the OpenVPN installer script", or without an address "no OpenVPN
// installer address is set (update_server_url) and there is no local /root/openvpn.sh") when
// neither is there.
std::string fetch_openvpn_installer(const std::string& node_name, const InstallerSource& source,
                                    const Sleeper& sleep);

}  // namespace tarvo::provision
