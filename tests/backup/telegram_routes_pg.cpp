// The Telegram routes through the web application on both engines: the bot settings with their
// guard and the re-registration of the job, the connection test against the loopback Bot API
// fake (direct, through a loopback proxy, and through a closed port), the manual Telegram backup
// with its status, and the merge page with its one-time download.
#include <cstdlib>

#include <gmock/gmock.h>

#include "backup/archive_fixture.hpp"
#include "backup/checks.hpp"
#include "backup/merge.hpp"
#include "backup/progress_records.hpp"
#include "backup/telegram_backup.hpp"
#include "backup/telegram_delivery.hpp"
#include "backup/work_dir.hpp"
#include "base/files.hpp"
#include "base/proc.hpp"
#include "base/timeutil.hpp"
#include "support/fake_bot_api.hpp"
#include "support/user_route_fixture.hpp"

namespace tarvo::app::testing {
namespace {

using tarvo::testing::BotCall;
using tarvo::testing::FakeBotApi;
using tarvo::testing::HttpReply;

constexpr const char* kJson = "application/json";

class TelegramRoutesTest : public UserRouteTest {
 protected:
  void before_start() override {
    bot_ = std::make_unique<FakeBotApi>("127.1.12.10");
    ::setenv("TARVO_TELEGRAM_API_BASE", bot_->base().c_str(), 1);
    backup::set_free_bytes_function([] { return std::uint64_t{1} << 40; });
    backup::set_job_scheduler(&scheduler_);
    backup::telegram_backup_status().update(
        [](pyjson::Json& r) { r = backup::initial_telegram_backup_status(); });
  }
  void before_stop() override {
    EXPECT_TRUE(tarvo::testing::eventually([] { return backup::telegram_backups_in_flight() == 0; },
                                           std::chrono::seconds(60)));
    backup::set_job_scheduler(nullptr);
    backup::set_free_bytes_function({});
    ::unsetenv("TARVO_TELEGRAM_API_BASE");
  }
  pyjson::Json stored() { return pyjson::loads(root().read("/root/settings.json")); }

  // The parts as the merge page sends them: the field `files` once per (name, bytes).
  RouteReply upload(const std::vector<std::pair<std::string, std::string>>& parts,
                    const std::string& field = "files") {
    httpclient::Request request;
    request.method = "POST";
    request.url = base() + "/margebacktel";
    request.headers.add("X-CSRFToken", kToken);
    request.headers.add("Cookie", cookie(admin()));
    for (const auto& [name, bytes] : parts) {
      request.form.push_back({.name = field, .data = bytes, .filename = name});
    }
    if (parts.empty()) request.form.push_back({.name = "other", .data = "x"});
    httpclient::Response response = client_.send(request);
    RouteReply out{response.status, "", nullptr, response.body, nullptr};
    if (auto json = response.json()) out.json = nlohmann::json(*json);
    return out;
  }
  httpclient::Response download(const std::string& url) {
    httpclient::Request request;
    request.url = url;
    request.headers.add("Cookie", cookie(admin()));
    return client_.send(request);
  }
  std::string archive_bytes() {
    root().write("/in/a.txt", std::string(5000, 'a'));
    std::string path = root().path("/in.tar.gz");
    EXPECT_EQ(proc::run({"tar", "-czf", path, "-C", root().path("/in"), "a.txt"}).exit_code, 0);
    return root().read("/in.tar.gz");
  }

  std::unique_ptr<FakeBotApi> bot_;
  backup::testing::FakeScheduler scheduler_;
};

TEST_P(TelegramRoutesTest, SettingsAreTheMainAdminsAndSavedWhole) {
  EXPECT_EQ(send("GET", "/get_telegram_settings", admin()).body, "{}\n");
  // A sub-admin gets the inline 401 on both, and nothing is stored; without a session the
  // save meets the CSRF check first.
  int64_t shop = sub_admin();
  for (const pyjson::Json& who : {seller(shop), pyjson::Json()}) {
    for (const auto& [method, path] : {std::pair{"GET", "/get_telegram_settings"},
                                       std::pair{"POST", "/save_telegram_settings"}}) {
      RouteReply refused = send(method, path, who, R"({"token": "x"})", kJson);
      if (who.is_null() && std::string(method) == "POST") {
        EXPECT_EQ(refused.status, 403);
        continue;
      }
      EXPECT_EQ(refused.status, 401) << path;
      EXPECT_EQ(refused.body, "{\"error\":\"Unauthorized\"}\n") << path;
    }
  }
  EXPECT_EQ(stored(), pyjson::Json::object());

  struct Case {
    const char* interval;  // "" = no key
    int stored;
  } cases[] = {{R"("12")", 12}, {R"(" -3 ")", 6}, {R"("abc")", 6}, {R"("")", 6},
               {"null", 6},     {"", 6},          {"2.9", 2},      {"true", 1},
               {"0", 6},        {R"("2.5")", 6},  {"[4]", 6}};
  for (const Case& c : cases) {
    std::string body = R"({"enabled": false, "token": " 7:tok ", "chat_id": 5, "extra": 1)";
    if (*c.interval) body += std::string(R"(, "interval_hours": )") + c.interval;
    body += "}";
    scheduler_.taken();
    RouteReply saved = send("POST", "/save_telegram_settings", admin(), body, kJson);
    EXPECT_EQ(saved.body,
              "{\"message\":\"Settings updated and scheduler reset.\",\"success\":true}\n");
    pyjson::Json expected = pyjson::loads(body);
    expected["interval_hours"] = c.stored;
    EXPECT_EQ(stored()["telegram"], expected) << c.interval;
    EXPECT_EQ(scheduler_.taken(),
              (std::vector<std::string>{"add telegram_backup every " +
                                        std::to_string(c.stored * 3600) + " jitter 300"}))
        << c.interval;
  }
  // The record comes back as stored, token included; keys left out of a save are gone.
  send("POST", "/save_telegram_settings", admin(), R"({"proxy_enabled": true})", kJson);
  EXPECT_EQ(send("GET", "/get_telegram_settings", admin()).body,
            "{\"interval_hours\":6,\"proxy_enabled\":true}\n");
  RouteReply refused = send("POST", "/save_telegram_settings", admin(), "[1]", kJson);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(stored()["telegram"], pyjson::loads(R"({"proxy_enabled": true, "interval_hours": 6})"));
}

TEST_P(TelegramRoutesTest, TheConnectionTestTriesWhatIsTyped) {
  auto test = [&](const std::string& body) {
    return send("POST", "/test_telegram_connection", admin(), body, kJson);
  };
  RouteReply blank = test(R"({"token": "   "})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.json,
            nlohmann::json::parse(R"({"success": false, "message": "Bot token is required."})"));
  EXPECT_EQ(test("not json").status, 400);
  EXPECT_TRUE(bot_->calls().empty());

  EXPECT_EQ(test(R"({"token": " 7:tok "})").json["message"], "Connected as @tarvo_bot.");
  ASSERT_EQ(bot_->calls().size(), 1u);
  EXPECT_EQ(bot_->calls()[0].method, "getMe");
  EXPECT_EQ(bot_->calls()[0].token, "7:tok");

  struct Case {
    HttpReply reply;
    bool success;
    const char* message;
  } cases[] = {
      {HttpReply::json(R"({"ok": true, "result": {}})"), true, "Connected as @?."},
      {HttpReply::json(R"({"ok": false, "description": "Unauthorized"})", 401), false,
       "Unauthorized"},
      {HttpReply::json(R"({"ok": false})", 404), false, "Telegram rejected the request."},
  };
  for (const Case& c : cases) {
    bot_->respond([&](const BotCall&, int) { return c.reply; });
    RouteReply reply = test(R"({"token": "7:tok"})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json["success"], c.success) << c.message;
    EXPECT_EQ(reply.json["message"], c.message);
  }
  bot_->respond([](const BotCall& call, int) { return FakeBotApi::ok_reply(call); });

  // Through a loopback proxy, and through a proxy port that refuses connections.
  FakeBotApi proxy("127.1.12.11");
  bot_->clear();
  RouteReply via =
      test(R"({"token": "7:tok", "proxy_enabled": true, "proxy_url": ")" + proxy.base() + "\"}");
  EXPECT_EQ(via.json["message"], "Connected as @tarvo_bot.");
  EXPECT_EQ(proxy.calls().size(), 1u);
  EXPECT_TRUE(bot_->calls().empty());
  std::string closed = std::string("http://127.1.12.12:") +
                       std::to_string(tarvo::testing::closed_port("127.1.12.12"));
  RouteReply down =
      test(R"({"token": "7:SECRET", "proxy_enabled": true, "proxy_url": ")" + closed + "\"}");
  EXPECT_EQ(down.status, 200);
  EXPECT_EQ(down.json["success"], false);
  EXPECT_THAT(down.json["message"].get<std::string>(),
              ::testing::StartsWith("Could not reach Telegram: "));
  EXPECT_THAT(down.json["message"].get<std::string>(),
              ::testing::Not(::testing::HasSubstr("SECRET")));
  // A sub-admin is sent to the login page.
  EXPECT_EQ(send("POST", "/test_telegram_connection", seller(sub_admin()), "{}", kJson).status,
            302);
}

TEST_P(TelegramRoutesTest, AManualBackupStartsOnceAndReportsItsEnd) {
  EXPECT_EQ(send("GET", "/telegram_backup_status", admin()).body,
            "{\"error\":null,\"message\":\"\",\"percent\":0,\"stage\":0,\"status\":\"idle\","
            "\"total\":5}\n");
  root().write("/root/settings.json",
               R"({"telegram": {"enabled": false, "token": "7:tok", "chat_id": "-100"}})");
  EXPECT_EQ(send("POST", "/send_backup_to_telegram", admin()).body,
            "{\"message\":\"Started.\",\"success\":true}\n");
  ASSERT_TRUE(tarvo::testing::eventually(
      [&] {
        return send("GET", "/telegram_backup_status", admin()).json["status"] != "processing";
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(send("GET", "/telegram_backup_status", admin()).json,
            nlohmann::json::parse(R"({"error": null, "message": "Sent to Telegram.", "percent": 100,
                                      "stage": 5, "status": "success", "total": 5})"));
  std::vector<BotCall> documents = bot_->calls_of("sendDocument");
  ASSERT_EQ(documents.size(), 1u);
  EXPECT_THAT(documents[0].document_name, ::testing::StartsWith("manual_backup_"));
  EXPECT_EQ(scheduler_.taken(), (std::vector<std::string>{"pause", "resume"}));
  // A start while one is processing is refused with 200.
  backup::telegram_backup_status().set("status", "processing");
  EXPECT_EQ(send("POST", "/send_backup_to_telegram", admin()).body,
            "{\"message\":\"A Telegram backup is already in progress.\",\"success\":false}\n");
  backup::telegram_backup_status().set("status", "success");
  EXPECT_EQ(send("POST", "/send_backup_to_telegram", seller(sub_admin())).status, 302);
}

TEST_P(TelegramRoutesTest, PartsAreMergedInOrderAndDownloadedOnce) {
  EXPECT_EQ(send("GET", "/margebacktel", admin()).status, 200);
  const std::string archive = archive_bytes();
  const std::size_t third = archive.size() / 3;
  // A part's marker in another case is the same part.
  RouteReply merged = upload({{"b.tar.gz.part3", archive.substr(2 * third)},
                              {"b.tar.gz.part1", archive.substr(0, third)},
                              {"b.tar.gz.PART2", archive.substr(third, third)}});
  ASSERT_EQ(merged.status, 200) << merged.body;
  EXPECT_EQ(merged.json["success"], true);
  const std::string url = merged.json["download_url"];
  EXPECT_THAT(
      url,
      ::testing::MatchesRegex(
          base() +
          "/download_temp/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  httpclient::Response file = download(url);
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.headers.get("Content-Type"), "application/gzip");
  EXPECT_EQ(file.headers.get("Content-Disposition"), "attachment; filename=b.tar.gz");
  EXPECT_TRUE(file.body == archive);
  EXPECT_EQ(download(url).status, 404);
  EXPECT_EQ(download(base() + "/download_temp/nothing").status, 404);
  for (const std::string& name : files::list_dir(backup::BACKUP_WORK_DIR)) {
    EXPECT_FALSE(name.starts_with("merged-")) << name;
  }

  struct Case {
    std::vector<std::pair<std::string, std::string>> parts;
    const char* message;
  } cases[] = {
      {{}, "No files uploaded"},
      // Every file given is a part, or the merge names the one that is not.
      {{{"notes.txt", "x"}, {"b.tar.gz.part2.bak", "x"}},
       "The file notes.txt is not a part of a split backup: a part's name ends in .part and its "
       "number (.part1, .part2, ...)"},
      {{{"backup.tar.gz", archive}},
       "The file backup.tar.gz is not a part of a split backup: a part's name ends in .part and "
       "its number (.part1, .part2, ...)"},
      {{{"good.tar.gz.part1", archive}, {"good.tar.gz", "b"}},
       "The file good.tar.gz is not a part of a split backup: a part's name ends in .part and its "
       "number (.part1, .part2, ...)"},
      {{{"b.part1", "a"}, {"b.part2", "b"}, {"b.part4", "d"}},
       "Missing parts. Expected: [1, 2, 3], Found: [1, 2, 4]"},
      {{{"b.part2", "a"}, {"b.part3", "b"}}, "Missing parts. Expected: [1, 2], Found: [2, 3]"},
      // A part whose number cannot be read is named, never left out of the merge.
      {{{"x.part1", "a"}, {"x.part99999999999999999999", "b"}},
       "The part number of x.part99999999999999999999 cannot be read"},
      {{{"x.part1", "a"}, {"x.part2.bak", "b"}}, "The part number of x.part2.bak cannot be read"},
      {{{"x.part1", "a"}, {"x.part2.bak", "b"}, {"notes.txt", "c"}},
       "The file notes.txt is not a part of a split backup: a part's name ends in .part and its "
       "number (.part1, .part2, ...)"},
      {{{"x.part1", "a"}, {"x.PART1", "b"}}, "Part 1 is given twice: x.part1 and x.PART1"},
      // A number given twice, or parts of two archives, never make a whole-looking archive.
      {{{"b.tar.gz.part1", "a"}, {"b.tar.gz.part2", "b"}, {"b.tar.gz.part2", "c"}},
       "Part 2 is given twice: b.tar.gz.part2 and b.tar.gz.part2"},
      {{{"b.part1", "a"}, {"b.part2", "b"}, {"b.part02", "c"}},
       "Part 2 is given twice: b.part2 and b.part02"},
      {{{"a.part1", "a"}, {"zzz.part2", "b"}},
       "The parts are of more than one archive: a.part1 and zzz.part2"},
      // The archive's name is read where the number is, at the last ".part".
      {{{"good.tar.gz.part1", "a"}, {"good.tar.gz.partEVIL.part2", "b"}},
       "The parts are of more than one archive: good.tar.gz.part1 and good.tar.gz.partEVIL.part2"},
      {{{"b.part1", ""}, {"b.part2", ""}}, "Combined file is empty"},
      {{{"b.part1", "plain text, no gzip"}}, "Invalid tar.gz archive: not a gzip file"},
  };
  for (const Case& c : cases) {
    RouteReply refused = upload(c.parts);
    EXPECT_EQ(refused.status, 400) << c.message;
    EXPECT_EQ(refused.json, nlohmann::json({{"success", false}, {"message", c.message}}));
  }
  // A form sent with no file chosen.
  RouteReply none =
      send("POST", "/margebacktel", admin(),
           "--XyZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"\"\r\n"
           "Content-Type: application/octet-stream\r\n\r\n\r\n--XyZ--\r\n",
           "multipart/form-data; boundary=XyZ");
  EXPECT_EQ(none.json,
            nlohmann::json::parse(R"({"success": false, "message": "No files selected"})"));
  // Without the CSRF token nothing is merged: the page is sent back with the flash.
  EXPECT_EQ(send("POST", "/margebacktel", admin(), "", "", /*csrf=*/false).status, 302);
}

TEST_P(TelegramRoutesTest, OldMergedDownloadsGoAtTheNextMerge) {
  const std::string archive = archive_bytes();
  backup::register_temp_download("local-backup", {root().path("/in.tar.gz"), "in.tar.gz"});
  std::string old_url = upload({{"a.part", archive}}).json["download_url"];
  timeutil::advance(301);
  // Still there until a merge sweeps it.
  std::string token = old_url.substr(old_url.rfind('/') + 1);
  EXPECT_TRUE(backup::find_temp_download(token).has_value());
  std::string new_url = upload({{"c.part1", archive}}).json["download_url"];
  EXPECT_FALSE(backup::find_temp_download(token).has_value());
  EXPECT_EQ(download(old_url).status, 404);
  EXPECT_TRUE(backup::find_temp_download("local-backup").has_value());
  EXPECT_EQ(download(new_url).headers.get("Content-Disposition"), "attachment; filename=c.tar.gz");
  backup::forget_temp_download("local-backup");
}

// The merged downloads waiting at once stay within the room of one upload: a merge past it is
// answered 507 and keeps nothing, and room comes back as downloads are taken or expire.
TEST_P(TelegramRoutesTest, MergedDownloadsWaitingAtOnceStayWithinTheirRoom) {
  const std::string archive = archive_bytes();
  // A valid gzip member followed by padding, which the merge's test never reaches.
  const std::string big = archive + std::string(100000, '\0');
  backup::set_merged_downloads_room(3 * big.size() + archive.size());
  std::vector<std::string> urls;
  for (int i = 0; i < 3; ++i) {
    RouteReply merged = upload({{"big.part1", big}});
    ASSERT_EQ(merged.status, 200) << merged.body;
    urls.push_back(merged.json["download_url"]);
  }
  const auto merged_folders = [] {
    std::size_t n = 0;
    for (const std::string& name : files::list_dir(backup::BACKUP_WORK_DIR))
      n += name.starts_with("merged-");
    return n;
  };
  RouteReply refused = upload({{"big.part1", big}});
  EXPECT_EQ(refused.status, 507) << refused.body;
  EXPECT_EQ(refused.json["success"], false);
  EXPECT_THAT(std::string(refused.json["message"]),
              ::testing::StartsWith("The disk is full: the upload needs at least "));
  EXPECT_EQ(refused.json["needed_bytes"], big.size());
  EXPECT_EQ(merged_folders(), 3u);
  // A small one still fits; a download taken frees its share.
  EXPECT_EQ(upload({{"small.part1", archive}}).status, 200);
  EXPECT_EQ(download(urls[0]).status, 200);
  EXPECT_EQ(upload({{"big.part1", big}}).status, 200);
  EXPECT_EQ(upload({{"big.part1", big}}).status, 507);
  // Expired ones make room at the next merge.
  timeutil::advance(301);
  EXPECT_EQ(upload({{"big.part1", big}}).status, 200);
  EXPECT_EQ(merged_folders(), 1u);
  backup::set_merged_downloads_room(0);
}

TEST_P(TelegramRoutesTest, TheMergeLinkPrefersTheMainPanelDomain) {
  ::setenv("PANEL_PORT", "2053", 1);
  core::SSLDomain sub;
  sub.domain = "sub.example.com";
  sub.role = "main_sub";
  core::SSLDomain panel;
  panel.domain = "panel.example.com";
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
    core::ssl_domains().insert(uow, sub);
    core::ssl_domains().insert(uow, panel);
  }));
  EXPECT_EQ(backup::build_merge_url(&database()), "http://panel.example.com:2053/margebacktel");
  ::unsetenv("PANEL_PORT");
}

TARVO_ON_BOTH_ENGINES(TelegramRoutesTest);

}  // namespace
}  // namespace tarvo::app::testing
