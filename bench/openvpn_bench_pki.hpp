#pragma once
// The OpenVPN server set-up of the benchmarks that create users, under the current TARVO_ROOT:
// a copy of the packaged easy-rsa with a fresh EC PKI, the tls-crypt key, client-common.txt and
// the repository's client script at /root/openvpn.sh.
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/paths.hpp"
#include "base/proc.hpp"
#include "users/openvpn_client.hpp"

namespace bench {

inline void run_easyrsa_step(const std::vector<std::string>& argv, const std::string& cwd = "") {
  tarvo::proc::Result r = tarvo::proc::run(
      argv, {.env = {{"EASYRSA_BATCH", "1"},
                     {"EASYRSA_PKI", tarvo::paths::real("/etc/openvpn/server/easy-rsa/pki")}},
             .cwd = cwd,
             .timeout = 120});
  if (!r.ok()) throw std::runtime_error(argv[0] + " failed: " + r.err + r.error);
}

inline void write_file(const std::string& system_path, const std::string& text) {
  namespace fs = std::filesystem;
  std::string path = tarvo::paths::real(system_path);
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// `repo_dir` holds scripts/openvpn.sh.
inline void make_openvpn_server(const std::string& repo_dir) {
  namespace fs = std::filesystem;
  const std::string easyrsa_dir = "/etc/openvpn/server/easy-rsa";
  fs::create_directories(tarvo::paths::real("/etc/openvpn/server"));
  fs::copy("/usr/share/easy-rsa", tarvo::paths::real(easyrsa_dir), fs::copy_options::recursive);
  const std::string easyrsa = tarvo::paths::real(easyrsa_dir) + "/easyrsa";
  run_easyrsa_step({easyrsa, "init-pki"}, easyrsa_dir);
  write_file(easyrsa_dir + "/pki/vars",
             "set_var EASYRSA_ALGO ec\nset_var EASYRSA_CURVE prime256v1\n");
  run_easyrsa_step({easyrsa, "--req-cn=Bench CA", "build-ca", "nopass"}, easyrsa_dir);
  run_easyrsa_step(
      {"openvpn", "--genkey", "secret", tarvo::paths::real("/etc/openvpn/server/tc.key")});
  write_file("/etc/openvpn/server/client-common.txt",
             "client\ndev tun\nremote vpn.example.test 1194\n");
  fs::copy_file(repo_dir + "/scripts/openvpn.sh",
                tarvo::paths::real(tarvo::users::OPENVPN_SCRIPT_PATH));
  fs::permissions(tarvo::paths::real(tarvo::users::OPENVPN_SCRIPT_PATH), fs::perms::owner_all);
}

}  // namespace bench
