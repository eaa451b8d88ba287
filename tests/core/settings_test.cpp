#include "core/settings.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/pyjson.hpp"
#include "base/timeutil.hpp"
#include "core/settings_keys.hpp"
#include "support/eventually.hpp"
#include "support/temp_root.hpp"
#include "support/tools.hpp"

namespace tarvo::core {
namespace {

const char* kDefaultsText =
    R"({"api_keys": [], "mother_ovpn_name": "main server", "subscription_domain": "", )"
    R"("subscription_protocol": "http", "tunnel_profiles": [], "show_mother_main_config": true, )"
    R"("cheater_ban_duration_minutes": 0, "enable_dynamic_zip": false, )"
    R"("cisco_default_port": 4443, "calendar_system": "gregorian"})";

class SettingsTest : public testing::TempRootTest {
 protected:
  void SetUp() override { log::setup_panel_log(root_.path("/panel.log")); }
  void TearDown() override { log::reset_for_tests(); }

  std::string file() const { return root_.read(SETTINGS_FILE); }
  // Names in the settings folder that start with "settings.json" other than the file itself
  // and its lock file.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(root_.path("/root"))) {
      std::string name = entry.path().filename().string();
      if (name != "settings.json" && name != "settings.json.lock" &&
          name.find("settings.json") != std::string::npos)
        names.push_back(name);
    }
    return names;
  }
};

TEST_F(SettingsTest, UnusableFilesReadAsTheDefaultsAlone) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
  } cases[] = {
      {"missing", nullptr},    {"empty", ""},    {"not JSON", "{\"a\": 1"},
      {"garbage", "\xff\xfe"}, {"blank", " \n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(root_.path(SETTINGS_FILE));
    if (c.content) root_.write(SETTINGS_FILE, c.content);
    ::testing::internal::CaptureStdout();
    Json settings = load_settings();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << c.name;
    EXPECT_EQ(pyjson::dumps(settings), kDefaultsText) << c.name;
    EXPECT_EQ(root_.exists(SETTINGS_FILE), c.content != nullptr) << c.name;
  }
  // A folder at the path reads the same way.
  std::filesystem::remove(root_.path(SETTINGS_FILE));
  std::filesystem::create_directory(root_.path(SETTINGS_FILE));
  EXPECT_EQ(pyjson::dumps(load_settings()), kDefaultsText);
}

TEST_F(SettingsTest, DefaultsFollowTheFileAndNeverReplaceAMember) {
  root_.write(SETTINGS_FILE,
              "{\n    \"panel_title\": \"X\",\n    \"api_keys\": null,\n"
              "    \"cisco_default_port\": \"8443\"\n}");
  Json settings = load_settings();
  EXPECT_EQ(pyjson::dumps(settings),
            R"({"panel_title": "X", "api_keys": null, "cisco_default_port": "8443", )"
            R"("mother_ovpn_name": "main server", "subscription_domain": "", )"
            R"("subscription_protocol": "http", "tunnel_profiles": [], )"
            R"("show_mother_main_config": true, "cheater_ban_duration_minutes": 0, )"
            R"("enable_dynamic_zip": false, "calendar_system": "gregorian"})");
}

TEST_F(SettingsTest, LoadsReturnIndependentDocuments) {
  Json first = load_settings();
  first["api_keys"].push_back({{"key", "k"}});
  first["tunnel_profiles"].push_back(1);
  Json second = load_settings();
  EXPECT_EQ(second["api_keys"], Json::array());
  EXPECT_EQ(second["tunnel_profiles"], Json::array());
}

TEST_F(SettingsTest, AKeptDocumentServesUntilAnyoneChangesTheFile) {
  root_.write(SETTINGS_FILE, R"({"panel_title": "one"})");
  auto first = settings_snapshot();
  EXPECT_EQ((*first)["panel_title"], "one");
  EXPECT_EQ(settings_snapshot().get(), first.get());  // nothing changed: nothing parsed
  // Another writer: in place with another length, then by a rename of the same length.
  root_.write(SETTINGS_FILE, R"({"panel_title": "three"})");
  EXPECT_EQ(load_settings()["panel_title"], "three");
  std::string other = root_.path("/root/other.json");
  root_.write("/root/other.json", R"({"panel_title": "four!"})");
  std::filesystem::rename(other, root_.path(SETTINGS_FILE));
  auto renamed = settings_snapshot();
  EXPECT_EQ((*renamed)["panel_title"], "four!");
  EXPECT_NE(renamed.get(), first.get());
  EXPECT_EQ((*first)["panel_title"], "one");  // a snapshot handed out never changes
  // A save keeps what it wrote; the file gone reads as the defaults.
  Json mine = load_settings();
  mine["panel_title"] = "saved";
  save_settings(mine);
  EXPECT_EQ((*settings_snapshot())["panel_title"], "saved");
  std::filesystem::remove(root_.path(SETTINGS_FILE));
  EXPECT_EQ(pyjson::dumps(load_settings()), kDefaultsText);
  // No file: the defaults are kept too, until a file is there again.
  auto defaults = settings_snapshot();
  EXPECT_EQ(settings_snapshot().get(), defaults.get());
  root_.write(SETTINGS_FILE, R"({"panel_title": "back"})");
  EXPECT_EQ((*settings_snapshot())["panel_title"], "back");
}

// A thread that read the document before sees another thread's save and another writer's file
// at its next read, and does not keep the document it read alive once nobody holds it.
TEST_F(SettingsTest, AThreadsLastDocumentGivesWayToAnyChange) {
  root_.write(SETTINGS_FILE, R"({"panel_title": "one"})");
  std::weak_ptr<const Json> first = settings_snapshot();
  EXPECT_EQ((*settings_snapshot())["panel_title"], "one");
  EXPECT_FALSE(first.expired());  // the shared cache holds it
  Json mine = load_settings();
  mine["panel_title"] = "saved";
  std::thread([&] { save_settings(mine); }).join();
  EXPECT_TRUE(first.expired());
  EXPECT_EQ((*settings_snapshot())["panel_title"], "saved");
  root_.write(SETTINGS_FILE, R"({"panel_title": "theirs"})");
  EXPECT_EQ((*settings_snapshot())["panel_title"], "theirs");
  std::shared_ptr<const Json> elsewhere;
  std::thread([&] { elsewhere = settings_snapshot(); }).join();
  EXPECT_EQ(elsewhere.get(), settings_snapshot().get());
}

// One request's reads share one look at the file for up to a second; a save of this process,
// on any thread, is seen at once; without a scope every read looks.
TEST_F(SettingsTest, AReadScopeLooksAtTheFileOnceASecond) {
  timeutil::use_manual_clock(1.8e9);
  root_.write(SETTINGS_FILE, R"({"panel_title": "one"})");
  {
    SettingsReadScope scope;
    EXPECT_EQ((*settings_snapshot())["panel_title"], "one");
    root_.write(SETTINGS_FILE, R"({"panel_title": "other process"})");
    EXPECT_EQ((*settings_snapshot())["panel_title"], "one");
    timeutil::advance(1);
    EXPECT_EQ((*settings_snapshot())["panel_title"], "other process");
    std::thread([] {
      Json mine = load_settings();
      mine["panel_title"] = "saved";
      save_settings(mine);
    }).join();
    EXPECT_EQ((*settings_snapshot())["panel_title"], "saved");
    root_.write(SETTINGS_FILE, R"({"panel_title": "later"})");
  }
  EXPECT_EQ((*settings_snapshot())["panel_title"], "later");
  timeutil::use_system_clock();
}

TEST_F(SettingsTest, TopLevelThatIsNotAnObjectReadsAsDefaultsAndIsNeverSavedOver) {
  for (const char* content : {"[1, 2]", "7", "\"text\"", "null"}) {
    root_.write(SETTINGS_FILE, content);
    EXPECT_EQ(pyjson::dumps(load_settings()), kDefaultsText) << content;
    EXPECT_EQ(pyjson::dumps(*settings_snapshot()), kDefaultsText) << content;
    Json settings = {{"a", 1}};
    EXPECT_THROW(save_settings(settings), SettingsError) << content;
    EXPECT_THROW(update_settings([](Json&) { return true; }), SettingsError) << content;
    EXPECT_EQ(file(), content);
  }
  EXPECT_NE(root_.read("/panel.log")
                .find("Refusing to save settings over "
                      "/root/settings.json: it does not hold a JSON object"),
            std::string::npos);
}

TEST_F(SettingsTest, SaveKeepsTheDatabaseMembersOfTheFile) {
  root_.write(SETTINGS_FILE,
              R"({"db_pass": "file-pass", "db_engine": "postgres", "db_name": "tp", "x": 1})",
              0644);
  Json settings = {{"db_engine", "sqlite"}, {"panel_title", "T"}};
  save_settings(settings);
  // The document's own db_engine wins; the missing ones come from the file in member order.
  const char* expected =
      R"({"db_engine": "sqlite", "panel_title": "T", "db_pass": "file-pass", "db_name": "tp"})";
  EXPECT_EQ(file(), expected);
  EXPECT_EQ(pyjson::dumps(settings), expected);  // the caller's object holds them too
  EXPECT_EQ(root_.mode(SETTINGS_FILE), 0600);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(SettingsTest, SaveCreatesTheFileWithOwnerOnlyAccess) {
  Json settings = {{"name", "\u0645\u062f\u06cc\u0631 \U0001F600"}};
  save_settings(settings);
  EXPECT_EQ(file(), R"({"name": "\u0645\u062f\u06cc\u0631 \ud83d\ude00"})");
  EXPECT_EQ(root_.mode(SETTINGS_FILE), 0600);
  EXPECT_EQ(load_settings()["name"], "\u0645\u062f\u06cc\u0631 \U0001F600");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(SettingsTest, FileBytesMatchPythonJsonDumps) {
  if (!testing::on_path("python3")) GTEST_SKIP() << "python3 is not installed";
  const std::string stored =
      "{\"panel_title\": \"\u067e\u0646\u0644 \\\"q\\\" \\\\ \\t\U0001F680\", "
      "\"ratio\": 0.1, \"big\": 1e16, \"small\": 1.5e-05, \"neg\": -0.0, \"n\": 123456789012,\n"
      "\"nested\": {\"b\": [1, 2.50, {\"c\": null}], \"a\": true}, \"api_keys\": [{\"key\": "
      "\"k\", \"is_active\": false}], \"ctl\": \"\\u0001\\u007f\\u00e9\"}";
  root_.write(SETTINGS_FILE, stored);
  Json settings = load_settings();
  save_settings(settings);

  auto expected = testing::python_output(
      "import json, sys\n"
      "d = json.loads(sys.stdin.buffer.read().decode('utf-8'))\n"
      "for k, v in [('api_keys', []), ('mother_ovpn_name', 'main server'),\n"
      "             ('subscription_domain', ''), ('subscription_protocol', 'http'),\n"
      "             ('tunnel_profiles', []), ('show_mother_main_config', True),\n"
      "             ('cheater_ban_duration_minutes', 0), ('enable_dynamic_zip', False),\n"
      "             ('cisco_default_port', 4443), ('calendar_system', 'gregorian')]:\n"
      "    d.setdefault(k, v)\n"
      "sys.stdout.write(json.dumps(d))\n",
      {}, stored);
  ASSERT_TRUE(expected);
  EXPECT_EQ(file(), *expected);
}

TEST_F(SettingsTest, SaveNeverReplacesAFileThatCannotBeParsed) {
  const std::string broken = "{\"db_pass\": \"secret\", \"api_keys\": [";
  root_.write(SETTINGS_FILE, broken, 0600);
  Json settings = {{"a", 1}};
  EXPECT_THROW(save_settings(settings), SettingsError);
  EXPECT_THROW(update_settings([](Json&) { return true; }), SettingsError);
  EXPECT_EQ(file(), broken);
  EXPECT_TRUE(leftovers().empty());
  std::string logged = root_.read("/panel.log");
  EXPECT_NE(logged.find("Refusing to save settings over /root/settings.json: it does not hold "
                        "valid JSON"),
            std::string::npos)
      << logged;
  EXPECT_EQ(logged.find("secret"), std::string::npos) << logged;

  // A folder at the path cannot be read either.
  std::filesystem::remove(root_.path(SETTINGS_FILE));
  std::filesystem::create_directory(root_.path(SETTINGS_FILE));
  EXPECT_THROW(save_settings(settings), SettingsError);
  EXPECT_TRUE(std::filesystem::is_directory(root_.path(SETTINGS_FILE)));

  // A file that holds nothing but whitespace has nothing to lose.
  std::filesystem::remove(root_.path(SETTINGS_FILE));
  root_.write(SETTINGS_FILE, "\n");
  save_settings(settings);
  EXPECT_EQ(file(), R"({"a": 1})");
}

TEST_F(SettingsTest, UpdateSavesOnlyWhenAskedAndNothingOnError) {
  root_.write(SETTINGS_FILE, "{\n}\n");
  update_settings([](Json& s) {
    s["x"] = 1;
    return false;
  });
  EXPECT_EQ(file(), "{\n}\n");
  EXPECT_THROW(update_settings([](Json& s) -> bool {
                 s["x"] = 1;
                 throw std::runtime_error("stop");
               }),
               std::runtime_error);
  EXPECT_EQ(file(), "{\n}\n");
  update_settings([](Json& s) {
    s["x"] = 1;
    return true;
  });
  EXPECT_EQ(load_settings()["x"], 1);
  EXPECT_EQ(file().rfind(R"({"api_keys": [], )", 0), 0u);  // the defaults are saved with it
}

TEST_F(SettingsTest, ConcurrentUpdatesOfDifferentMembersAllSurvive) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int r = 1; r <= kRounds; ++r) {
        update_settings([&](Json& s) {
          s["member_" + std::to_string(t)] = r;
          return true;
        });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  Json settings = load_settings();
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(settings["member_" + std::to_string(t)], kRounds) << t;
  EXPECT_TRUE(leftovers().empty());
}

// Whether a flock on the file at `real` waits for another holder, by the kernel's own table.
bool lock_is_awaited(const std::string& real) {
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  for (std::string line; std::getline(locks, line);) {
    if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos)
      return true;
  }
  return false;
}

// Another process's writer (the database migration's switch) takes the same lock file: a save
// and an update wait for it, then read what it wrote.
TEST_F(SettingsTest, WritersWaitForTheFileLockAndReadTheFileAsItIsThen) {
  root_.write(SETTINGS_FILE, R"({"panel_title": "one"})");
  const std::string lock_path = root_.path(SETTINGS_LOCK_FILE);
  for (bool save : {true, false}) {
    std::optional<files::Lock> other = lock_settings_file();
    EXPECT_EQ(root_.mode(SETTINGS_LOCK_FILE), 0600);
    std::atomic<bool> done{false};
    std::thread writer([&] {
      if (save) {
        Json mine = load_settings();
        mine["saved"] = true;
        save_settings(mine);
      } else {
        update_settings([](Json& s) {
          s["updated"] = true;
          return true;
        });
      }
      done = true;
    });
    ASSERT_TRUE(testing::eventually([&] { return lock_is_awaited(lock_path); })) << save;
    EXPECT_FALSE(done);
    // What the holder writes meanwhile is kept by an update; a save keeps the database members.
    root_.write(SETTINGS_FILE, save ? R"({"db_engine": "postgres"})"
                                    : R"({"db_engine": "postgres", "saved": true, "x": 1})");
    other.reset();
    writer.join();
    EXPECT_TRUE(done);
  }
  Json settings = pyjson::loads(file());
  EXPECT_EQ(settings["db_engine"], "postgres");
  EXPECT_EQ(settings["saved"], true);
  EXPECT_EQ(settings["updated"], true);
  EXPECT_EQ(settings["x"], 1);
}

// An update inside a request's read scope starts from the file as it is, not from the scope's
// document: another process's change of a moment ago stays.
TEST_F(SettingsTest, AnUpdateInAReadScopeKeepsAnotherProcesssChange) {
  timeutil::use_manual_clock(1.8e9);
  root_.write(SETTINGS_FILE, R"({"db_engine": "sqlite", "panel_title": "one"})");
  {
    SettingsReadScope scope;
    EXPECT_EQ((*settings_snapshot())["panel_title"], "one");
    root_.write(SETTINGS_FILE, R"({"db_engine": "postgres", "panel_title": "two"})");
    update_settings([](Json& s) {
      s["api_keys"].push_back("k");
      return true;
    });
  }
  timeutil::use_system_clock();
  Json settings = pyjson::loads(file());
  EXPECT_EQ(settings["db_engine"], "postgres");
  EXPECT_EQ(settings["panel_title"], "two");
  EXPECT_EQ(settings["api_keys"], Json::array({"k"}));
}

// A document that cannot be read in a run leaves the one read last in force, with one warning
// naming the file and why for each cause; a save or an update is refused over it. With none read
// yet there is nothing to hold on to, and the read says why.
TEST_F(SettingsTest, AFileThatCannotBeReadLeavesTheLastGoodDocumentInForce) {
  const std::string real = root_.path(SETTINGS_FILE);
  std::filesystem::create_directory(real);
  EXPECT_THROW(load_settings(), SettingsError);
  std::filesystem::remove(real);
  root_.write(SETTINGS_FILE, R"({"panel_title": "good", "db_engine": "postgres"})", 0600);
  ASSERT_EQ(load_settings()["panel_title"], "good");
  root_.write("/etc/other.json", R"({"panel_title": "other"})", 0666);
  struct Case {
    const char* name;
    std::function<void()> put;
    const char* why;
  } cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(real.c_str(), 0600), 0); }, "is a FIFO"},
      {"a link to a file others can write",
       [&] { std::filesystem::create_symlink(root_.path("/etc/other.json"), real); },
       "others than root can write"},
      {"a file past its bound",
       [&] {
         root_.write(SETTINGS_FILE, "{}", 0600);
         std::filesystem::resize_file(real, (std::size_t{64} << 20) + 1);
       },
       "is larger than the 64 MiB"},
  };
  const std::string warning = "The settings file /root/settings.json cannot be read: ";
  std::size_t told = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(real);
    c.put();
    for (int i = 0; i < 3; ++i) {
      Json settings = load_settings();
      EXPECT_EQ(settings["panel_title"], "good");
      EXPECT_EQ(settings["db_engine"], "postgres");
    }
    EXPECT_THROW(update_settings([](Json&) { return true; }), SettingsError);
    Json saved = {{"panel_title", "new"}};
    EXPECT_THROW(save_settings(saved), SettingsError);
    EXPECT_EQ(load_settings()["panel_title"], "good");
    // One warning for this cause, the last one in the log.
    const std::string logged = root_.read("/panel.log");
    std::size_t warnings = 0, last = std::string::npos;
    for (std::size_t at = logged.find(warning); at != std::string::npos;
         at = logged.find(warning, at + 1)) {
      ++warnings;
      last = at;
    }
    EXPECT_EQ(warnings, ++told) << logged;
    ASSERT_NE(last, std::string::npos);
    const std::string line = logged.substr(last, logged.find('\n', last) - last);
    EXPECT_NE(line.find(c.why), std::string::npos) << line;
    EXPECT_NE(line.find("the settings read last stay in force"), std::string::npos) << line;
  }
}

// A link of root's to root's own file is read, and a save replaces the file it leads to, so the
// link stays where the operator put it.
TEST_F(SettingsTest, ASaveThroughALinkOfRootsReplacesTheFileItLeadsTo) {
  root_.write("/etc/tarvo/settings.json", R"({"panel_title": "linked", "db_pass": "p"})", 0600);
  std::filesystem::create_symlink(root_.path("/etc/tarvo/settings.json"),
                                  root_.path(SETTINGS_FILE));
  EXPECT_EQ(load_settings()["panel_title"], "linked");
  update_settings([](Json& settings) {
    settings["panel_title"] = "changed";
    return true;
  });
  EXPECT_TRUE(std::filesystem::is_symlink(root_.path(SETTINGS_FILE)));
  EXPECT_EQ(load_settings_checked()["panel_title"], "changed");
  Json stored = pyjson::loads(root_.read("/etc/tarvo/settings.json"));
  EXPECT_EQ(stored["panel_title"], "changed");
  EXPECT_EQ(stored["db_pass"], "p");
  EXPECT_EQ(root_.mode("/etc/tarvo/settings.json"), 0600);
  EXPECT_EQ(load_settings()["panel_title"], "changed");
}

// Behind a chain of links of root's, a save writes only the file that the checks approved: with a
// hop swapped for a link to another JSON file of root's, the reads keep the document read last and
// every save is refused, with a warning naming the hop, and neither file is written; with the hop
// back, saves go on to the approved file.
TEST_F(SettingsTest, ASaveWritesOnlyTheFileTheChecksApproved) {
  namespace fs = std::filesystem;
  const std::string hop = root_.path("/etc/links/hop.json");
  const std::string approved = root_.path("/etc/safe/s.json");
  const std::string other = root_.path("/etc/safe/other.json");
  root_.write("/etc/safe/s.json", R"({"panel_title": "approved"})", 0600);
  root_.write("/etc/safe/other.json", R"({"kept": true})", 0600);
  fs::create_directories(root_.path("/etc/links"));
  fs::create_symlink(approved, hop);
  fs::create_symlink(hop, root_.path(SETTINGS_FILE));
  ASSERT_EQ(load_settings_checked()["panel_title"], "approved");
  const std::string approved_text = root_.read("/etc/safe/s.json");

  fs::remove(hop);
  fs::create_symlink(other, hop);
  EXPECT_EQ(load_settings()["panel_title"], "approved");
  EXPECT_THROW(update_settings([](Json& settings) {
                 settings["cheater_ban_duration_minutes"] = 5;
                 return true;
               }),
               SettingsError);
  Json whole = load_settings();
  EXPECT_THROW(save_settings(whole), SettingsError);
  EXPECT_THROW(replace_settings_file("{}"), SettingsError);
  EXPECT_THROW(read_settings_file(), SettingsError);
  EXPECT_EQ(root_.read("/etc/safe/other.json"), R"({"kept": true})");
  EXPECT_EQ(root_.read("/etc/safe/s.json"), approved_text);
  EXPECT_EQ(load_settings()["panel_title"], "approved");
  const std::string logged = root_.read("/panel.log");
  EXPECT_NE(logged.find("the link " + hop + " now leads to " + other + ", not " + approved),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("the settings read last stay in force"), std::string::npos) << logged;

  fs::remove(hop);
  fs::create_symlink(approved, hop);
  update_settings([](Json& settings) {
    settings["cheater_ban_duration_minutes"] = 5;
    return true;
  });
  EXPECT_EQ(pyjson::loads(root_.read("/etc/safe/s.json"))["cheater_ban_duration_minutes"], 5);
  EXPECT_EQ(load_settings()["cheater_ban_duration_minutes"], 5);
  EXPECT_EQ(root_.read("/etc/safe/other.json"), R"({"kept": true})");
  EXPECT_TRUE(fs::is_symlink(root_.path(SETTINGS_FILE)) && fs::is_symlink(hop));
}

TEST(SettingsKeys, AbsentMembersReadAsTheirFallbacks) {
  Json settings = {{"wg1_dns", nullptr}, {"panel_logo_url", nullptr}, {"subscription_port", 2096}};
  EXPECT_EQ(setting(settings, "wg1_default_port", settings_fallback::WG1_DEFAULT_PORT), 51821);
  EXPECT_TRUE(setting(settings, "wg1_dns", settings_fallback::WG1_DNS).is_null());
  EXPECT_EQ(optional_setting(settings, "panel_logo_url"), std::nullopt);
  EXPECT_EQ(optional_setting(settings, "main_admin_custom_subpage_html"), std::nullopt);
  EXPECT_EQ(optional_setting(settings, "subscription_port"), Json(2096));
}

TEST(SettingsKeys, Wg1MainServerNameTakesTheFirstNonBlankName) {
  struct Case {
    const char* settings;
    const char* name;
  } cases[] = {
      {R"({"mother_ovpn_name": "", "main_name": "Berlin"})", "Berlin"},
      {R"({"wg1_main_name": "  ", "mother_ovpn_name": " Main 1 ", "main_name": "B"})", "Main 1"},
      {R"({"wg1_main_name": "W", "mother_ovpn_name": "M"})", "W"},
      {R"({"mother_ovpn_name": null, "server_name": false, "wg1_name": "w"})", "w"},
      {R"({"mother_ovpn_name": ""})", "main"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wg1_main_server_name(pyjson::loads(c.settings)), c.name) << c.settings;
}

TEST(SettingsKeys, TelegramIntervalIsSixUnlessANumberIsStored) {
  struct Case {
    const char* settings;
    int hours;
  } cases[] = {
      {R"({})", 6},
      {R"({"telegram": {}})", 6},
      {R"({"telegram": {"interval_hours": 12}})", 12},
      {R"({"telegram": {"interval_hours": "3"}})", 3},
      {R"({"telegram": {"interval_hours": "soon"}})", 6},
      {R"({"telegram": {"interval_hours": null}})", 6},
      {R"({"telegram": {"interval_hours": 2.7}})", 2},
      {R"({"telegram": "off"})", 6},
  };
  for (const auto& c : cases)
    EXPECT_EQ(telegram_interval_hours(pyjson::loads(c.settings)), c.hours) << c.settings;
}

}  // namespace
}  // namespace tarvo::core
