#include "protocols/singbox/reload.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "base/crypto.hpp"
#include "protocols/singbox/singbox_fixture.hpp"

namespace tarvo::singbox {
namespace {

using testing_support::SingboxTest;

class SingboxReloadTest : public SingboxTest {
 protected:
  const std::string text_ = "{\n  \"log\": {}\n}";
  // Must stay below text_: members are initialised in declaration order, and the digest is taken
  // from that string.
  const std::string digest_ = crypto::sha256_hex(text_);

  // Counts the calls since the last clear_calls(), so loops over several cases have to clear
  // first.
  size_t reloads() const { return standins_->calls("systemctl").size(); }
  std::string record() const { return root_.read(SINGBOX_APPLIED_FINGERPRINT_PATH); }
};

TEST_F(SingboxReloadTest, FingerprintIsTheDigestOfTheStoredBytes) {
  EXPECT_EQ(singbox_config_fingerprint(), std::nullopt);
  write_config(text_);
  EXPECT_EQ(singbox_config_fingerprint(), digest_);
  EXPECT_EQ(digest_.size(), 64u);
}

TEST_F(SingboxReloadTest, ReloadsOnlyWhenTheRecordDiffers) {
  write_config(text_);
  std::string upper = digest_;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    std::optional<std::string> record;
    bool force;
    bool runs;
  };
  for (const auto& c : std::vector<Case>{
           {"applied", digest_, false, false},
           {"applied with a line end", digest_ + "\n", false, false},
           {"applied, forced", digest_, true, true},
           {"capital letters", upper, false, true},
           {"no record", std::nullopt, false, true},
       }) {
    SCOPED_TRACE(c.name);
    std::string stored = c.record.value_or("");
    // Drops the record left by the previous case; without this, "no record" would find the digest
    // that the case before it stored. Removing an absent file is no error.
    std::filesystem::remove(root_.path(SINGBOX_APPLIED_FINGERPRINT_PATH));
    if (c.record) root_.write(SINGBOX_APPLIED_FINGERPRINT_PATH, stored);
    standins_->clear_calls();
    EXPECT_TRUE(singbox_reload_service(c.force));
    EXPECT_EQ(reloads(), c.runs ? 1u : 0u);
    if (c.runs) {
      EXPECT_EQ(standins_->lines(), (std::vector<std::string>{"systemctl reload tarvo-singbox"}));
      EXPECT_EQ(record(), digest_);  // exactly the digest, lower case, no line end
    } else {
      // A skipped reload leaves the record as it was, so the stored line end is still there.
      EXPECT_EQ(record(), stored);
    }
  }
}

TEST_F(SingboxReloadTest, FailedReloadKeepsTheRecordAndTriesAgain) {
  write_config(text_);
  root_.write(SINGBOX_APPLIED_FINGERPRINT_PATH, std::string(64, 'a'));
  // systemctl starts but exits with 1. That still returns true and logs no "reload failed", yet
  // the record stays at the old value, so the second call differs again and runs systemctl again.
  standins_->reply("systemctl", {1, "", "unit not active"});
  EXPECT_TRUE(singbox_reload_service());
  EXPECT_TRUE(singbox_reload_service());
  EXPECT_EQ(reloads(), 2u);
  EXPECT_EQ(record(), std::string(64, 'a'));
  EXPECT_EQ(panel_log().find("reload failed"), std::string::npos);
}

TEST_F(SingboxReloadTest, MissingConfigurationReloadsEveryTimeWithoutRecord) {
  EXPECT_TRUE(singbox_reload_service());
  EXPECT_TRUE(singbox_reload_service());
  EXPECT_EQ(reloads(), 2u);
  EXPECT_FALSE(root_.exists(SINGBOX_APPLIED_FINGERPRINT_PATH));
}

TEST_F(SingboxReloadTest, RecordWriteFailureIsLoggedButSucceeds) {
  write_config(text_);
  // A directory with content at the record's path makes the write fail after the reload itself has
  // succeeded.
  std::filesystem::create_directories(root_.path(SINGBOX_APPLIED_FINGERPRINT_PATH) + "/x");
  EXPECT_TRUE(singbox_reload_service());
  EXPECT_NE(panel_log().find("sing-box applied fingerprint write failed: "), std::string::npos);
}

TEST_F(SingboxReloadTest, CommandThatCannotRunOrHangsFails) {
  write_config(text_);
  // The reply comes after 60 s, well past the 10 s limit named in the log, and the 20 s bound
  // proves the call did not wait for it.
  standins_->reply("systemctl", {0, "", "", 60});
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(singbox_reload_service());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_NE(panel_log().find("sing-box reload failed: command timed out after 10"),
            std::string::npos)
      << panel_log();
  EXPECT_FALSE(root_.exists(SINGBOX_APPLIED_FINGERPRINT_PATH));
  // No systemctl at all.
  std::string path = getenv("PATH");
  // PATH is shared by the whole process, so the old value is put back right after the call. EXPECT
  // rather than ASSERT keeps the test running to that line even when the check fails.
  setenv("PATH", "/nonexistent", 1);
  EXPECT_FALSE(singbox_reload_service());
  setenv("PATH", path.c_str(), 1);
  EXPECT_NE(panel_log().find("sing-box reload failed: [Errno 2]"), std::string::npos)
      << panel_log();
}

}  // namespace
}  // namespace tarvo::singbox
