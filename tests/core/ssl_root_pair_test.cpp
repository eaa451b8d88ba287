// The root certificate pair: the checks of an uploaded pair on pairs made by the real openssl,
// and its installation and removal in the certificate folder under a temporary root.
#include "core/ssl_root_pair.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "base/files.hpp"
#include "core/ssl_certificates.hpp"
#include "support/temp_root.hpp"
#include "support/tls_pairs.hpp"

namespace tarvo::core {
namespace {

namespace fs = std::filesystem;
using Stage = PairRefused::Stage;

const std::string kDir = PANEL_SSL_DIR;
const std::string kCert = kDir + "/cert.pem";
const std::string kKey = kDir + "/key.pem";

class SslRootPairTest : public testing::TempRootTest {
 protected:
  void SetUp() override {
    if (!testing::on_path("openssl")) GTEST_SKIP() << "openssl is not installed";
    pairs_.emplace(root_.path("/tmp"));
  }
  // The stage that refuses the texts; nothing when they pass.
  static std::optional<Stage> refused(const std::string& cert, const std::string& key,
                                      std::string* entries = nullptr) {
    try {
      check_uploaded_pair(cert, key);
      return std::nullopt;
    } catch (const PairRefused& error) {
      if (entries) *entries = error.what();
      return error.stage;
    }
  }
  void link(const std::string& target, const std::string& at) {
    fs::create_symlink(target, root_.path(at));
  }
  std::optional<testing::TlsPairs> pairs_;
};

TEST_F(SslRootPairTest, ChecksTakeWhatOpensslLoadsAndNothingMore) {
  const testing::PemPair one = pairs_->fresh("one.example");
  const testing::PemPair other = pairs_->fresh("other.example");
  const testing::PemPair old = pairs_->expired("old.example");
  const testing::PemPair chain = pairs_->chained();
  struct Case {
    const char* name;
    std::string cert, key;
    std::optional<Stage> stage;
  };
  const Case cases[] = {
      {"matching pair", one.certificate, one.key, std::nullopt},
      {"expired certificate", old.certificate, old.key, std::nullopt},
      {"leaf with its chain behind", chain.certificate, chain.key, std::nullopt},
      {"chained leaf with another key", chain.certificate, one.key, Stage::pair},
      {"key of another pair", one.certificate, other.key, Stage::pair},
      {"key in the certificate field", one.key, one.key, Stage::certificate},
      {"empty certificate", "", one.key, Stage::certificate},
      {"certificate cut short", one.certificate.substr(0, 200), one.key, Stage::certificate},
      {"key under a pass phrase", one.certificate, pairs_->with_pass_phrase(one.key), Stage::key},
      {"certificate in the key field", one.certificate, one.certificate, Stage::key},
      {"empty key", one.certificate, "", Stage::key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string entries;
    EXPECT_EQ(refused(c.cert, c.key, &entries), c.stage);
    // OpenSSL's entries as (library, function, reason) tuples.
    if (c.stage) {
      EXPECT_TRUE(entries.starts_with("[('") && entries.ends_with("')]")) << entries;
    }
  }
  std::string entries;
  refused("", one.key, &entries);
  EXPECT_EQ(entries, "[('PEM routines', '', 'no start line')]");
  // Nothing is left on the thread's queue for a later check.
  EXPECT_EQ(refused(one.certificate, one.key), std::nullopt);
}

TEST_F(SslRootPairTest, InstallWritesPlainFilesWithTheirModes) {
  const testing::PemPair chain = pairs_->chained();
  ASSERT_FALSE(root_.exists(kDir));
  install_root_pair(chain.certificate, chain.key);
  EXPECT_EQ(root_.mode(kDir), 0700);
  EXPECT_EQ(root_.read(kCert), chain.certificate);  // byte for byte, the chain included
  EXPECT_EQ(root_.read(kKey), chain.key);
  EXPECT_EQ(root_.mode(kCert), 0644);
  EXPECT_EQ(root_.mode(kKey), 0600);
  EXPECT_TRUE(panel_certificate_pair_exists());

  // Links left by the path adoption, one of them dangling, and a folder of its own mode.
  fs::permissions(root_.path(kDir), fs::perms(0755));
  fs::remove(root_.path(kCert));
  fs::remove(root_.path(kKey));
  root_.write(kDir + "/cert_20240101_101010.pem", "old copy", 0644);
  root_.write(kDir + "/live/a.example/cert.pem", "live cert");
  link("cert_20240101_101010.pem", kCert);
  link("key_20240101_101010.pem", kKey);
  const testing::PemPair fresh = pairs_->fresh("fresh.example");
  install_root_pair(fresh.certificate, fresh.key);
  for (const std::string& path : {kCert, kKey}) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root_.path(path)))) << path;
  }
  EXPECT_EQ(root_.read(kCert), fresh.certificate);
  EXPECT_EQ(root_.read(kKey), fresh.key);
  EXPECT_EQ(root_.mode(kKey), 0600);
  EXPECT_EQ(root_.read(kDir + "/cert_20240101_101010.pem"), "old copy");
  EXPECT_FALSE(root_.exists(kDir + "/key_20240101_101010.pem"));  // not written through
  EXPECT_EQ(root_.read(kDir + "/live/a.example/cert.pem"), "live cert");
  EXPECT_EQ(root_.mode(kDir), 0755);
  EXPECT_EQ(files::list_dir(kDir),
            (std::vector<std::string>{"cert.pem", "cert_20240101_101010.pem", "key.pem", "live"}));
}

TEST_F(SslRootPairTest, RemovalDeletesWhatIsThereAndStopsAtAFolder) {
  remove_root_pair(false);  // nothing there, not even the folder
  remove_root_pair(true);

  root_.write(kKey, "key");
  root_.write(SSL_RENEWAL_CRON_FILE, "0 3 * * * root renew\n");
  remove_root_pair(false);
  EXPECT_FALSE(root_.exists(kKey));
  EXPECT_TRUE(root_.exists(SSL_RENEWAL_CRON_FILE));
  remove_root_pair(true);
  EXPECT_FALSE(root_.exists(SSL_RENEWAL_CRON_FILE));

  // Links go, the copies they point to stay.
  root_.write(kDir + "/cert_20240101_101010.pem", "cert copy");
  root_.write(kDir + "/key_20240101_101010.pem", "key copy");
  link("cert_20240101_101010.pem", kCert);
  link("key_20240101_101010.pem", kKey);
  remove_root_pair(false);
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_.path(kCert))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_.path(kKey))));
  EXPECT_EQ(root_.read(kDir + "/cert_20240101_101010.pem"), "cert copy");
  EXPECT_EQ(root_.read(kDir + "/key_20240101_101010.pem"), "key copy");

  fs::create_directories(root_.path(kCert));
  root_.write(kKey, "key");
  try {
    remove_root_pair(false);
    ADD_FAILURE() << "a folder at cert.pem was taken as deleted";
  } catch (const std::system_error& error) {
    EXPECT_EQ(std::string(error.what()), "cannot remove " + kCert + ": Is a directory");
  }
  EXPECT_EQ(root_.read(kKey), "key");
}

}  // namespace
}  // namespace tarvo::core
