#include "core/secret_key.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/regex.hpp"
#include "support/temp_root.hpp"

namespace tarvo::core {
namespace {

class SecretKeyTest : public testing::TempRootTest {
 protected:
  // Runs get_secure_secret_key() and returns its key; the console output goes to out_.
  std::string run() {
    ::testing::internal::CaptureStdout();
    std::string key = get_secure_secret_key();
    out_ = ::testing::internal::GetCapturedStdout();
    return key;
  }
  std::string out_;
};

bool is_hex_key(const std::string& key) {
  return regex::fullmatch("[0-9a-f]{128}", key);
}

TEST_F(SecretKeyTest, FirstStartCreatesBothFilesWithOneKey) {
  std::string key = run();
  EXPECT_TRUE(is_hex_key(key)) << key;
  EXPECT_EQ(root_.read(SECRET_KEY_FILE), key);
  EXPECT_EQ(root_.read(SECRET_KEY_BACKUP), key);
  EXPECT_EQ(root_.mode(SECRET_KEY_FILE), 0600);
  EXPECT_EQ(root_.mode(SECRET_KEY_BACKUP), 0600);
  EXPECT_EQ(out_,
            "⚠️ No valid key or backup found! Creating new key with backup...\n"
            "🔒 New key created with backup!\n");
  // A second start uses the same key and says nothing.
  EXPECT_EQ(run(), key);
  EXPECT_EQ(out_, "");
}

TEST_F(SecretKeyTest, FileStates) {
  struct Case {
    const char* name;
    const char* main;    // nullptr: missing
    const char* backup;  // nullptr: missing
    const char* key;     // nullptr: a new key
    const char* out;
    const char* main_after;    // nullptr: the key
    const char* backup_after;  // nullptr: the key; "-": missing
  } cases[] = {
      {"main with newline, no backup", "abc\n", nullptr, "abc",
       "✅ Created backup from existing key!\n", "abc\n", "abc"},
      {"main and backup differ", "main-key", "backup-key", "main-key", "", "main-key",
       "backup-key"},
      {"empty main, backup holds key", "", "bk", "bk", "✅ Restored secret key from backup!\n", "bk",
       "bk"},
      {"whitespace main, backup holds key", " \n\t", " bk \n", "bk",
       "✅ Restored secret key from backup!\n", "bk", " bk \n"},
      {"main with empty backup", "k1", "", "k1", "✅ Created backup from existing key!\n", "k1",
       "k1"},
      {"no main, empty backup", nullptr, "", nullptr,
       "⚠️ Backup file is empty! Removing it...\n"
       "⚠️ No valid key or backup found! Creating new key with backup...\n"
       "🔒 New key created with backup!\n",
       nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root_.path("/root"));
    std::filesystem::create_directory(root_.path("/root"));
    if (c.main) root_.write(SECRET_KEY_FILE, c.main, 0644);
    if (c.backup) root_.write(SECRET_KEY_BACKUP, c.backup, 0644);
    std::string key = run();
    if (c.key) {
      EXPECT_EQ(key, c.key);
    } else {
      EXPECT_TRUE(is_hex_key(key)) << key;
    }
    EXPECT_EQ(out_, c.out);
    EXPECT_EQ(root_.read(SECRET_KEY_FILE), c.main_after ? c.main_after : key);
    EXPECT_EQ(root_.read(SECRET_KEY_BACKUP), c.backup_after ? c.backup_after : key);
  }
}

TEST_F(SecretKeyTest, UnreadableKeyFileFallsBackInMemory) {
  std::filesystem::create_directories(root_.path(SECRET_KEY_FILE));
  std::string key = run();
  EXPECT_TRUE(regex::fullmatch("fallback_random_[0-9a-f]{48}", key)) << key;
  EXPECT_TRUE(out_.starts_with("⚠️ Error in ensure_secret_key_files: ")) << out_;
  EXPECT_TRUE(out_.ends_with("\n⚠️ Using temporary fallback key!\n")) << out_;
  EXPECT_NE(run(), key);  // each fallback key is new

  // Once the files are usable again, the stored key is used.
  std::filesystem::remove_all(root_.path(SECRET_KEY_FILE));
  root_.write(SECRET_KEY_FILE, "stored");
  EXPECT_EQ(run(), "stored");
}

}  // namespace
}  // namespace tarvo::core
