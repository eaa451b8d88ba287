#pragma once
// Certificate and key pairs made by the real openssl at test time, as PEM texts: a fresh
// self-signed pair, an expired one, a key under a pass phrase, and a leaf issued by the test CA
// with that CA behind it as its chain. Every file openssl writes goes to a folder of the test's.
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/self_signed.hpp"
#include "support/test_ca.hpp"
#include "support/tools.hpp"

namespace tarvo::testing {

struct PemPair {
  std::string certificate;
  std::string key;
};

class TlsPairs {
 public:
  // `dir`: an existing real folder for openssl's files.
  explicit TlsPairs(std::string dir) : dir_(std::move(dir)) {}

  // A new self-signed EC pair for CN=<name>, valid for two days.
  PemPair fresh(const std::string& name) {
    const std::string key = file("key");
    std::optional<std::string> cert = self_signed_certificate("/CN=" + name, key);
    if (!cert) throw std::runtime_error("openssl could not make a pair");
    return {*cert, slurp(key)};
  }
  // A self-signed pair whose certificate expired a day before it was made.
  PemPair expired(const std::string& name) {
    PemPair pair = fresh(name);
    const std::string key = file("key"), request = file("csr");
    spit(key, pair.key);
    run({"openssl", "req", "-new", "-key", key, "-subj", "/CN=" + name, "-out", request});
    pair.certificate =
        run({"openssl", "x509", "-req", "-in", request, "-signkey", key, "-days", "-1"});
    return pair;
  }
  // A pair's key encrypted under a pass phrase.
  std::string with_pass_phrase(const std::string& key_pem) {
    const std::string key = file("key");
    spit(key, key_pem);
    return run({"openssl", "pkey", "-in", key, "-aes-256-cbc", "-passout", "pass:secret"});
  }
  // A leaf for 127.0.0.1 issued by a throw-away CA: the leaf, then the CA's certificate.
  PemPair chained() {
    if (!ca_) ca_.emplace();
    TlsIdentity leaf = ca_->issue("127.0.0.1");
    return {slurp(leaf.certificate_file) + slurp(ca_->ca_file()), slurp(leaf.key_file)};
  }

  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

 private:
  std::string file(const char* kind) {
    return dir_ + "/" + kind + std::to_string(++made_) + ".pem";
  }
  static void spit(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string run(const std::vector<std::string>& argv) {
    std::optional<std::string> out = tool_output(argv);
    if (!out) throw std::runtime_error("openssl failed: " + argv[1]);
    return *out;
  }

  std::string dir_;
  int made_ = 0;
  std::optional<TestCa> ca_;
};

}  // namespace tarvo::testing
