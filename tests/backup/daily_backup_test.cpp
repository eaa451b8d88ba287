/*
 * Takes the daily backup through its life on a temporary root: registering the job, reading and
 * saving its schedule, a run that stores, prunes and sends a copy, and the alerts after failed
 * runs. The recording scheduler never fires the job, so the tests call scheduled_local_backup
 * themselves. Telegram is played by a local HTTP server that the code finds through
 * TARVO_TELEGRAM_API_BASE. Results are read from the panel log, the storage and work folders, the
 * stored settings and the recorded calls and requests.
 */
#include "backup/daily_backup.hpp"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "backup/archive_fixture.hpp"
#include "backup/checks.hpp"
#include "backup/constants.hpp"
#include "backup/telegram_delivery.hpp"
#include "backup/work_dir.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "core/settings.hpp"
#include "support/http_server.hpp"
#include "support/standins.hpp"

namespace tarvo::backup {
namespace {

using tarvo::testing::HttpReply;
using tarvo::testing::HttpRequest;
using tarvo::testing::HttpServer;

// The address lies in the loopback range, where plain HTTP is allowed for the Telegram base; the
// last test covers the refusal of others.
constexpr const char* kTelegramAddress = "127.1.6.1";

class DailyBackupTest : public testing::WriterTaskTest {
 protected:
  void SetUp() override {
    // The base fixture goes first, since it fills the root, opens the panel log and installs the
    // scheduler; TearDown undoes things in reverse.
    WriterTaskTest::SetUp();
    ::setenv("TARVO_TELEGRAM_API_BASE", telegram_.url("").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TARVO_TELEGRAM_API_BASE");
    WriterTaskTest::TearDown();
  }
  // Replaces the whole document, including the one from populate_root, so "{}" really means that
  // every setting is at its default.
  void settings(const std::string& json) { root_.write("/root/settings.json", json); }
  pyjson::Json stored() { return pyjson::loads(root_.read("/root/settings.json")); }
  std::string log_text() { return root_.read("/panel.log"); }
  std::vector<std::string> stored_copies() { return files::list_dir(BACKUP_STORAGE_DIR); }
  std::vector<HttpRequest> telegram_calls() { return telegram_.requests(); }
  // No folder of a daily run is left in the work folder.
  bool temp_dirs_left() {
    // The run's folders are spelled with hyphens, "auto-backup-", unlike the "auto_backup_" file
    // name that is sent.
    for (const std::string& name : files::list_dir(BACKUP_WORK_DIR)) {
      if (name.starts_with("auto-backup-")) return true;
    }
    return false;
  }

  tarvo::testing::Standins standins_{{"netfilter-persistent"}};
  // The flag is read when a request arrives, so a test can switch to failure between two runs.
  // Failure here means a connection closed without an answer, not an HTTP error status.
  HttpServer telegram_{[this](const HttpRequest&) {
                         return telegram_fails_ ? HttpReply{.close_without_answer = true}
                                                : HttpReply::json(R"({"ok": true})");
                       },
                       kTelegramAddress};
  bool telegram_fails_ = false;
};

TEST_F(DailyBackupTest, RegistersTheJobFromTheSettings) {
  settings("{}");
  schedule_daily_auto_backup_job(nullptr);
  // The old job is removed before the new one is added, so registering again replaces the job
  // instead of doubling it.
  EXPECT_EQ(scheduler_.taken(),
            (std::vector<std::string>{"remove daily_auto_backup",
                                      "add daily_auto_backup 4 0 \"Asia/Tehran\""}));
  settings(R"({"auto_backup_enabled": false, "auto_backup_hour": 5})");
  schedule_daily_auto_backup_job(nullptr);
  // When disabled, the removal still happens and nothing is added, which is how switching the
  // backup off takes effect.
  EXPECT_EQ(scheduler_.taken(), (std::vector<std::string>{"remove daily_auto_backup"}));
  // The recorder clears its job on removal, so this shows that the job from the first registration
  // is gone.
  EXPECT_FALSE(scheduler_.job);
}

TEST_F(DailyBackupTest, ReadsTheScheduleWithItsDefaults) {
  settings("{}");
  EXPECT_EQ(
      pyjson::dumps(backup_schedule_settings()),
      R"({"success": true, "enabled": true, "hour": 4, "minute": 0, "timezone": "Asia/Tehran"})");
  // Reading hands the stored values on as they are: the hour "7" stays a string, while saving
  // turns it into a number.
  settings(R"({"auto_backup_enabled": false, "auto_backup_hour": "7", "auto_backup_minute": 30,
              "auto_backup_timezone": "UTC"})");
  EXPECT_EQ(pyjson::dumps(backup_schedule_settings()),
            R"({"success": true, "enabled": false, "hour": "7", "minute": 30, "timezone": "UTC"})");
}

TEST_F(DailyBackupTest, SavesAValidScheduleAndRefusesTheRest) {
  const std::string hour_minute =
      R"({"success": false, "message": "Hour must be 0-23 and minute 0-59."})";
  // Numbers are cut to whole ones (5.9 gives 5, 7.9 gives 7), the string "7" gives 7, and the time
  // zone is trimmed. "enabled" goes by truthiness: 0 is false, but the non-empty string "false" is
  // true.
  struct Case {
    const char* body;  // "" = not JSON
    int status;
    // "hour" is short for the shared hour and minute message. The string "7.5" is refused although
    // the number 7.9 is accepted, and an explicit null is refused although a missing key takes the
    // default. Hour and minute are judged before the time zone, so minute 61 with "Mars/Base" gets
    // the hour message.
    const char* reply;  // "" = saved
    const char* saved;  // the four keys after the save
  } cases[] = {
      {"{}", 200, "", R"(true 4 0 "Asia/Tehran")"},
      {"", 200, "", R"(true 4 0 "Asia/Tehran")"},
      {"null", 200, "", R"(true 4 0 "Asia/Tehran")"},
      {R"({"hour": "7", "minute": 5.9, "timezone": "  Europe/Berlin "})", 200, "",
       R"(true 7 5 "Europe/Berlin")"},
      {R"({"hour": 7.9, "enabled": "false"})", 200, "", R"(true 7 0 "Asia/Tehran")"},
      {R"({"enabled": 0, "hour": 2, "minute": 15, "timezone": "UTC"})", 200, "",
       R"(false 2 15 "UTC")"},
      {R"({"hour": 24})", 400, "hour", ""},
      {R"({"hour": -1})", 400, "hour", ""},
      {R"({"minute": 60})", 400, "hour", ""},
      {R"({"hour": "7.5"})", 400, "hour", ""},
      {R"({"hour": null})", 400, "hour", ""},
      {R"({"hour": [1]})", 400, "hour", ""},
      {R"({"minute": 61, "timezone": "Mars/Base"})", 400, "hour", ""},
      {R"({"timezone": "Mars/Base"})", 400,
       R"({"success": false, "message": "Unknown timezone: Mars/Base"})", ""},
      {R"({"timezone": "   "})", 400, R"({"success": false, "message": "Unknown timezone: "})", ""},
      {R"({"timezone": "../../etc/passwd"})", 400,
       R"({"success": false, "message": "Unknown timezone: ../../etc/passwd"})", ""},
  };
  for (const Case& c : cases) {
    // The stored 9 tells the outcomes apart: an accepted body without an hour writes the default 4
    // and does not keep the 9, while a refused body leaves the 9 alone.
    settings(R"({"auto_backup_hour": 9})");
    // Drops the calls recorded for the case before, so the checks below see only this one.
    scheduler_.taken();
    // An empty text becomes a null body, which is treated like "{}" and saves the defaults.
    pyjson::Json body = std::string(c.body).empty() ? pyjson::Json() : pyjson::loads(c.body);
    auto [status, reply] = save_backup_schedule_settings(nullptr, body);
    EXPECT_EQ(status, c.status) << c.body;
    std::string expected = std::string(c.reply) == "hour" ? hour_minute : c.reply;
    if (expected.empty()) {
      EXPECT_EQ(pyjson::dumps(reply),
                R"({"success": true, "message": "Schedule saved and applied."})");
      pyjson::Json s = stored();
      EXPECT_EQ(s["auto_backup_enabled"].dump() + " " + s["auto_backup_hour"].dump() + " " +
                    s["auto_backup_minute"].dump() + " " + s["auto_backup_timezone"].dump(),
                c.saved)
          << c.body;
      // A save applies the schedule at once, and that starts with the removal of the old job.
      EXPECT_EQ(scheduler_.taken().front(), "remove daily_auto_backup") << c.body;
    } else {
      EXPECT_EQ(pyjson::dumps(reply), expected) << c.body;
      // Comparing the whole document shows that a refused body wrote none of its keys, not even
      // the valid ones.
      EXPECT_EQ(stored(), pyjson::loads(R"({"auto_backup_hour": 9})")) << c.body;
      EXPECT_TRUE(scheduler_.taken().empty()) << c.body;
    }
  }
}

TEST_F(DailyBackupTest, ARunStoresAPrunedCopyAndSendsItToTelegram) {
  settings(R"({"db_engine": "sqlite", "local_backup_retention_days": 7,
              "telegram": {"enabled": true, "token": "123:abc", "chat_id": "-100"}})");
  root_.write("/root/backups/backup_20000101_000000.tar.gz", "old");
  // 30 days old against a retention of 7, so this copy is due for deletion.
  std::filesystem::last_write_time(
      root_.path("/root/backups/backup_20000101_000000.tar.gz"),
      std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 30));
  scheduled_local_backup(nullptr);

  std::vector<std::string> copies = stored_copies();
  // One copy means that the new one was stored and the old one pruned in the same run.
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(copies[0].starts_with("backup_"));
  std::set<std::string> names = testing::members_of(root_.path("/root/backups/" + copies[0]));
  EXPECT_TRUE(names.count("etc/ppp/chap-secrets"));
  // The run saves the firewall rules exactly once.
  EXPECT_EQ(standins_.lines(), (std::vector<std::string>{"netfilter-persistent save"}));
  std::vector<HttpRequest> sent = telegram_calls();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/bot123:abc/sendDocument");
  // For a document the chat id travels in the query, while an alert carries it in its JSON body.
  EXPECT_EQ(sent[0].query, "chat_id=-100");
  // The same archive has two names: "backup_..." in the storage folder and "auto_backup_..." in
  // Telegram.
  EXPECT_NE(sent[0].body.find("filename=\"auto_backup_"), std::string::npos);
  std::string log = log_text();
  EXPECT_NE(log.find("Auto-Backup: Starting scheduled local backup..."), std::string::npos);
  EXPECT_NE(log.find("Deleted old backup: /root/backups/backup_20000101_000000.tar.gz"),
            std::string::npos);
  EXPECT_NE(log.find("Auto-Backup: Local backup saved successfully (auto_backup_"),
            std::string::npos);
  EXPECT_NE(log.find("Auto-Backup: Also sent to Telegram."), std::string::npos);
  EXPECT_FALSE(temp_dirs_left());

  // A failing Telegram copy is logged; the stored copy stays and nothing is alerted.
  telegram_fails_ = true;
  scheduled_local_backup(nullptr);
  EXPECT_NE(log_text().find("Auto-Backup: Failed to also send to Telegram: "), std::string::npos);
  // One request from the first run and one failed upload from this one; an alert would have made
  // it three.
  EXPECT_EQ(telegram_calls().size(), 2u);
  EXPECT_FALSE(stored_copies().empty());
}

TEST_F(DailyBackupTest, FailedRunsAreLoggedAndAlerted) {
  // "enabled" is false here, yet three of the cases below expect an alert: alerts do not depend on
  // that switch.
  const std::string telegram = R"("telegram": {"enabled": false, "token": "7:t", "chat_id": 42})";
  struct Case {
    const char* settings;
    const char* tar;  // "" = the real one
    const char* log;
    const char* alert;  // "" = none
  } cases[] = {
      {R"({"local_backup_enabled": false, TG})", "",
       "Auto-Backup: Local backup disabled in settings, skipping.", ""},
      {R"({"db_engine": "postgres", TG})", "", "Auto-Backup: DB Dump failed.",
       "Database dump failed."},
      {R"({"db_engine": "sqlite", TG})", "head -c 10 /dev/zero > \"$3\"",
       "Auto-Backup Skipped: File too small.", "Generated archive was empty."},
      {R"({"db_engine": "sqlite", TG})", "echo 'tar: no space' >&2; exit 2",
       "Auto-Backup (Local) Critical Error: Command 'tar --ignore-failed-read -pczf ",
       "returned non-zero exit status 2."},
      {R"({"db_engine": "sqlite", "telegram": {"enabled": true, "token": "7:t", "chat_id": ""}})",
       "exit 2", "Auto-Backup (Local) Critical Error: ", ""},
  };
  for (const Case& c : cases) {
    std::string text = c.settings;
    text.replace(text.find("TG") == std::string::npos ? text.size() : text.find("TG"),
                 text.find("TG") == std::string::npos ? 0 : 2, telegram);
    settings(text);
    std::optional<testing::ScriptedTar> tar;
    // The scripted tar lives for one case only, so PATH is restored before the next.
    if (*c.tar) tar.emplace(c.tar);
    standins_.clear_calls();
    // The server keeps the requests of all cases, so each case is judged by what it adds to this
    // count.
    std::size_t before = telegram_calls().size();
    scheduled_local_backup(nullptr);
    EXPECT_NE(log_text().find(c.log), std::string::npos) << c.log;
    std::vector<HttpRequest> sent = telegram_calls();
    if (*c.alert) {
      ASSERT_EQ(sent.size(), before + 1) << c.log;
      EXPECT_EQ(sent.back().path, "/bot7:t/sendMessage");
      pyjson::Json body = pyjson::loads(sent.back().body);
      // The chat id keeps the type it has in the settings, here a number.
      EXPECT_EQ(body["chat_id"], 42);
      std::string message = body["text"].get<std::string>();
      EXPECT_TRUE(message.starts_with("⚠️ Daily auto-backup failed on localhost:\n"))
          << message;
      EXPECT_TRUE(message.ends_with(c.alert)) << message;
    } else {
      EXPECT_EQ(sent.size(), before) << c.log;
    }
    // A failed run must not leave a broken archive among the stored copies.
    EXPECT_TRUE(stored_copies().empty()) << c.log;
    EXPECT_FALSE(temp_dirs_left()) << c.log;
  }
  // The disabled run touched nothing else.
  settings(R"({"local_backup_enabled": false})");
  // Earlier cases may have called netfilter-persistent, so the record is emptied first; a disabled
  // run must return before it calls the command.
  standins_.clear_calls();
  scheduled_local_backup(nullptr);
  EXPECT_TRUE(standins_.calls().empty());
}

TEST_F(DailyBackupTest, AlertsAreCutAndNeverRaise) {
  settings(R"({"telegram": {"token": "7:t", "chat_id": "9"}})");
  // Of the 1200 characters 500 are kept, and the heading is not counted among them.
  alert_backup_failure("Daily auto-backup", std::string(1200, 'e'));
  std::vector<HttpRequest> sent = telegram_calls();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(pyjson::loads(sent[0].body)["text"],
            "⚠️ Daily auto-backup failed on localhost:\n" + std::string(500, 'e'));
  // With the server stopped the request itself fails; with "not json" below, the settings cannot
  // be read. Both calls must return, because an alert is sent when a backup has already failed and
  // must not add an error of its own.
  telegram_.stop();
  alert_backup_failure("Daily auto-backup", "down");  // returns normally
  settings("not json");
  alert_backup_failure("Daily auto-backup", "unreadable settings");
}

TEST_F(DailyBackupTest, LargeFilesGoInPartsThatAreRemoved) {
  settings("{}");
  std::string big = root_.path("/tmp/big.tar.gz");
  // The comma expression creates the empty file first and then yields its path for resizing. One
  // byte over the limit is the smallest size that needs two parts.
  std::filesystem::resize_file((root_.write("/tmp/big.tar.gz", ""), big),
                               TELEGRAM_MAX_DOCUMENT_BYTES + 1);
  std::vector<std::pair<int, int>> progress;
  int parts = send_split_files_to_telegram(big, "1:x", "5", "big.tar.gz", [&](int done, int total) {
    progress.emplace_back(done, total);
  });
  EXPECT_EQ(parts, 2);
  // Progress is reported after each part, counted from 1, with the total known from the start.
  EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{1, 2}, {2, 2}}));
  std::vector<HttpRequest> sent = telegram_calls();
  // Two documents and one closing message, which names the number of parts.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(sent[0].body.find("filename=\"big.tar.gz.part1\""), std::string::npos);
  EXPECT_NE(sent[1].body.find("filename=\"big.tar.gz.part2\""), std::string::npos);
  pyjson::Json notice = pyjson::loads(sent[2].body);
  EXPECT_EQ(notice["parse_mode"], "Markdown");
  EXPECT_TRUE(notice["text"].get<std::string>().starts_with("✅ تمام 2 بخش"));
  // The parts are temporary files next to the source and are removed after sending; the source
  // itself stays.
  EXPECT_FALSE(root_.exists("/tmp/big.tar.gz.part1"));
  EXPECT_FALSE(root_.exists("/tmp/big.tar.gz.part2"));
  EXPECT_TRUE(root_.exists("/tmp/big.tar.gz"));
}

TEST_F(DailyBackupTest, OnlyLoopbackMayBePlainHttp) {
  settings("{}");
  ::setenv("TARVO_TELEGRAM_API_BASE", "http://192.0.2.1:9", 1);
  // The address set above is from a range reserved for documentation, so it is not loopback and
  // plain HTTP to it must throw.
  EXPECT_THROW(send_split_files_to_telegram("/dev/null", "1:x", "5", "x"), std::runtime_error);
  ::unsetenv("TARVO_TELEGRAM_API_BASE");
  // Without the variable the public HTTPS address is used.
  EXPECT_EQ(telegram_api_base(), "https://api.telegram.org");
}

}  // namespace
}  // namespace tarvo::backup
