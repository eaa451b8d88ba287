/*
 * Feeds the log ssh passwords, line breaks, control characters and bytes that are not UTF-8, and
 * compares the exact text that comes out. The masking and escaping functions are called directly
 * first; then whole records go through the writers and are read back from panel.log in a temporary
 * root, or from captured standard output and error. Where records go is state of the whole
 * process: setup_panel_log() points it at a file, and reset_for_tests() sends it back to standard
 * error, so a test that leaves it set would change the ones after it.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "support/temp_root.hpp"

namespace tarvo::log {
namespace {

// The masking finds the password in plain text, both in a shell command and in a printed argument
// list. A quoted password gives '***' in single quotes whichever quotes it had, and an unquoted
// one gives a bare ***. An escaped quote inside does not end the password, so nothing after it is
// left showing.
TEST(Redaction, MasksSshPasswords) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"sshpass -p s3cr3t ssh -o X=1 root@1.2.3.4 uptime",
       "sshpass -p *** ssh -o X=1 root@1.2.3.4 uptime"},
      {"sshpass -p \"pa ss\" scp a b", "sshpass -p '***' scp a b"},
      {"sshpass -p 'pa\\'ss' ssh h", "sshpass -p '***' ssh h"},
      {"sshpass  -p\tpw;ls", "sshpass  -p\t***"},  // punctuation goes with an unquoted password
      {"failed: ['sshpass', '-p', 'hunter2', 'ssh', 'root@h']",
       "failed: ['sshpass', '-p', '***', 'ssh', 'root@h']"},
      {"[ \"sshpass\" ,  \"-p\" , \"x\\\"y\", \"ssh\"]",
       "[ \"sshpass\" ,  \"-p\" , '***', \"ssh\"]"},
      {"a: sshpass -p one x; b: sshpass -p two y", "a: sshpass -p *** x; b: sshpass -p *** y"},
      {"sshpass -p 'unterminated rest", "sshpass -p '***' rest"},
      {"ssh -p 22 root@h", "ssh -p 22 root@h"},    // no sshpass: untouched
      {"SSHPASS -p secret", "SSHPASS -p secret"},  // case-sensitive
      {"sshpass -p \xff\xfe bad-utf8", "sshpass -p *** bad-utf8"},
      {"sshpass -p pa\xffss x", "sshpass -p *** x"},  // masked whole, bad byte and all
      {"['sshpass', '-p', 'a\x9b"
       "b', 'ssh']",
       "['sshpass', '-p', '***', 'ssh']"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_ssh_secrets(c.in), c.out) << c.in;
}

// Text that needs no escape comes back without quotes, spaces included. Otherwise it is quoted, in
// single quotes unless it holds a single quote and no double one: o'brien gets double quotes,
// while it's "q" keeps single ones and escapes its own.
TEST(Shown, EscapesWhatWouldBreakALineAndKeepsNamesReadable) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"alice", "alice"},
      {"node 1.example", "node 1.example"},
      {"", ""},
      {"\u0645\u0647\u0631\u200c\u0646\u0627\u0632",
       "\u0645\u0647\u0631\u200c\u0646\u0627\u0632"},  // Persian, ZWNJ kept
      {"\U0001F600 \U0001F468\u200d\U0001F469", "\U0001F600 \U0001F468\u200d\U0001F469"},  // emoji
      {"eve\nINFO: forged", "'eve\\nINFO: forged'"},
      {"a\rb", "'a\\rb'"},
      {"a\tb", "'a\\tb'"},
      {std::string("a\0b", 3), "'a\\x00b'"},
      {"\x1b[2Ka", "'\\x1b[2Ka'"},
      {"a\x7f", "'a\\x7f'"},
      {"a\u0085b\u2028c", "'a\\u0085b\\u2028c'"},
      {"\u202eevil", "'\\u202eevil'"},  // a bidirectional override
      {"a\\n", "'a\\\\n'"},             // a backslash is never taken for an escape
      {"o'brien", "\"o'brien\""},
      {"x\"y", "'x\"y'"},
      {"it's \"q\"", "'it\\'s \"q\"'"},
      {"bad\xff\xfeutf8", "'bad\\xff\\xfeutf8'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(c.in), c.out) << c.in;
}

class PanelLogTest : public testing::TempRootTest {
 protected:
  void SetUp() override { path_ = root_.path("/panel.log"); }
  // The log would otherwise still point at this test's file when the next test writes a record.
  void TearDown() override { reset_for_tests(); }
  std::string path_;
};

TEST_F(PanelLogTest, WritesInfoAndAboveRedacted) {
  setup_panel_log(path_);
  debug("hidden {}", 1);
  // The password arrives as a format argument, so the masking has to work on the finished record
  // and not on the format string.
  info("cmd: sshpass -p {} ssh root@{}", "topsecret", "10.0.0.1");
  warning("warn");
  // The exception's type and message are added in brackets and masked as well, here in the
  // argument list form.
  write_exception(Level::error, "node failed",
                  std::runtime_error("Command '['sshpass', '-p', 'pw1', 'ssh']' returned 255"));
  EXPECT_EQ(root_.read("/panel.log"),
            "cmd: sshpass -p *** ssh root@10.0.0.1\nwarn\nnode failed "
            "[std::runtime_error: Command '['sshpass', '-p', '***', 'ssh']' returned 255]\n");
}

TEST_F(PanelLogTest, ARecordIsOneLineWhateverItsTextHolds) {
  setup_panel_log(path_);
  info("User {} gone", "eve\nDisableUser: forged\r\x1b[1A");
  write_exception(Level::error, "Node a\nb failed", std::runtime_error("no\nroute \u2028x"));
  // A line end that closes the text is dropped, not escaped, and the record gets its single line
  // feed.
  info("output: {}", "ends its own line\r\n");
  // Bytes that are not UTF-8 and the C1 controls (a lone 0x9b, or U+009B, is a terminal's CSI).
  warning("user {} refused", "ev9\xff\xfe\xc0\xaf");
  warning("user {} and {}",
          "\x9b"
          "2K",
          "\u009b"
          "1A \u0645");
  EXPECT_EQ(root_.read("/panel.log"),
            "User eve\\nDisableUser: forged\\r\\x1b[1A gone\nNode a\\nb failed "
            "[std::runtime_error: no\\nroute \\u2028x]\noutput: ends its own line\n"
            "user ev9\\xff\\xfe\\xc0\\xaf refused\n"
            "user \\x9b2K and \\u009b1A \u0645\n");
}

// Standard output and error (the console's messages, and the records before the panel log is
// set up) escape what panel.log escapes, and keep a record on one line.
TEST(ConsoleLog, EscapesBadBytesAndKeepsOneLine) {
  reset_for_tests();
  ::testing::internal::CaptureStdout();
  console("\u26a0\ufe0f Error for ev9\xff\xfe\xc0\xaf\nforged \x9b");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "\u26a0\ufe0f Error for ev9\\xff\\xfe\\xc0\\xaf\\nforged \\x9b\n");
  ::testing::internal::CaptureStderr();
  write_exception(Level::error, "Error updating user ev9\xff",
                  std::invalid_argument("unsafe user name \x9b"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Error updating user ev9\\xff [std::invalid_argument: unsafe user name \\x9b]\n");
}

TEST_F(PanelLogTest, RotatesBeforeReachingTheLimit) {
  setup_panel_log(path_);
  std::string line(1024 * 1024 - 1, 'x');  // 1 MiB with the line end
  for (int i = 0; i < 10 * 7; ++i) info("{}", line);
  // 10 lines fill up to the limit exactly, so each file holds 9 and the 10th rotates.
  for (int i = 1; i <= 5; ++i) {
    EXPECT_TRUE(root_.exists("/panel.log." + std::to_string(i))) << i;
  }
  EXPECT_FALSE(root_.exists("/panel.log.6"));
  EXPECT_EQ(root_.read("/panel.log.1").size(), 9u * 1024 * 1024);
  EXPECT_LT(root_.read("/panel.log").size(), 10u * 1024 * 1024);
}

TEST_F(PanelLogTest, AppendsToAnExistingFile) {
  root_.write("/panel.log", "old\n");
  setup_panel_log(path_);
  info("new");
  EXPECT_EQ(root_.read("/panel.log"), "old\nnew\n");
}

TEST_F(PanelLogTest, UnopenableFileThrows) {
  // A missing folder is not made, and the error comes from the setup rather than from the first
  // record.
  EXPECT_THROW(setup_panel_log(root_.path("/missing/dir/panel.log")), std::system_error);
}

}  // namespace
}  // namespace tarvo::log
