#pragma once
// A throw-away certificate authority for tests that speak TLS on loopback: its key and
// certificate, and the server certificates it issues, are made by the real `openssl` binary in
// a temporary folder that goes with the object. Clients trust it through ca_file() (for the
// panel's outside downloads: httpclient::set_extra_ca_file, install.json "extra_ca_file").
#include <string>

namespace tarvo::testing {

// A certificate and its private key, PEM files.
struct TlsIdentity {
  std::string certificate_file;
  std::string key_file;
};

class TestCa {
 public:
  // Throws std::runtime_error when openssl fails.
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // The CA certificate (PEM).
  const std::string& ca_file() const { return ca_file_; }
  const std::string& dir() const { return dir_; }

  // A server certificate for one IP address (subject alternative name IP:<ip_address>), signed
  // by this CA and valid for two days.
  TlsIdentity issue(const std::string& ip_address);

 private:
  std::string dir_;
  std::string ca_file_;
  std::string ca_key_;
  int issued_ = 0;
};

}  // namespace tarvo::testing
