// The name of the panel's newest certificate, from self-signed certificates made by the real
// openssl, and the certificate pair test.
#include "core/ssl_certificates.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/output.hpp"
#include "support/self_signed.hpp"
#include "support/temp_root.hpp"
#include "support/tools.hpp"

namespace tarvo::core {
namespace {

class SslCertificatesTest : public testing::TempRootTest {
 protected:
  void SetUp() override {
    if (!testing::on_path("openssl")) GTEST_SKIP() << "openssl is not installed";
  }
  // A self-signed certificate for the subject, as PEM text.
  std::string certificate(const std::string& subject) {
    const std::string dir = root_.path("/tmp");
    const std::string key = dir + "/key" + std::to_string(++made_) + ".pem";
    std::optional<std::string> pem = testing::self_signed_certificate(subject, key);
    EXPECT_TRUE(pem) << subject;
    return pem.value_or("");
  }
  // The same with a subjectAltName extension ("DNS:a.example,IP:127.0.0.1").
  std::string certificate(const std::string& subject, const std::string& alt_names) {
    const std::string key = root_.path("/tmp") + "/key" + std::to_string(++made_) + ".pem";
    std::optional<std::string> pem =
        testing::tool_output({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                              "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-days", "2",
                              "-subj", subject, "-addext", "subjectAltName=" + alt_names});
    EXPECT_TRUE(pem) << alt_names;
    return pem.value_or("");
  }
  void put(const std::string& name, const std::string& content) {
    root_.write(std::string(PANEL_SSL_DIR) + "/" + name, content);
  }
  std::optional<std::string> lookup(std::string& console) {
    std::optional<std::string> name;
    console = testing::printed([&] { name = get_latest_ssl_common_name(); });
    return name;
  }
  int made_ = 0;
};

TEST_F(SslCertificatesTest, NewestCopyByNameThenRootCertificate) {
  std::string console;
  put("key.pem", "not a certificate");
  std::filesystem::create_directory(root_.path(std::string(PANEL_SSL_DIR) + "/live"));
  EXPECT_EQ(lookup(console), std::nullopt);  // no certificate at all: quietly nothing
  EXPECT_EQ(console, "");
  EXPECT_FALSE(panel_certificate_pair_exists());

  put("cert.pem", certificate("/CN=root.example"));
  EXPECT_EQ(lookup(console), "root.example");
  EXPECT_TRUE(panel_certificate_pair_exists());

  put("cert_20240101_101010.pem", certificate("/O=Old/CN=old.example"));
  put("cert_20240202_090909.pem", certificate("/CN=new.example/CN=second"));
  put("cert_20240202_090909.pem.bak", "not a certificate");
  EXPECT_EQ(lookup(console), "new.example");  // the first CN of the last name

  put("cert_x.pem", certificate("/CN=سرور.example"));  // sorts after the timestamps
  EXPECT_EQ(lookup(console), "سرور.example");
  EXPECT_EQ(console, "");
}

TEST_F(SslCertificatesTest, FailuresPrintAndGiveNothing) {
  struct Case {
    const char* name;
    std::string newest;  // "" leaves the folder out
    bool warns;
  };
  const Case cases[] = {
      {"no certificate folder", "", true},
      {"newest copy holds a key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       true},
      {"subject without a common name", certificate("/O=Nobody"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempRoot root;
    if (!c.newest.empty()) {
      root.write(std::string(PANEL_SSL_DIR) + "/cert_20240101_000000.pem",
                 certificate("/CN=older.example"));
      root.write(std::string(PANEL_SSL_DIR) + "/cert_20240303_000000.pem", c.newest);
    }
    std::string console;
    EXPECT_EQ(lookup(console), std::nullopt);
    EXPECT_EQ(console.starts_with("⚠️ Error in get_latest_ssl_common_name: "), c.warns)
        << console;
  }
}

// The adopted copy's own name: its first DNS alternative name before its common name, only the
// newest copy read, never cert.pem.
TEST_F(SslCertificatesTest, SslDomainPrefersTheNewestCopysDnsNames) {
  std::string console;
  auto domain = [&] {
    std::optional<std::string> name;
    console = testing::printed([&] { name = get_ssl_domain(); });
    return name;
  };
  put("cert.pem", certificate("/CN=root.example"));
  put("key.pem", "key");
  std::filesystem::create_directory(root_.path(std::string(PANEL_SSL_DIR) + "/live"));
  EXPECT_EQ(domain(), std::nullopt);
  EXPECT_EQ(console, "");

  struct Case {
    const char* name;
    std::string newest;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"DNS names before the common name",
       certificate("/CN=third.example", "DNS:*.first.example,DNS:second.example"),
       "*.first.example"},
      {"only IP addresses: the common name", certificate("/CN=cn.example", "IP:127.0.0.1"),
       "cn.example"},
      {"no extension", certificate("/O=Org/CN=plain.example"), "plain.example"},
      {"neither", certificate("/O=Nobody", "IP:127.0.0.1"), std::nullopt},
  };
  put("cert_20240101_101010.pem", certificate("/CN=older.example"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put("cert_20240202_090909.pem", c.newest);
    EXPECT_EQ(domain(), c.want);
    EXPECT_EQ(console, "");
  }

  // A key as the newest copy: the warning, and the older certificate is not tried.
  put("cert_20240303_000000.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  EXPECT_EQ(domain(), std::nullopt);
  EXPECT_TRUE(console.starts_with("⚠️ Error reading SSL domain: ")) << console;

  testing::TempRoot bare;  // no certificate folder at all
  EXPECT_EQ(domain(), std::nullopt);
  EXPECT_TRUE(console.starts_with("⚠️ Error reading SSL domain: ")) << console;
}

}  // namespace
}  // namespace tarvo::core
