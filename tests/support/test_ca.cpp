#include "support/test_ca.hpp"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "base/proc.hpp"

namespace tarvo::testing {
namespace {

constexpr double kOpensslTimeout = 60.0;

void run_openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  proc::Options options;
  options.timeout = kOpensslTimeout;
  proc::Result r = proc::run(args, options);
  if (!r.ok()) throw std::runtime_error("openssl " + args[1] + " failed: " + r.error + r.err);
}

// The arguments that make a new P-256 key and a self-signed certificate for it; "-CA" and
// "-CAkey" added after them have the CA sign it instead.
std::vector<std::string> new_certificate(const std::string& key, const std::string& cert,
                                         const std::string& subject) {
  return {"req",    "-x509",   "-newkey", "ec",   "-pkeyopt", "ec_paramgen_curve:prime256v1",
          "-nodes", "-keyout", key,       "-out", cert,       "-days",
          "2",      "-subj",   subject};
}

}  // namespace

TestCa::TestCa() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tarvo-ca-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  ca_file_ = dir_ + "/ca.pem";
  ca_key_ = dir_ + "/ca.key";
  auto args = new_certificate(ca_key_, ca_file_, "/CN=Throw-away test CA");
  args.insert(args.end(), {"-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                           "keyUsage=critical,keyCertSign,cRLSign"});
  try {
    run_openssl(args);
  } catch (...) {
    std::filesystem::remove_all(dir_);
    throw;
  }
}

TestCa::~TestCa() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

TlsIdentity TestCa::issue(const std::string& ip_address) {
  std::string stem = dir_ + "/server" + std::to_string(++issued_);
  TlsIdentity identity{stem + ".pem", stem + ".key"};
  auto args = new_certificate(identity.key_file, identity.certificate_file, "/CN=" + ip_address);
  args.insert(
      args.end(),
      {"-CA", ca_file_, "-CAkey", ca_key_, "-addext", "subjectAltName=IP:" + ip_address, "-addext",
       "basicConstraints=critical,CA:FALSE", "-addext", "extendedKeyUsage=serverAuth"});
  run_openssl(args);
  return identity;
}

}  // namespace tarvo::testing
