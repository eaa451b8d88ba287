// The Bot API calls of backup delivery against a loopback fake: the split of large files into
// parts and their clean-up, the merge link of the closing notice, the token and chat id rules,
// the per-request proxy, and the failure alert.
#include "backup/telegram_delivery.hpp"
#include "backup/work_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "support/fake_bot_api.hpp"
#include "support/temp_root.hpp"

namespace tarvo::backup {
namespace {

using tarvo::testing::BotCall;
using tarvo::testing::FakeBotApi;
using tarvo::testing::HttpReply;

constexpr std::uint64_t kLimit = TELEGRAM_MAX_DOCUMENT_BYTES;

class TelegramDeliveryTest : public tarvo::testing::TempRootTest {
 protected:
  void SetUp() override {
    root_.write("/root/settings.json", "{}");
    log::setup_panel_log(root_.path("/panel.log"));
    ::setenv("TARVO_TELEGRAM_API_BASE", bot_.base().c_str(), 1);
    ::setenv("PANEL_PORT", "8443", 1);
    set_merge_url_probe_address("127.1.12.9");
  }
  void TearDown() override {
    ::unsetenv("TARVO_TELEGRAM_API_BASE");
    ::unsetenv("PANEL_PORT");
    set_merge_url_probe_address("8.8.8.8");
    log::reset_for_tests();
  }
  // A file of `size` bytes whose first and last bytes differ from the zeros between them.
  std::string file_of(std::uint64_t size) {
    std::string path = root_.path("/root/backups/b.tar.gz");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    { std::ofstream(path, std::ios::binary | std::ios::trunc); }
    std::filesystem::resize_file(path, size);
    if (size > 0) {
      std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
      out.put('A');
      out.seekp(static_cast<std::streamoff>(size - 1));
      out.put('Z');
    }
    return path;
  }
  bool part_folders_left() {
    for (const std::string& name : files::list_dir(BACKUP_WORK_DIR)) {
      if (name.starts_with("telegram-parts-")) return true;
    }
    return false;
  }
  std::string log_text() { return root_.read("/panel.log"); }

  FakeBotApi bot_{"127.1.12.1"};
};

TEST_F(TelegramDeliveryTest, FilesGoWholeOrInNearlyEqualPartsThatAreJoinedInOrder) {
  struct Case {
    std::uint64_t size;
    std::vector<std::uint64_t> parts;
  } cases[] = {
      {0, {0}},
      {kLimit, {kLimit}},
      {kLimit + 1, {kLimit / 2 + 1, kLimit / 2}},
      {2 * kLimit, {kLimit, kLimit}},
  };
  for (const Case& c : cases) {
    bot_.clear();
    std::string path = file_of(c.size);
    std::string whole = root_.read("/root/backups/b.tar.gz");
    std::vector<std::pair<int, int>> progress;
    int sent = send_split_files_to_telegram(
        path, "7:tok", "42", "b.tar.gz", [&](int i, int n) { progress.emplace_back(i, n); },
        "https://panel.example:8090/margebacktel");
    const int n = static_cast<int>(c.parts.size());
    EXPECT_EQ(sent, n) << c.size;
    std::vector<BotCall> mine = bot_.calls();
    ASSERT_EQ(mine.size(), c.parts.size() + (n > 1 ? 1 : 0)) << c.size;
    std::string joined;
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(mine[i].method, "sendDocument");
      EXPECT_EQ(mine[i].query, "chat_id=42");
      EXPECT_EQ(mine[i].document_name,
                n == 1 ? "b.tar.gz" : "b.tar.gz.part" + std::to_string(i + 1));
      EXPECT_EQ(mine[i].document_size, c.parts[static_cast<std::size_t>(i)]) << c.size;
      joined += mine[i].document;
      EXPECT_EQ(progress[static_cast<std::size_t>(i)], std::make_pair(i + 1, n));
    }
    EXPECT_TRUE(joined == whole) << c.size;
    if (n > 1) {
      const BotCall& notice = mine.back();
      EXPECT_EQ(notice.method, "sendMessage");
      EXPECT_EQ(notice.json["chat_id"], "42");
      EXPECT_EQ(notice.json["parse_mode"], "Markdown");
      // clang-format off
      EXPECT_EQ(notice.json["text"], "✅ تمام " + std::to_string(n) + " بخش فایل بکاپ ارسال شد.\n\n"
                "برای ترکیب بخش‌ها، لطفاً به صفحه زیر مراجعه کنید:\n"
                "https://panel.example:8090/margebacktel");
      // clang-format on
    }
    EXPECT_FALSE(part_folders_left());
    EXPECT_TRUE(root_.exists("/root/backups/b.tar.gz"));
  }
}

TEST_F(TelegramDeliveryTest, AFailedPartOrNoticeRaisesAndLeavesNoPartFile) {
  std::string path = file_of(2 * kLimit + 1);
  // Part 2 of 3 is refused the way Telegram refuses a chat.
  bot_.respond([](const BotCall& call, int index) {
    if (index == 1) {
      return HttpReply::json(R"({"ok": false, "description": "Bad Request: chat not found"})", 400);
    }
    return FakeBotApi::ok_reply(call);
  });
  std::vector<std::pair<int, int>> progress;
  try {
    send_split_files_to_telegram(path, "7:tok", "42", "b.tar.gz",
                                 [&](int i, int n) { progress.emplace_back(i, n); });
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Telegram refused sendDocument: Bad Request: chat not found");
  }
  EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{1, 3}}));
  EXPECT_EQ(bot_.calls().size(), 2u);
  EXPECT_FALSE(part_folders_left());

  // A reply of 200 whose ok is not true is a refusal too; here only the notice meets it.
  bot_.respond([](const BotCall& call, int) {
    return call.method == "sendMessage" ? HttpReply::json(R"({"ok": false})")
                                        : FakeBotApi::ok_reply(call);
  });
  EXPECT_THROW(send_split_files_to_telegram(path, "7:tok", "42", "b.tar.gz"), std::runtime_error);
  EXPECT_EQ(bot_.calls_of("sendDocument").size(), 2u + 3u);
  EXPECT_FALSE(part_folders_left());

  // No reply at all: the error names the failure without the token.
  bot_.stop();
  try {
    send_split_files_to_telegram(path, "7:SECRET", "42", "b.tar.gz");
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    std::string text = e.what();
    EXPECT_TRUE(text.starts_with("Telegram request failed: ")) << text;
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  }
  EXPECT_FALSE(part_folders_left());
  EXPECT_THROW(send_split_files_to_telegram(root_.path("/nothing"), "7:t", "4", "x"),
               std::runtime_error);
}

TEST_F(TelegramDeliveryTest, TheMergeLinkNamesHowThePanelIsServedNext) {
  // No domain row, no certificate: this server's outbound address, plain http, PANEL_PORT.
  EXPECT_EQ(build_merge_url(nullptr), "http://127.0.0.1:8443/margebacktel");
  root_.write("/etc/ssl/tarvocore/cert.pem", "x");
  EXPECT_EQ(build_merge_url(nullptr), "http://127.0.0.1:8443/margebacktel");
  // A complete per-domain pair serves TLS as well as the root pair does.
  root_.write("/etc/ssl/tarvocore/live/panel.example/cert.pem", "x");
  root_.write("/etc/ssl/tarvocore/live/panel.example/key.pem", "x");
  EXPECT_EQ(build_merge_url(nullptr), "https://127.0.0.1:8443/margebacktel");
  // Without PANEL_PORT the unit's port.
  ::unsetenv("PANEL_PORT");
  root_.write("/etc/systemd/system/tarvocore.service",
              "[Service]\nEnvironment=PANEL_PORT=9091\nExecStart=/usr/bin/tarvocore\n");
  EXPECT_EQ(build_merge_url(nullptr), "https://127.0.0.1:9091/margebacktel");

  // Without the unit (a trial run) the port the panel listens on.
  std::filesystem::remove(root_.path("/etc/systemd/system/tarvocore.service"));
  EXPECT_EQ(build_merge_url(nullptr), "https://127.0.0.1:8090/margebacktel");

  // A unit that names no port: the notice goes without a link, with a warning.
  root_.write("/etc/systemd/system/tarvocore.service", "[Service]\nExecStart=/usr/bin/tarvocore\n");
  send_split_files_to_telegram(file_of(kLimit + 1), "7:tok", "42", "b.tar.gz");
  // clang-format off
  EXPECT_EQ(bot_.calls_of("sendMessage").at(0).json["text"],
            "✅ تمام 2 بخش فایل بکاپ ارسال شد.\n\n"
            "برای ترکیب بخش‌ها، به پنل خودتون مراجعه کنید و صفحه‌ی ترکیبِ بکاپ رو باز کنید.");
  // clang-format on
  EXPECT_NE(log_text().find("send_split_files_to_telegram: could not build merge_url: Error "
                            "reading service file: "),
            std::string::npos);
}

TEST_F(TelegramDeliveryTest, TokensAreCheckedAndChatIdsEncoded) {
  std::string path = file_of(10);
  for (const char* token : {"7:a/b", "7:a?b", "7:a#b", "7:a%2F", "7:a b", "7:a\nb"}) {
    EXPECT_THROW(send_split_files_to_telegram(path, token, "42", "b.tar.gz"), std::runtime_error)
        << token;
  }
  EXPECT_TRUE(bot_.calls().empty());
  send_split_files_to_telegram(path, "7:tok", "-100 & 5", "b.tar.gz");
  ASSERT_EQ(bot_.calls().size(), 1u);
  EXPECT_EQ(bot_.calls()[0].token, "7:tok");
  EXPECT_EQ(bot_.calls()[0].query, "chat_id=-100+%26+5");
  EXPECT_EQ(mask_telegram_token("bot7:tok/x 7:tok", "7:tok"), "bot***/x ***");
  // Only whole tokens: not inside longer words or numbers.
  struct Mask {
    const char* text;
    const char* token;
    const char* masked;
  } masks[] = {
      {"GET https://api.test/bot12:AB-c/sendDocument failed", "12:AB-c",
       "GET https://api.test/bot***/sendDocument failed"},
      {"port 12345 refused (12)", "12", "port 12345 refused (***)"},
      {"robot12 12: 12-x x12 a12b", "12", "robot12 12: 12-x x12 a12b"},
      {"'12' 12,12", "12", "'***' ***,***"},
      {"tokentoken token", "token", "tokentoken ***"},
      {"nothing here", "", "nothing here"},
  };
  for (const Mask& m : masks) EXPECT_EQ(mask_telegram_token(m.text, m.token), m.masked) << m.text;
}

TEST_F(TelegramDeliveryTest, TheStoredProxyCarriesEachRequestAlone) {
  FakeBotApi proxy{"127.1.12.2"};
  struct Case {
    std::string record;
    std::optional<std::string> proxy;
  } cases[] = {
      {"{}", std::nullopt},
      {R"({"proxy_enabled": true})", std::nullopt},
      {R"({"proxy_enabled": true, "proxy_url": "   "})", std::nullopt},
      {R"({"proxy_enabled": false, "proxy_url": "http://p:1"})", std::nullopt},
      {R"({"proxy_enabled": 1, "proxy_url": " http://p:1 "})", "http://p:1"},
  };
  for (const Case& c : cases) {
    root_.write("/root/settings.json", R"({"telegram": )" + c.record + "}");
    EXPECT_EQ(telegram_request_proxies(), c.proxy) << c.record;
  }
  root_.write("/root/settings.json",
              R"({"telegram": {"proxy_enabled": true, "proxy_url": ")" + proxy.base() + "\"}}");
  send_split_files_to_telegram(file_of(3), "7:tok", "42", "b.tar.gz");
  ASSERT_EQ(proxy.calls().size(), 1u);
  EXPECT_TRUE(proxy.calls()[0].target.starts_with(bot_.base() + "/bot7:tok/sendDocument"))
      << proxy.calls()[0].target;
  EXPECT_TRUE(bot_.calls().empty());
  // The proxy is the request's own: the process environment is left as it was.
  EXPECT_EQ(std::getenv("https_proxy"), nullptr);
}

TEST_F(TelegramDeliveryTest, AlertsNeedATokenAndAChatButNotTheSwitch) {
  root_.write("/root/settings.json", R"({"telegram": {"token": "7:tok", "chat_id": ""}})");
  alert_backup_failure("Scheduled Telegram backup", "boom");
  EXPECT_TRUE(bot_.calls().empty());
  root_.write("/root/settings.json",
              R"({"telegram": {"enabled": false, "token": "7:tok", "chat_id": -100}})");
  alert_backup_failure("Scheduled Telegram backup", "boom");
  ASSERT_EQ(bot_.calls().size(), 1u);
  EXPECT_EQ(
      bot_.calls()[0].json,
      pyjson::Json::parse(
          R"({"chat_id": -100, "text": "⚠️ Scheduled Telegram backup failed on localhost:\nboom"})"));
}

}  // namespace
}  // namespace tarvo::backup
