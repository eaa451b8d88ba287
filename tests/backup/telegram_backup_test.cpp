// The scheduled and the manual Telegram backup against the loopback Bot API fake, with real tar
// and gzip (a scripted tar where a case needs its exit status), a recording
// netfilter-persistent and the recording scheduler.
#include "backup/telegram_backup.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "backup/archive_fixture.hpp"
#include "backup/constants.hpp"
#include "backup/work_dir.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "core/settings.hpp"
#include "support/eventually.hpp"
#include "support/fake_bot_api.hpp"
#include "support/standins.hpp"

namespace tarvo::backup {
namespace {

using tarvo::testing::BotCall;
using tarvo::testing::FakeBotApi;
using tarvo::testing::HttpReply;

class TelegramBackupTest : public testing::WriterTaskTest {
 protected:
  void SetUp() override {
    WriterTaskTest::SetUp();
    ::setenv("TARVO_TELEGRAM_API_BASE", bot_.base().c_str(), 1);
    telegram_backup_status().update([](pyjson::Json& r) { r = initial_telegram_backup_status(); });
  }
  void TearDown() override {
    EXPECT_TRUE(tarvo::testing::eventually([] { return telegram_backups_in_flight() == 0; },
                                           std::chrono::seconds(60)));
    ::unsetenv("TARVO_TELEGRAM_API_BASE");
    WriterTaskTest::TearDown();
  }
  void settings(const std::string& telegram, const std::string& more = "") {
    root_.write("/root/settings.json",
                R"({"db_engine": "sqlite", )" + more + R"("telegram": )" + telegram + "}");
  }
  std::string log_text() { return root_.read("/panel.log"); }
  std::size_t count_in_log(const std::string& text) {
    std::string log = log_text();
    std::size_t n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  std::vector<std::string> stored_copies() { return files::list_dir(BACKUP_STORAGE_DIR); }
  bool run_folders_left() {
    for (const std::string& name : files::list_dir(BACKUP_WORK_DIR)) {
      if (name.starts_with("telegram-")) return true;
    }
    return false;
  }
  // Waits for the manual run to end and gives its final record.
  pyjson::Json finished() {
    EXPECT_TRUE(tarvo::testing::eventually([] { return telegram_backups_in_flight() == 0; },
                                           std::chrono::seconds(60)));
    return telegram_backup_status().snapshot();
  }

  tarvo::testing::Standins standins_{{"netfilter-persistent"}};
  FakeBotApi bot_{"127.1.12.3"};
};

constexpr const char* kOn = R"({"enabled": true, "token": "7:tok", "chat_id": "-100"})";

TEST_F(TelegramBackupTest, TheScheduledRunNeedsTheSwitchATokenAndAChat) {
  for (const char* telegram : {R"({})", R"({"enabled": false, "token": "7:t", "chat_id": 1})",
                               R"({"enabled": true, "token": "7:t", "chat_id": ""})",
                               R"({"enabled": true, "chat_id": 5})"}) {
    settings(telegram);
    scheduled_backup_to_telegram(nullptr);
    EXPECT_TRUE(standins_.calls().empty()) << telegram;
    EXPECT_TRUE(bot_.calls().empty()) << telegram;
    EXPECT_FALSE(run_folders_left()) << telegram;
  }
  EXPECT_EQ(log_text().find("Auto-Backup"), std::string::npos);
}

TEST_F(TelegramBackupTest, TheScheduledRunStoresACopyAndSendsTheArchive) {
  settings(kOn);
  testing::ScriptedTar tar("$REAL_TAR \"$@\"; echo 'file changed as we read it' >&2; exit 1");
  scheduled_backup_to_telegram(nullptr);
  EXPECT_EQ(standins_.lines(), (std::vector<std::string>{"netfilter-persistent save"}));
  std::vector<BotCall> calls = bot_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "sendDocument");
  EXPECT_TRUE(calls[0].document_name.starts_with("auto_backup_")) << calls[0].document_name;
  EXPECT_EQ(calls[0].document.substr(0, 2), "\x1f\x8b");
  ASSERT_EQ(stored_copies().size(), 1u);
  EXPECT_EQ(count_in_log("Auto-Backup: tar reported changed-file warnings (non-fatal): file "
                         "changed as we read it"),
            1u);
  EXPECT_NE(log_text().find("Auto-Backup: Starting scheduled Telegram backup..."),
            std::string::npos);
  EXPECT_FALSE(run_folders_left());

  // With local backups off nothing is stored, and the archive still goes.
  settings(kOn, R"("local_backup_enabled": false, )");
  scheduled_backup_to_telegram(nullptr);
  EXPECT_EQ(bot_.calls_of("sendDocument").size(), 2u);
  EXPECT_EQ(stored_copies().size(), 1u);
}

TEST_F(TelegramBackupTest, ScheduledFailuresAreLoggedAndMostAreAlerted) {
  struct Case {
    const char* more;
    const char* tar;  // "" = the real one
    bool refuse;      // Telegram refuses documents
    const char* log;
    bool alert;
    bool copy;  // a local copy stays
  } cases[] = {
      {R"("db_engine": "postgres", )", "", false, "Auto-Backup: DB Dump failed.", false, false},
      {"", "head -c 99 /dev/zero > \"$3\"", false, "Auto-Backup Skipped: File too small.", false,
       false},
      {"", "echo 'tar: no space' >&2; exit 2", false,
       "Auto-Backup Critical Error: Command 'tar --ignore-failed-read -pczf ", true, false},
      {"", "", true, "Auto-Backup Critical Error: Telegram refused sendDocument: Forbidden", true,
       true},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(root_.path(BACKUP_STORAGE_DIR));
    bot_.clear();
    bot_.respond([&](const BotCall& call, int) {
      if (c.refuse && call.method == "sendDocument") {
        return HttpReply::json(R"({"ok": false, "description": "Forbidden"})", 403);
      }
      return FakeBotApi::ok_reply(call);
    });
    root_.write("/root/settings.json", std::string("{") + c.more +
                                           R"("telegram": {"enabled": true, "token": "7:tok",
                                              "chat_id": "-100"}})");
    std::optional<testing::ScriptedTar> tar;
    if (*c.tar) tar.emplace(c.tar);
    scheduled_backup_to_telegram(nullptr);
    EXPECT_EQ(count_in_log(c.log), 1u) << c.log;
    std::vector<BotCall> alerts = bot_.calls_of("sendMessage");
    ASSERT_EQ(alerts.size(), c.alert ? 1u : 0u) << c.log;
    if (c.alert) {
      EXPECT_TRUE(alerts[0].json["text"].get<std::string>().starts_with(
          "⚠️ Scheduled Telegram backup failed on localhost:\n"));
    }
    EXPECT_EQ(bot_.calls_of("sendDocument").size(), c.refuse ? 1u : 0u) << c.log;
    EXPECT_EQ(stored_copies().size(), c.copy ? 1u : 0u) << c.log;
    EXPECT_FALSE(run_folders_left()) << c.log;
  }
}

TEST_F(TelegramBackupTest, TheStageSetterTruncatesWithinEachSpan) {
  struct Case {
    int stage;
    double fraction;
    int percent;
  } cases[] = {{0, 0, 0},        {1, 0, 5},        {2, 0, 20},  {3, 0, 40},  {4, 0, 50},
               {4, 2.0 / 3, 83}, {4, 1.0 / 3, 66}, {4, 7, 100}, {4, -1, 50}, {3, 0.5, 45}};
  for (const Case& c : cases) {
    telegram_backup_set_stage(c.stage, c.fraction);
    pyjson::Json record = telegram_backup_status().snapshot();
    EXPECT_EQ(record["percent"], c.percent) << c.stage << " " << c.fraction;
    EXPECT_EQ(record["stage"], c.stage + 1);
    EXPECT_EQ(record["message"], TELEGRAM_BACKUP_STAGES[static_cast<std::size_t>(c.stage)]);
  }
}

TEST_F(TelegramBackupTest, AManualRunReportsItsStagesAndEnds) {
  EXPECT_EQ(
      pyjson::dumps(telegram_backup_status().snapshot()),
      R"({"status": "idle", "stage": 0, "total": 5, "message": "", "percent": 0, "error": null})");
  // No token: the run stops before any work, the scheduler resumed.
  settings(R"({"chat_id": 5})");
  scheduler_.taken();
  EXPECT_EQ(pyjson::dumps(start_telegram_backup(nullptr, "")),
            R"({"success": true, "message": "Started."})");
  EXPECT_EQ(
      pyjson::dumps(finished()),
      R"({"status": "error", "stage": 0, "total": 5, "message": "Starting...", "percent": 0, "error": "Token or Chat ID not set"})");
  EXPECT_EQ(scheduler_.taken(), (std::vector<std::string>{"pause", "resume"}));
  EXPECT_TRUE(standins_.calls().empty());

  // A full run, its enabled switch off: the archive goes with the browser's merge address.
  settings(R"({"enabled": false, "token": "7:tok", "chat_id": "-100"})");
  run_telegram_backup_task(nullptr, "https://panel.example:8090/margebacktel");
  EXPECT_EQ(
      pyjson::dumps(telegram_backup_status().snapshot()),
      R"({"status": "success", "stage": 5, "total": 5, "message": "Sent to Telegram.", "percent": 100, "error": null})");
  ASSERT_EQ(bot_.calls().size(), 1u);
  EXPECT_TRUE(bot_.calls()[0].document_name.starts_with("manual_backup_"));
  EXPECT_EQ(stored_copies().size(), 1u);
  EXPECT_FALSE(run_folders_left());
}

TEST_F(TelegramBackupTest, TwoStartsAtOnceRunOneBackup) {
  settings(R"({"token": "7:tok", "chat_id": "-100"})");
  std::vector<std::string> replies(2);
  {
    std::vector<std::jthread> starts;
    for (std::string& reply : replies) {
      starts.emplace_back([&reply] { reply = pyjson::dumps(start_telegram_backup(nullptr, "")); });
    }
  }
  std::sort(replies.begin(), replies.end());
  EXPECT_EQ(replies,
            (std::vector<std::string>{
                R"({"success": false, "message": "A Telegram backup is already in progress."})",
                R"({"success": true, "message": "Started."})"}));
  EXPECT_EQ(finished()["status"], "success");
  EXPECT_EQ(bot_.calls_of("sendDocument").size(), 1u);
}

TEST_F(TelegramBackupTest, ManualFailuresGoToTheRecord) {
  bot_.respond([](const BotCall& call, int) {
    return call.method == "sendDocument"
               ? HttpReply::json(R"({"ok": false, "description": "Unauthorized"})", 401)
               : FakeBotApi::ok_reply(call);
  });
  struct Case {
    const char* more;
    const char* tar;
    const char* error;
  } cases[] = {
      {R"("db_engine": "postgres", )", "", "Database dump failed."},
      {"", "head -c 99 /dev/zero > \"$3\"", "Generated backup file is empty."},
      {"", "",
       "Saved locally, but failed to send to Telegram: Telegram refused sendDocument: "
       "Unauthorized"},
      {R"("local_backup_enabled": false, )", "", "Telegram refused sendDocument: Unauthorized"},
  };
  for (const Case& c : cases) {
    root_.write("/root/settings.json",
                std::string("{") + c.more + R"("telegram": {"token": "7:tok", "chat_id": 1}})");
    std::optional<testing::ScriptedTar> tar;
    if (*c.tar) tar.emplace(c.tar);
    run_telegram_backup_task(nullptr, "");
    pyjson::Json record = telegram_backup_status().snapshot();
    EXPECT_EQ(record["status"], "error") << c.error;
    EXPECT_EQ(record["error"], c.error);
    EXPECT_FALSE(run_folders_left()) << c.error;
  }
  EXPECT_TRUE(bot_.calls_of("sendMessage").empty());  // no alert from a manual run
  EXPECT_NE(log_text().find("Telegram send failed (local copy was saved OK): "), std::string::npos);
  EXPECT_NE(log_text().find("Telegram send failed AND local save failed/disabled: "),
            std::string::npos);
  // While one is processing, a start is refused and the record left alone.
  telegram_backup_status().set("status", "processing");
  pyjson::Json before = telegram_backup_status().snapshot();
  EXPECT_EQ(pyjson::dumps(start_telegram_backup(nullptr, "")),
            R"({"success": false, "message": "A Telegram backup is already in progress."})");
  EXPECT_EQ(telegram_backup_status().snapshot(), before);
}

}  // namespace
}  // namespace tarvo::backup
