// The debug log, the panel log handler and the tail reader with small rotation limits under a
// temporary folder: rotation before the line that reaches the limit, ten old files at most, the
// request-line filter, "diag" lines kept out of the panel log, and the two line layouts of the
// panel log sharing one file and one rotation, one line per record.
#include "maintenance/diag_logging.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/regex.hpp"
#include "base/timeutil.hpp"
#include "maintenance/diag_snapshots.hpp"
#include "support/temp_root.hpp"

namespace tarvo::maintenance {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class DiagLoggingTest : public testing::TempRootTest {
 protected:
  void SetUp() override {
    timeutil::set_process_timezone();
    settings_.debug_log_path = dir("/logs/debug.log");
    settings_.panel_log_path = dir("/panel.log");
    settings_.interval_file = dir("/logs/diag_interval.txt");
    settings_.rotation = {200, 10};
    set_diag_settings(settings_);
  }
  void TearDown() override {
    reset_diag_logging_for_tests();
    log::reset_for_tests();
    set_diag_settings({});
  }
  std::string dir(const std::string& tail) const { return root_.dir() + tail; }
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Every line of a log and its old files, oldest first.
  static std::vector<std::string> all_lines(const std::string& path, int backups) {
    std::vector<std::string> out;
    for (int i = backups; i >= 0; --i) {
      std::string file = i ? path + "." + std::to_string(i) : path;
      if (::access(file.c_str(), F_OK) != 0) continue;
      std::ifstream in(file);
      for (std::string line; std::getline(in, line);) out.push_back(line);
    }
    return out;
  }
  DiagSettings settings_;
};

TEST_F(DiagLoggingTest, DebugLogLinesAndRotation) {
  DiagLogger& first = setup_debug_logger();
  EXPECT_EQ(&setup_debug_logger(), &first);
  first.info("Auto Snapshot Saved ID:1 | ITX:0 | LQ:0");
  first.warning("ssh: sshpass -p hunter2 ssh root@10.0.0.1");
  std::string text = read(settings_.debug_log_path);
  EXPECT_TRUE(regex::fullmatch(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d INFO Auto Snapshot Saved ID:1 \| ITX:0 \| LQ:0
\d{4}-\d\d-\d\d \d\d:\d\d:\d\d WARNING ssh: sshpass -p \*\*\* ssh root@10\.0\.0\.1
)",
      text, regex::DOTALL))
      << text;

  // Each line is 20 + 5 + 10 bytes with its line end: the sixth would bring the file to 210, so it
  // begins a new file and the old one becomes ".1".
  reset_diag_logging_for_tests();
  ::unlink(settings_.debug_log_path.c_str());
  setup_debug_logger();
  for (int i = 0; i < 6; ++i) diag_logger().info(fmt::format("line {:04}", i));
  EXPECT_EQ(all_lines(settings_.debug_log_path + ".1", 0).size(), 5u);
  EXPECT_EQ(all_lines(settings_.debug_log_path, 0).size(), 1u);
  // Eleven rotations: ten old files, the content of the first file gone.
  for (int i = 6; i < 60; ++i) diag_logger().info(fmt::format("line {:04}", i));
  EXPECT_TRUE(::access((settings_.debug_log_path + ".10").c_str(), F_OK) == 0);
  EXPECT_FALSE(::access((settings_.debug_log_path + ".11").c_str(), F_OK) == 0);
  std::vector<std::string> kept = all_lines(settings_.debug_log_path, 10);
  EXPECT_EQ(kept.size(), 55u);
  EXPECT_THAT(kept.front(), HasSubstr("line 0005"));
  EXPECT_THAT(kept.back(), HasSubstr("line 0059"));
}

TEST_F(DiagLoggingTest, RequestLineFilter) {
  const std::string get = "127.0.0.1 - - [31/Jan/2025 23:59:59] \"GET /users HTTP/1.1\" 200 -";
  struct Case {
    std::string message;
    bool written;
  } cases[] = {
      {get, false},
      {"127.0.0.1 - - [x] \"POST /login HTTP/2.0\" 302 -", false},
      {"127.0.0.1 - - [x] \"OPTIONS /api/v1/users HTTP/1.0\" 204 -", false},
      {"127.0.0.1 - - [x] \"PUT /api/v1/tickets/1/status HTTP/1.1\" 200 -", true},
      {"127.0.0.1 - - [x] \"DELETE /x HTTP/1.1\" 200 -", true},
      {"fetched GET /users HTTP/1.1 from cache", true},
      {"\"GET /users\" answered", true},
      {"\"get /users HTTP/1.1\"", true},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_panel_log_filter(c.message), c.written) << c.message;
}

TEST_F(DiagLoggingTest, PanelHandlerSharesTheApplicationLogFile) {
  // The application log at its own limit; the panel log handler on the same path.
  log::setup_panel_log(settings_.panel_log_path, {300, 5});
  setup_debug_logger();
  log::info("before the loop");
  force_patch_panel_logger();
  force_patch_panel_logger();
  EXPECT_TRUE(log::has_handler("panel_log_path"));
  for (int i = 0; i < 12; ++i) log::error("failure {:02}", i);
  log::info("127.0.0.1 - - [x] \"GET / HTTP/1.1\" 200 -");
  diag_logger().info("Diagnostics Background Loop Started");

  std::vector<std::string> lines = all_lines(settings_.panel_log_path, 5);
  // Nothing lost across the rotations, and each record once: bare before the loop, in the
  // [PANEL] layout after it.
  ASSERT_EQ(lines.size(), 1u + 12u);
  EXPECT_EQ(lines[0], "before the loop");
  for (int i = 0; i < 12; ++i) {
    EXPECT_TRUE(regex::fullmatch(
        fmt::format(R"(\d{{4}}-\d\d-\d\d \d\d:\d\d:\d\d \[PANEL\] ERROR: failure {:02})", i),
        lines[1 + i]))
        << lines[1 + i];
  }
  // The request line is kept out by the handler's filter.
  for (const std::string& line : lines) EXPECT_THAT(line, Not(HasSubstr("GET /")));
  EXPECT_TRUE(::access((settings_.panel_log_path + ".1").c_str(), F_OK) == 0);
  for (const std::string& line : lines) EXPECT_THAT(line, Not(HasSubstr("Diagnostics")));
}

TEST_F(DiagLoggingTest, PanelHandlerOnAnotherPath) {
  log::setup_panel_log(dir("/app.log"));
  force_patch_panel_logger();
  log::warning("disk almost full");
  log::debug("not at INFO");
  EXPECT_EQ(read(dir("/app.log")), "disk almost full\n");
  std::vector<std::string> panel = all_lines(settings_.panel_log_path, 0);
  ASSERT_EQ(panel.size(), 1u);
  EXPECT_THAT(panel[0], HasSubstr(" [PANEL] WARNING: disk almost full"));

  // Clearing empties both files in place; later lines start them again.
  log::truncate_log_files();
  EXPECT_EQ(read(dir("/app.log")), "");
  EXPECT_EQ(read(settings_.panel_log_path), "");
  log::info("again");
  EXPECT_EQ(read(dir("/app.log")), "again\n");
}

TEST_F(DiagLoggingTest, TailFile) {
  std::string path = dir("/tail.log");
  EXPECT_THAT(tail_file(path), ElementsAre("File not found: " + path));
  EXPECT_THAT(tail_file(root_.dir()), ElementsAre(HasSubstr("Error reading file: ")));
  // A FIFO at a log's path is told, never waited on.
  ASSERT_EQ(::mkfifo(dir("/fifo.log").c_str(), 0600), 0);
  EXPECT_THAT(tail_file(dir("/fifo.log")),
              ElementsAre(HasSubstr("Error reading file: not a regular file")));
  {
    std::ofstream out(path, std::ios::binary);
    out << "one\n\n   \t\ntw" << std::string(1, '\0') << "o\r\nthree\rfour\x0b"
        << "five\xc2\x85six\xe2\x80\xa8seven\x1cno\xffpe\n";
  }
  EXPECT_THAT(tail_file(path, 200), ElementsAre("one", "two", "three", "four", "five", "six",
                                                "seven", "no\xef\xbf\xbdpe"));
  EXPECT_THAT(tail_file(path, 2), ElementsAre("seven", "no\xef\xbf\xbdpe"));
  // A window that begins inside a line gives its end as the first line.
  EXPECT_THAT(tail_file(path, 200, 5), ElementsAre("o\xef\xbf\xbdpe"));
}

TEST_F(DiagLoggingTest, QueryTextsAndDurations) {
  EXPECT_EQ(snapshot_query_text("  ALTER ROLE app WITH PASSWORD 'it''s secret' LOGIN  "),
            "ALTER ROLE app WITH PASSWORD '***' LOGIN");
  EXPECT_EQ(snapshot_query_text("create user x password 'cut-off"), "create user x password '***'");
  // A password of bytes that are not UTF-8 is masked whole.
  EXPECT_EQ(snapshot_query_text("ALTER ROLE app PASSWORD 'se\xff"
                                "cr\x9b"
                                "et' LOGIN"),
            "ALTER ROLE app PASSWORD '***' LOGIN");
  EXPECT_EQ(snapshot_query_text(std::string(400, 'q')), std::string(300, 'q'));
  EXPECT_EQ(snapshot_query_text(std::string(299, 'q') + "ää"), std::string(299, 'q') + "ä");
  EXPECT_EQ(timedelta_text(12345678), "0:00:12.345678");
  EXPECT_EQ(timedelta_text(-5), "0:00:00");
  EXPECT_EQ(timedelta_text((86400LL + 7384) * 1000000), "1 day, 2:03:04");
  EXPECT_EQ(timedelta_text(3 * 86400LL * 1000000), "3 days, 0:00:00");
}

}  // namespace
}  // namespace tarvo::maintenance
