#pragma once
// A throw-away OpenVPN server set-up under the temporary root: the repository's client script
// at /root/openvpn.sh, a copy of the packaged easy-rsa with a fresh EC PKI (CA and CRL) in
// /etc/openvpn/server/easy-rsa, the tls-crypt (or tls-auth) key and client-common.txt.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/paths.hpp"
#include "base/proc.hpp"
#include "support/temp_root.hpp"

namespace tarvo::testing {

inline constexpr const char* kServerDir = "/etc/openvpn/server";
inline constexpr const char* kEasyRsaDir = "/etc/openvpn/server/easy-rsa";
inline constexpr const char* kPkiDir = "/etc/openvpn/server/easy-rsa/pki";
inline constexpr const char* kClientCommon =
    "client\ndev tun\nproto udp\nremote vpn.example.test 1194\nnobind\npersist-key\n"
    "remote-cert-tls server\nverb 3";

inline bool have_openvpn_tools() {
  return std::filesystem::exists("/usr/share/easy-rsa/easyrsa") && proc::on_path("openvpn");
}

inline void run_or_fail(const std::vector<std::string>& argv, const std::string& cwd = "") {
  proc::Result r =
      proc::run(argv, {.env = {{"EASYRSA_BATCH", "1"}, {"EASYRSA_PKI", paths::real(kPkiDir)}},
                       .cwd = cwd,
                       .timeout = 120});
  ASSERT_TRUE(r.ok()) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r.err
                      << r.error;
}

// The set-up; with `tls_auth` the server has ta.key instead of tc.key.
inline void make_openvpn_server(const TempRoot& root, bool tls_auth = false) {
  namespace fs = std::filesystem;
  fs::create_directories(root.path(kServerDir));
  fs::copy("/usr/share/easy-rsa", root.path(kEasyRsaDir), fs::copy_options::recursive);
  const std::string easyrsa = root.path(kEasyRsaDir) + "/easyrsa";
  ASSERT_NO_FATAL_FAILURE(run_or_fail({easyrsa, "init-pki"}, kEasyRsaDir));
  root.write(std::string(kPkiDir) + "/vars",
             "set_var EASYRSA_ALGO ec\nset_var EASYRSA_CURVE prime256v1\n");
  ASSERT_NO_FATAL_FAILURE(
      run_or_fail({easyrsa, "--req-cn=Test CA", "build-ca", "nopass"}, kEasyRsaDir));
  ASSERT_NO_FATAL_FAILURE(run_or_fail({easyrsa, "gen-crl"}, kEasyRsaDir));
  fs::copy_file(root.path(std::string(kPkiDir) + "/crl.pem"),
                root.path(std::string(kServerDir) + "/crl.pem"));
  std::string key = root.path(std::string(kServerDir) + (tls_auth ? "/ta.key" : "/tc.key"));
  ASSERT_NO_FATAL_FAILURE(run_or_fail({"openvpn", "--genkey", "secret", key}));
  root.write(std::string(kServerDir) + "/client-common.txt", kClientCommon);
  root.write("/root/openvpn.sh", "", 0700);
  fs::copy_file(std::string(TARVO_SOURCE_DIR) + "/scripts/openvpn.sh",
                root.path("/root/openvpn.sh"), fs::copy_options::overwrite_existing);
}

// The status letter of a client in the PKI's index ("V" valid, "R" revoked; "" when absent),
// of its latest certificate.
inline std::string pki_status(const TempRoot& root, const std::string& name) {
  std::string index = root.read(std::string(kPkiDir) + "/index.txt");
  std::string status;
  std::size_t start = 0;
  while (start < index.size()) {
    std::size_t end = index.find('\n', start);
    if (end == std::string::npos) end = index.size();
    std::string line = index.substr(start, end - start);
    if (line.size() > 1 && line.ends_with("/CN=" + name)) status = line.substr(0, 1);
    start = end + 1;
  }
  return status;
}

}  // namespace tarvo::testing
