// The batch certificate revocation at size: 1 000 users revoked in an index.txt of 20 000
// certificates. Reports the rewrite of the database (read, edit, in-place write with fsync under
// its lock) and, apart, the regeneration of the revocation list by easy-rsa on a real CA.
// Run by hand on a Release build: cert_revocation_bench [runs]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/proc.hpp"
#include "protocols/openvpn/paths.hpp"
#include "users/cert_batch_revoke.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarvo;
using Clock = std::chrono::steady_clock;

constexpr int kCertificates = 20000;
constexpr int kRevoked = 1000;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string index_text() {
  std::string text;
  char line[160];
  for (int i = 0; i < kCertificates; ++i) {
    std::snprintf(line, sizeof line, "V\t350101000000Z\t\t%032X\tunknown\t/CN=user%05d\n", i + 1,
                  i);
    text += line;
  }
  return text;
}

bool run(const std::vector<std::string>& argv) {
  proc::Result r = proc::run(
      argv, {.env = {{"EASYRSA_BATCH", "1"}, {"EASYRSA_PKI", paths::real(openvpn::PKI_DIR)}},
             .cwd = openvpn::EASYRSA_DIR,
             .timeout = 120});
  if (!r.ok())
    std::fprintf(stderr, "%s failed: %s%s\n", argv[1].c_str(), r.err.c_str(), r.error.c_str());
  return r.ok();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const fs::path root =
      fs::temp_directory_path() / ("cert_revocation_bench." + std::to_string(getpid()));
  fs::create_directories(root / "etc/openvpn/server");
  setenv("TARVO_ROOT", root.c_str(), 1);
  fs::copy("/usr/share/easy-rsa", paths::real(openvpn::EASYRSA_DIR), fs::copy_options::recursive);
  if (!run({"./easyrsa", "init-pki"})) return 1;
  files::replace(std::string(openvpn::PKI_DIR) + "/vars",
                 "set_var EASYRSA_ALGO ec\nset_var EASYRSA_CURVE prime256v1\n");
  if (!run({"./easyrsa", "--req-cn=Bench CA", "build-ca", "nopass"})) return 1;

  const std::string text = index_text();
  std::set<std::string> names;
  for (int i = 0; i < kCertificates && static_cast<int>(names.size()) < kRevoked; i += 20) {
    char name[16];
    std::snprintf(name, sizeof name, "user%05d", i);
    names.insert(name);
  }
  std::vector<double> edit_ms, rewrite_ms, gen_crl_ms;
  for (int r = 0; r < runs; ++r) {
    files::replace(openvpn::PKI_INDEX, text);
    const std::string stamp = users::revocation_stamp();
    Clock::time_point start = Clock::now();
    std::size_t revoked = users::revoke_index_lines(text, names, stamp).revoked;
    edit_ms.push_back(ms_since(start));

    start = Clock::now();
    files::rewrite(openvpn::PKI_INDEX, [&](std::string_view current) {
      users::IndexRevocation result = users::revoke_index_lines(current, names, stamp);
      revoked = result.revoked;
      return std::move(result.text);
    });
    rewrite_ms.push_back(ms_since(start));
    if (revoked != static_cast<std::size_t>(kRevoked)) {
      std::fprintf(stderr, "revoked %zu lines, expected %d\n", revoked, kRevoked);
      return 1;
    }

    start = Clock::now();
    if (!run({"./easyrsa", "gen-crl"})) return 1;
    gen_crl_ms.push_back(ms_since(start));
  }
  std::printf("index.txt: %d certificates, %d revoked, %d runs (median)\n", kCertificates, kRevoked,
              runs);
  std::printf("  line edit alone:                 %8.2f ms\n", median(edit_ms));
  std::printf("  rewrite (read, edit, write+fsync) %8.2f ms  (limit 50 ms)\n", median(rewrite_ms));
  std::printf("  easyrsa gen-crl, apart:          %8.2f ms\n", median(gen_crl_ms));
  fs::remove_all(root);
  return median(rewrite_ms) < 50 ? 0 : 2;
}
